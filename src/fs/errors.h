// The exception types that reach the run driver, and the what() texts they
// carry into the run log.
#ifndef OMBREL_FS_ERRORS_H_
#define OMBREL_FS_ERRORS_H_

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ombrel {

/// The error category whose values are Windows error codes; message() is the
/// system's text for the code ("unknown error" when it has none).
const std::error_category& WindowsCategory();

/// std::system_error for a Windows error code, without an operation text.
std::system_error WindowsError(uint32_t code);
/// std::system_error for a Windows error code, what() = operation + ": " + message.
std::system_error WindowsError(uint32_t code, const std::string& operation);

/// A file-system failure with the layout the run log shows:
///   operation ": " message [": \"" first "\"" [", \"" second "\""]]
/// The paths are turned into narrow text with WideToNarrowLenient.
class FileSystemError : public std::filesystem::filesystem_error {
 public:
  FileSystemError(const std::string& operation, uint32_t code);
  FileSystemError(const std::string& operation, uint32_t code, const std::u16string& first,
                  const std::u16string& second);
  const char* what() const noexcept override;
  const std::u16string& first_path() const { return first_; }
  const std::u16string& second_path() const { return second_; }

 private:
  std::u16string first_;
  std::u16string second_;
  std::string what_;
};

}  // namespace ombrel

#endif  // OMBREL_FS_ERRORS_H_
