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
// be converted, which names no file that could be opened. A read that fails
// part way keeps what was read, as a stream would.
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
    if (got <= 0) break;
    text.append(chunk.data(), static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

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

  rapidjson::Document document;
  // The iterative parser keeps its nesting on the heap: a package's manifest
  // with deeply nested arrays cannot exhaust the call stack. Handed over as a
  // NUL-terminated text, so a NUL byte ends the document.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseDefaultFlags>(text.c_str());
  if (document.HasParseError()) {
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
