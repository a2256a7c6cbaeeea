// Reads a JSON file whole and returns the values a key path reaches in it.
// Every failure is one line in the run log and an empty list; nothing is thrown
// for bad input, only std::bad_alloc when a file is too big to read or parse
// in the memory there is.
#ifndef OMBREL_MANIFEST_JSON_VALUES_H_
#define OMBREL_MANIFEST_JSON_VALUES_H_

#include <list>
#include <string>

#include "platform/win32.h"

namespace ombrel {

/// A JSON file as it was read: still open, and the bytes it held.
struct JsonFile {
  platform::File file;
  std::string bytes;
};

/// Whether `text`, as far as a parser reads it (up to a NUL byte), holds a
/// number that rapidjson 1.1 cannot read without overflowing an int: an
/// exponent of more than nine digits, leading zeros aside, or a fraction of
/// more than a billion digits. Such a number is 0 or too big for a double
/// whatever its digits, and no manifest writes one; ReadJsonValues refuses a
/// text that holds one as a text that is not JSON.
bool HoldsUnreadableNumber(const char* text);

/// The values of `key_path` in the JSON file at `path` (narrow text), in
/// document order; empty after any failure. With `read`, the file stays
/// open there with its bytes (once it could be opened), so that a caller
/// who uses it again uses the very file these values came from, not
/// whatever stands at its name by then.
std::list<std::string> ReadJsonValues(const std::string& path, const std::string& key_path,
                                      JsonFile* read = nullptr);

}  // namespace ombrel

#endif  // OMBREL_MANIFEST_JSON_VALUES_H_
