// What the two bodies of the platform layer share.
#include "platform/win32.h"

#include "platform/tree_removal.h"

namespace ombrel::platform {
namespace {

class WindowsErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override {
    const uint32_t value = static_cast<uint32_t>(code);
    std::string text = SystemMessage(value);
    if (text.empty()) return "unknown error " + std::to_string(value);
    return text;
  }
};

FileClosedHook file_closed_hook = nullptr;

}  // namespace

const std::error_category& WindowsCategory() {
  static const WindowsErrorCategory category;
  return category;
}

std::system_error WindowsError(uint32_t code) {
  return std::system_error(std::error_code(static_cast<int>(code), WindowsCategory()));
}

RemoveTreeResult RemoveTree(const std::u16string& path) {
  return internal::RemoveTreeWith(path, nullptr);
}

RemoveTreeResult RemoveTree(const std::u16string& path, WorkPool& helpers) {
  return internal::RemoveTreeWith(path, &helpers);
}

void SetFileClosedHookForTesting(FileClosedHook hook) { file_closed_hook = hook; }

File::~File() { Close(); }

void File::RememberPathForHook(const std::u16string& path) {
  if (file_closed_hook != nullptr) path_ = path;
}

void File::NotifyClosedHook() const {
  if (file_closed_hook != nullptr) file_closed_hook(path_);
}

}  // namespace ombrel::platform
