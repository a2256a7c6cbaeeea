// Small helpers shared by the fuzz targets: a work folder per process and a
// check that ends the process with a report, so that libFuzzer keeps the input.
// Files are read with the tests' ReadWholeFile (testing/files.h).
#ifndef OMBREL_FUZZ_FUZZ_SUPPORT_H_
#define OMBREL_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ombrel::fuzz {

/// A fresh folder of this process below the target's work folder; several
/// fuzzing processes of one target never share it.
const std::filesystem::path& ProcessWorkFolder();

/// Writes `bytes` to `path`, replacing the file; aborts when that fails.
void WriteBytesOrFail(const std::filesystem::path& path, const std::string& bytes);

/// Reports `what` on stderr and aborts: libFuzzer then saves the input.
[[noreturn]] void Fail(const std::string& what);

}  // namespace ombrel::fuzz

/// Fails the input when `condition` does not hold.
#define FUZZ_CHECK(condition)                                                     \
  do {                                                                            \
    if (!(condition))                                                             \
      ::ombrel::fuzz::Fail(std::string(__FILE__ ":") + std::to_string(__LINE__) + \
                           ": " #condition);                                      \
  } while (false)

#endif  // OMBREL_FUZZ_FUZZ_SUPPORT_H_
