// What the two bodies of the platform layer share.
#include "platform/win32.h"

#include <atomic>

#include "platform/remove_tree.h"

namespace ombrel::platform {
namespace {

// Set by a test while no run's threads are at work; read from any thread.
std::atomic<TestHook> test_hook{nullptr};

}  // namespace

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
