// For the POSIX bodies of the platform layer only: the Windows error code of
// an errno, as win32-posix.cc maps them (its table is the one place of it).
#ifndef OMBREL_PLATFORM_POSIX_ERRORS_H_
#define OMBREL_PLATFORM_POSIX_ERRORS_H_

#include <cstdint>
#include <string>

namespace ombrel::platform::internal {

/// The Windows code of `error` met at `host_path` (which tells "file not
/// found" from "path not found"; may be empty).
uint32_t ErrorOfErrno(int error, const std::string& host_path);

}  // namespace ombrel::platform::internal

#endif  // OMBREL_PLATFORM_POSIX_ERRORS_H_
