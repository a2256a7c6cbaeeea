// SearchKeyPath and ParseKeySegment with fuzzed key paths over one fixed
// document that holds every kind of value the search treats differently:
// nested objects eleven and twelve names deep, arrays of scalars, of objects
// and of arrays, empty containers, duplicate and case-twin names, numbers of
// every width, strings with escapes and NUL.
#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "fuzz_support.h"
#include "manifest/key_path.h"

namespace {

const char kDocument[] = R"({
  "product_version": "10.7.3.12",
  "SupportedClientVersions": ["10.6.0.0", "10.7.3.0", 7, 2.5, true, null, [], {}],
  "items": [{"id": 1, "name": "one"}, {"name": "two"}, {"id": "z", "sub": {"id": [1, 2]}},
            [{"id": "nested"}], 3, "s"],
  "empty": [], "nothing": {}, "n": null, "t": true, "f": false,
  "numbers": [0, -0, 2147483647, -2147483648, 2147483648, -2147483649,
              18446744073709551615, 1e20, -0.25, 1e-7, 1.0],
  "text": "a\u0000b\"\\\/\n\ud83d\ude00",
  "a": {"b": {"c": {"d": {"e": {"f": {"g": {"h": {"i": {"j": {"k": "v", "kk": {"l": "w"}}}}}}}}}}},
  "dup": 1, "dup": 2, "Dup": 3,
  "[0]": "bracket name", "a]b[1]": "odd name", "": "empty name",
  "deep": [[[[[["x"]]]]]]
})";

const ombrel::JsonDocument& Document() {
  static const ombrel::JsonDocument* document = [] {
    auto* parsed = new ombrel::JsonDocument();
    parsed->Parse(kDocument);
    if (parsed->HasParseError()) ombrel::fuzz::Fail("the fixed document does not parse");
    return parsed;
  }();
  return *document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string key_path(reinterpret_cast<const char*>(data), size);

  const ombrel::KeySegment segment = ombrel::ParseKeySegment(key_path);
  const size_t dot = key_path.find('.');
  FUZZ_CHECK(segment.dot_position.has_value() == (dot != std::string::npos));
  if (segment.dot_position) FUZZ_CHECK(*segment.dot_position == dot);
  const std::string head = key_path.substr(0, dot);
  // The name is the head, or the part of it before a '[' that opens an index.
  FUZZ_CHECK(head.compare(0, segment.name.size(), segment.name) == 0);
  if (segment.name.size() < head.size()) FUZZ_CHECK(head[segment.name.size()] == '[');
  if (segment.index != -1) FUZZ_CHECK(segment.name.size() < head.size());

  const ombrel::KeySearchResult result = ombrel::SearchKeyPath(Document(), key_path, 0);
  if (!result.found) FUZZ_CHECK(result.values.empty());
  // Past the depth limit nothing is ever found.
  FUZZ_CHECK(!ombrel::SearchKeyPath(Document(), key_path, 11).found);
  return 0;
}
