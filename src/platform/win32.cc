// What the two bodies of the platform layer share.
#include "platform/win32.h"

#include <atomic>

#include "platform/remove_tree.h"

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

// Set by a test while no run's threads are at work; read from any thread.
std::atomic<TestHook> test_hook{nullptr};

}  // namespace

const std::error_category& WindowsCategory() {
  static const WindowsErrorCategory category;
  return category;
}

std::system_error WindowsError(uint32_t code) {
  return std::system_error(std::error_code(static_cast<int>(code), WindowsCategory()));
}

std::vector<RemoveFailure> RemoveContents(const Folder& folder, const std::u16string& path,
                                          base::WorkPool* helpers) {
  return internal::RemoveListed(internal::HostTreeOps(), folder, path, helpers);
}

void SetTestHookForTesting(TestHook hook) { test_hook = hook; }

void internal::CallTestHook(TestPoint point, const std::u16string& name) {
  if (const TestHook hook = test_hook.load()) hook(point, name);
}

bool internal::HasTestHook() { return test_hook.load() != nullptr; }

File::~File() { Close(); }

}  // namespace ombrel::platform
