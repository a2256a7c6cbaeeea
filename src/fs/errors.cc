// The Windows error category and the file-system error with the run log's
// layout. The standard library's own filesystem_error words its what()
// differently on every implementation, so the text is composed here.
#include "fs/errors.h"

#include <utility>

#include "fs/text.h"
#include "platform/win32.h"

namespace ombrel {
namespace {

class WindowsErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override {
    std::string text = platform::FormatMessageA(static_cast<uint32_t>(code));
    if (text.empty()) return "unknown error";
    return text;
  }
};

std::error_code WindowsCode(uint32_t code) {
  return std::error_code(static_cast<int>(code), WindowsCategory());
}

// The standard error composes a text of its own from its paths, as UTF-8;
// the Windows runtime throws on the way for an unpaired surrogate, so the base
// gets U+FFFD in its place. first_path() and second_path() keep the text.
std::filesystem::path BasePath(std::u16string path) {
  for (size_t i = 0; i < path.size(); ++i) {
    const bool high = path[i] >= 0xD800 && path[i] <= 0xDBFF;
    if (high && i + 1 < path.size() && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
      ++i;
    } else if (path[i] >= 0xD800 && path[i] <= 0xDFFF) {
      path[i] = 0xFFFD;
    }
  }
  return std::filesystem::path(platform::NativePath(path));
}

std::string Quoted(const std::u16string& path) { return "\"" + WideToNarrowLenient(path) + "\""; }

}  // namespace

const std::error_category& WindowsCategory() {
  static const WindowsErrorCategory category;
  return category;
}

std::system_error WindowsError(uint32_t code) { return std::system_error(WindowsCode(code)); }

std::system_error WindowsError(uint32_t code, const std::string& operation) {
  return std::system_error(WindowsCode(code), operation);
}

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
