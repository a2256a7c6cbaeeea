// Reads a JSON file whole and returns the values a key path reaches in it.
// Every failure is one line in the run log and an empty list; nothing is thrown
// for bad input.
#ifndef OMBREL_MANIFEST_JSON_VALUES_H_
#define OMBREL_MANIFEST_JSON_VALUES_H_

#include <list>
#include <string>

namespace ombrel {

/// The values of `key_path` in the JSON file at `path` (narrow text), in
/// document order; empty after any failure.
std::list<std::string> ReadJsonValues(const std::string& path, const std::string& key_path);

}  // namespace ombrel

#endif  // OMBREL_MANIFEST_JSON_VALUES_H_
