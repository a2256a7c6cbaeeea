// ReadJsonValues on arbitrary file bytes, with the two key paths of a run and
// with a fuzzed key path: the text after the input's last NUL byte (a NUL ends
// the document for the parser, so the JSON before it is still read).
//
// Besides crashes and sanitizer reports, each result is compared with the
// recursive parser of the default flags followed by the same search: the
// iterative parser that ReadJsonValues uses must accept exactly the same
// grammar. The comparison is made for inputs shallow enough for recursion
// that hold no number refused before the parse (HoldsUnreadableNumber).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "fuzz_support.h"
#include "log/run_log.h"
#include "manifest/json_values.h"
#include "manifest/key_path.h"

namespace {

// The recursive parser recurses once per '[' or '{' at most.
constexpr std::ptrdiff_t kMaxReferenceNesting = 256;

std::list<std::string> ReferenceValues(const ombrel::JsonDocument& document,
                                       const std::string& key_path) {
  if (document.HasParseError()) return {};
  ombrel::KeySearchResult result = ombrel::SearchKeyPath(document, key_path, 0);
  return result.found ? result.values : std::list<std::string>{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The log lines are built and written as in a run, into nowhere.
  static const bool log_opened = (ombrel::OpenRunLog(u"/dev/null"), true);
  (void)log_opened;
  static const std::string path = (ombrel::fuzz::ProcessWorkFolder() / "manifest.json").string();

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ombrel::fuzz::WriteBytesOrFail(path, bytes);

  std::vector<std::string> key_paths = {"product_version", "SupportedClientVersions"};
  const size_t last_nul = bytes.rfind('\0');
  if (last_nul != std::string::npos) key_paths.push_back(bytes.substr(last_nul + 1));

  const std::string text = bytes.substr(0, bytes.find('\0'));
  // A number the library cannot read safely is refused before any parse.
  const bool refused = ombrel::HoldsUnreadableNumber(text.c_str());
  const bool shallow = !refused && std::count(text.begin(), text.end(), '[') +
                                           std::count(text.begin(), text.end(), '{') <
                                       kMaxReferenceNesting;
  ombrel::JsonDocument reference;
  if (shallow) reference.Parse<rapidjson::kParseDefaultFlags>(text.c_str());

  for (const std::string& key_path : key_paths) {
    const std::list<std::string> values = ombrel::ReadJsonValues(path, key_path);
    if (shallow) FUZZ_CHECK(values == ReferenceValues(reference, key_path));
    if (refused) FUZZ_CHECK(values.empty());
  }
  return 0;
}
