// What the two bodies of the platform layer share.
#include "platform/win32.h"

namespace ombrel::platform {
namespace {

FileClosedHook file_closed_hook = nullptr;

}  // namespace

void SetFileClosedHookForTesting(FileClosedHook hook) { file_closed_hook = hook; }

File::~File() { Close(); }

void File::RememberPathForHook(const std::u16string& path) {
  if (file_closed_hook != nullptr) path_ = path;
}

void File::NotifyClosedHook() const {
  if (file_closed_hook != nullptr) file_closed_hook(path_);
}

}  // namespace ombrel::platform
