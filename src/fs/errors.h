// The exception types that reach the run driver, and the what() texts they
// carry into the run log.
//
// Windows error codes travel as std::error_code values of WindowsCategory(),
// whose messages are the system's own texts, on every platform.
#ifndef OMBREL_FS_ERRORS_H_
#define OMBREL_FS_ERRORS_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ombrel {

/// The error category whose values are Windows error codes; name() is
/// "system", message() the system's text for the code ("unknown error" when
/// it has none).
const std::error_category& WindowsCategory();

/// std::system_error for a Windows error code; what() is the code's message.
std::system_error WindowsError(uint32_t code);
/// std::system_error for a Windows error code, what() = operation + ": " + message.
std::system_error WindowsError(uint32_t code, const std::string& operation);

/// A file-system failure with the layout the run log shows:
///   operation ": " message [": \"" first "\"" [", \"" second "\""]]
/// The paths are turned into narrow text with WideToNarrowLenient.
class FileSystemError : public std::filesystem::filesystem_error {
 public:
  /// what() = operation ": " message.
  FileSystemError(const std::string& operation, uint32_t code);
  /// what() = operation ": " message ": \"" first "\"", then ", \"" second
  /// "\"" when `second` is not empty.
  FileSystemError(const std::string& operation, uint32_t code, const std::u16string& first,
                  const std::u16string& second);
  const char* what() const noexcept override;
  /// The paths as they were given.
  const std::u16string& first_path() const { return text_->first; }
  const std::u16string& second_path() const { return text_->second; }

 private:
  // Shared, so that copying the exception cannot throw.
  struct Text {
    std::u16string first;
    std::u16string second;
    std::string what;
  };
  std::shared_ptr<const Text> text_;
};

}  // namespace ombrel

#endif  // OMBREL_FS_ERRORS_H_
