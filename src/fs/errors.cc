// The file-system error with the run log's layout. The standard library's own
// filesystem_error words its what() differently on every implementation, so
// the text is composed here.
#include "fs/errors.h"

#include <utility>

#include "platform/win32.h"
#include "text/text.h"

namespace ombrel {
namespace {

std::error_code WindowsCode(uint32_t code) {
  return std::error_code(static_cast<int>(code), platform::WindowsCategory());
}

// The standard error composes a text of its own from its paths; the Windows
// runtime throws on the way for an unpaired surrogate, so the base gets
// U+FFFD in its place. first_path() and second_path() keep the text.
std::filesystem::path BasePath(const std::u16string& path) {
  platform::NativeString host;
  platform::HostPath(ReplaceUnpairedSurrogates(path, u'\uFFFD'), host);
  return std::filesystem::path(host);
}

std::string Quoted(const std::u16string& path) { return "\"" + WideToNarrowLenient(path) + "\""; }

}  // namespace

FileSystemError::FileSystemError(const std::string& operation, uint32_t code)
    : std::filesystem::filesystem_error(operation, WindowsCode(code)),
      text_(std::make_shared<const Text>(
          Text{{}, {}, operation + ": " + WindowsCode(code).message()})) {}

FileSystemError::FileSystemError(const std::string& operation, uint32_t code,
                                 const std::u16string& first, const std::u16string& second)
    : std::filesystem::filesystem_error(operation, BasePath(first), BasePath(second),
                                        WindowsCode(code)) {
  std::string what = operation + ": " + WindowsCode(code).message() + ": " + Quoted(first);
  if (!second.empty()) what += ", " + Quoted(second);
  text_ = std::make_shared<const Text>(Text{first, second, std::move(what)});
}

const char* FileSystemError::what() const noexcept { return text_->what.c_str(); }

}  // namespace ombrel
