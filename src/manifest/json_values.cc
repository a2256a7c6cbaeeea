// Loads a JSON file whole, parses it and hands the root to the key path search.
#include "manifest/json_values.h"

#include <fstream>
#include <iterator>
#include <utility>

#include <rapidjson/document.h>

#include "log/run_log.h"
#include "manifest/key_path.h"
#include "platform/win32.h"

namespace ombrel {

std::list<std::string> ReadJsonValues(const std::string& path, const std::string& key_path) {
  std::list<std::string> values;
  // Binary mode: the bytes reach the parser unchanged on every platform; CR LF
  // is JSON white space anyway.
  std::ifstream file(platform::HostPath(path), std::ios::in | std::ios::binary);
  if (!file.is_open()) {
    RunLog << "Failed to open JSON file: " << path << std::endl;
    return values;
  }

  rapidjson::Document document;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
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
