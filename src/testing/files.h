// Files as tests write and read them: whole contents, and the run log's lines.
// Paths are UTF-8 text on every platform, as the helper's own narrow paths are.
#ifndef OMBREL_TESTING_FILES_H_
#define OMBREL_TESTING_FILES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace ombrel::testing {

using Lines = std::vector<std::string>;

/// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

/// Writes `bytes` to `path` as they are; false (and a test failure) when it cannot.
bool WriteBytes(const std::string& path, const std::string& bytes);

/// The lines of the run log at `path`, each without its end: LF, or CR LF as
/// the log writes them on Windows. None when the file cannot be read.
Lines ReadLogLines(const std::string& path);

/// The last `count` of `lines`; all of them when there are fewer.
Lines LastLines(const Lines& lines, size_t count);

/// `utf8` as wide text, for a test's paths and names (a test failure and
/// nothing when it is not UTF-8).
std::u16string Utf16(const std::string& utf8);

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_FILES_H_
