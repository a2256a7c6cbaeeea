// The file-system error that reaches the run driver, with the what() text it
// carries into the run log. Its code is a Windows error code of
// platform::WindowsCategory(), whose messages are the system's own texts, on
// every platform.
#ifndef OMBREL_FS_ERRORS_H_
#define OMBREL_FS_ERRORS_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace ombrel {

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
