// Key path search over a parsed JSON document and the flattening of what it
// reaches into text.
#include "manifest/key_path.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "text/c_decimal.h"

namespace ombrel {
namespace {

// A nested object chain resolves at most this many names below the top.
constexpr int kMaxDepth = 10;

// The value of the decimal text at `pos` as C atoi reads it: 0 without
// digits. atoi is undefined beyond the int range, so those values are clamped
// here; a clamped index is past any array and selects nothing.
int32_t ParseIndex(const std::string& text, size_t pos) {
  const CDecimal number = ReadCDecimal(text, pos);
  // The limit is one more for negative values.
  const uint64_t limit = number.negative ? uint64_t{1} + std::numeric_limits<int32_t>::max()
                                         : uint64_t{std::numeric_limits<int32_t>::max()};
  const int64_t magnitude = static_cast<int64_t>(std::min(number.magnitude, limit));
  return static_cast<int32_t>(number.negative ? -magnitude : magnitude);
}

}  // namespace

void* JsonHeap::Malloc(size_t size) {
  if (size == 0) return nullptr;
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* JsonHeap::Realloc(void* original, size_t /*original_size*/, size_t new_size) {
  if (new_size == 0) {
    std::free(original);
    return nullptr;
  }
  // A failed realloc leaves the original block, which its owner still frees.
  void* block = std::realloc(original, new_size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void JsonHeap::Free(void* pointer) { std::free(pointer); }

KeySegment ParseKeySegment(const std::string& key_path) {
  KeySegment segment;
  const size_t dot = key_path.find('.');
  if (dot != std::string::npos) segment.dot_position = dot;
  const std::string head = key_path.substr(0, dot);

  const size_t open = head.find('[');
  const size_t close = head.find(']');
  // A '[' at the start, or a ']' before the first '[', is part of the name.
  const bool bracket =
      open != std::string::npos && open != 0 && (close == std::string::npos || close > open);
  if (!bracket) {
    segment.name = head;
    return segment;
  }
  const bool all_elements = open + 1 < head.size() && head[open + 1] == '*';
  const bool empty_brackets = close == open + 1;
  if (!all_elements && !empty_brackets) segment.index = ParseIndex(head, open + 1);
  segment.name = head.substr(0, open);
  return segment;
}

KeySearchResult SearchKeyPath(const JsonValue& value, const std::string& key_path, int depth) {
  const KeySegment segment = ParseKeySegment(key_path);
  KeySearchResult result;
  if (!value.IsObject() || depth > kMaxDepth) return result;
  // Compared by length and bytes, so names with a NUL byte match exactly.
  const JsonValue name(rapidjson::StringRef(segment.name.data(),
                                            static_cast<rapidjson::SizeType>(segment.name.size())));
  const auto member = value.FindMember(name);  // the first one in document order
  if (member == value.MemberEnd()) return result;
  const JsonValue& found = member->value;

  const bool has_rest = segment.dot_position.has_value();
  const std::string rest = has_rest ? key_path.substr(*segment.dot_position + 1) : std::string();

  if (found.IsArray() && has_rest) {
    if (segment.index == -1) {
      // Every element is searched at the same depth; misses add nothing.
      for (const JsonValue& element : found.GetArray()) {
        KeySearchResult part = SearchKeyPath(element, rest, depth);
        if (part.found) result.values.splice(result.values.end(), part.values);
      }
      result.found = true;
      return result;
    }
    if (segment.index >= 0 && static_cast<uint32_t>(segment.index) < found.Size()) {
      return SearchKeyPath(found[static_cast<rapidjson::SizeType>(segment.index)], rest, depth + 1);
    }
    return result;
  }
  if (found.IsObject() && has_rest) return SearchKeyPath(found, rest, depth + 1);
  if (found.IsArray()) {
    for (const JsonValue& element : found.GetArray()) {
      result.values.push_back(JsonValueToText(element));
    }
    result.found = !found.Empty();
    return result;
  }
  // A scalar, or an object at the last segment; any rest behind it is ignored.
  result.values.push_back(JsonValueToText(found));
  result.found = true;
  return result;
}

std::string JsonValueToText(const JsonValue& value) {
  if (value.IsFalse()) return "0";
  if (value.IsTrue()) return "1";
  if (value.IsInt()) return std::to_string(value.GetInt());
  if (value.IsDouble()) {
    // "%f" never uses an exponent: DBL_MAX takes 309 digits before the point.
    char buffer[400];
    const int length = std::snprintf(buffer, sizeof(buffer), "%f", value.GetDouble());
    if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer)) return std::string();
    return std::string(buffer, static_cast<size_t>(length));
  }
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  return std::string();  // null, objects, arrays and integers beyond 32 bits
}

}  // namespace ombrel
