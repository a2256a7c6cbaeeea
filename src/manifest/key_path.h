// Walks a parsed JSON document along a key path ("a.b[2].c", "items[*].id")
// and flattens what it reaches into a list of strings. Pure functions: a miss
// is a result whose found flag is clear, never an error.
#ifndef OMBREL_MANIFEST_KEY_PATH_H_
#define OMBREL_MANIFEST_KEY_PATH_H_

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include <rapidjson/document.h>

namespace ombrel {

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
KeySearchResult SearchKeyPath(const rapidjson::Value& value, const std::string& key_path,
                              int depth);
/// The text of a scalar: "0"/"1" for bools, decimal ints, "%f" doubles, string
/// bytes; empty for null, objects, arrays and integers beyond 32 bits.
std::string JsonValueToText(const rapidjson::Value& value);

}  // namespace ombrel

#endif  // OMBREL_MANIFEST_KEY_PATH_H_
