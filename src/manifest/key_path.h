// Walks a parsed JSON document along a key path ("a.b[2].c", "items[*].id")
// and flattens what it reaches into a list of strings. Pure functions: a miss
// is a result whose found flag is clear, never an error.
#ifndef OMBREL_MANIFEST_KEY_PATH_H_
#define OMBREL_MANIFEST_KEY_PATH_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include <rapidjson/document.h>

namespace ombrel {

/// The C heap as rapidjson's own CrtAllocator takes from it, except that a
/// request it cannot meet throws std::bad_alloc: rapidjson 1.1 never checks
/// the null pointer that CrtAllocator returns then, and writes through it.
class JsonHeap {
 public:
  static const bool kNeedFree = true;
  void* Malloc(size_t size);
  void* Realloc(void* original, size_t original_size, size_t new_size);
  static void Free(void* pointer);
};

/// A parsed JSON document on that heap, with rapidjson's defaults otherwise:
/// a memory pool of 64 KiB chunks, a parse stack of 1024 bytes at first.
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>,
                                                rapidjson::MemoryPoolAllocator<JsonHeap>, JsonHeap>;
/// A value of such a document.
using JsonValue = JsonDocument::ValueType;

/// The head segment of a key path.
struct KeySegment {
  int32_t index = -1;                  // -1: no index (also "[*]" and "[]")
  std::optional<size_t> dot_position;  // the first '.', if any
  std::string name;                    // the member name to look up
};

/// What a search reached; a miss is not found with an empty list.
struct KeySearchResult {
  std::list<std::string> values;
  bool found = false;
};

/// Splits off the head segment of `key_path`.
KeySegment ParseKeySegment(const std::string& key_path);
/// Searches `value` along `key_path`; `depth` is 0 at the top, above 10 finds nothing.
KeySearchResult SearchKeyPath(const JsonValue& value, const std::string& key_path, int depth);
/// The text of a scalar: "0"/"1" for bools, decimal ints, "%f" doubles, string
/// bytes; empty for null, objects, arrays and integers beyond 32 bits.
std::string JsonValueToText(const JsonValue& value);

}  // namespace ombrel

#endif  // OMBREL_MANIFEST_KEY_PATH_H_
