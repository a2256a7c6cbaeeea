// Loads a JSON file whole, parses it and hands the root to the key path search.
#include "manifest/json_values.h"

#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "log/run_log.h"
#include "manifest/key_path.h"
#include "platform/win32.h"
#include "text/text.h"

namespace ombrel {
namespace {

// The file's bytes as they are, CR LF included (JSON white space anyway).
// False when it cannot be opened: missing, no access, or a name that cannot
// be converted, which names no file that could be opened; also when a read
// fails part way (another process's byte-range lock on Windows), since what
// came before may parse and pass for the whole file.
bool ReadWholeFile(const std::string& path, JsonFile& read) {
  const std::optional<std::u16string> wide_path = NarrowToWidePath(path);
  if (!wide_path) return false;
  platform::File& file = read.file;
  std::string& text = read.bytes;
  if (!file.OpenToRead(*wide_path)) return false;
  // On the heap: a stack of 64 KiB or less (an inherited RLIMIT_STACK)
  // would not hold it.
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const int64_t got = file.Read(chunk.data(), chunk.size());
    if (got == 0) break;
    if (got < 0) return false;
    text.append(chunk.data(), static_cast<size_t>(got));
  }
  return true;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool HoldsUnreadableNumber(const char* text) {
  // Within these the sum stays below 2^31, and so does the limit the library
  // puts on a positive exponent (308 and the fraction's digits).
  constexpr size_t kMaxExponentDigits = 9;
  constexpr size_t kMaxFractionDigits = 1000000000;
  bool in_string = false;
  for (const char* at = text; *at != '\0'; ++at) {
    if (in_string) {
      if (*at == '\\' && at[1] != '\0') {
        ++at;
      } else if (*at == '"') {
        in_string = false;
      }
      continue;
    }
    if (*at == '"') {
      in_string = true;
    } else if (*at == '.') {
      size_t digits = 0;
      for (; IsDecimalDigit(at[1]); ++at) ++digits;
      if (digits > kMaxFractionDigits) return true;
    } else if (*at == 'e' || *at == 'E') {
      if (at[1] == '+' || at[1] == '-') ++at;
      while (at[1] == '0') ++at;
      size_t digits = 0;
      for (; IsDecimalDigit(at[1]); ++at) ++digits;
      if (digits > kMaxExponentDigits) return true;
    }
  }
  return false;
}

std::list<std::string> ReadJsonValues(const std::string& path, const std::string& key_path,
                                      JsonFile* read) {
  std::list<std::string> values;
  JsonFile local;
  JsonFile& file = read != nullptr ? *read : local;
  file = JsonFile();
  const std::string& text = file.bytes;
  if (!ReadWholeFile(path, file)) {
    RunLog << "Failed to open JSON file: " << path << std::endl;
    return values;
  }

  JsonDocument document;
  // The iterative parser keeps its nesting on the heap: a package's manifest
  // with deeply nested arrays cannot exhaust the call stack. Handed over as a
  // NUL-terminated text, so a NUL byte ends the document.
  if (HoldsUnreadableNumber(text.c_str()) ||
      document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseDefaultFlags>(text.c_str())
          .HasParseError()) {
    RunLog << "Failed to parse JSON file: " << path << std::endl;
    return values;
  }

  KeySearchResult result = SearchKeyPath(document, key_path, 0);
  if (result.found) {
    values = std::move(result.values);
  } else {
    RunLog << "Failed to get " << key_path << " from JSON file: " << path << std::endl;
  }
  return values;
}

}  // namespace ombrel
