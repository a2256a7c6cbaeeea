/*
 * Keeps the test's action in one process-wide slot and gives the platform layer a plain function
 * that forwards to it.
 */
#include "testing/test_hook.h"

#include <utility>

namespace ombrel::testing {
namespace {

ScopedTestHook::Action& CurrentAction() {
  static ScopedTestHook::Action action;
  return action;
}

void CallAction(platform::TestPoint point, const std::u16string& name) {
  if (CurrentAction()) CurrentAction()(point, name);
}

}  // namespace

ScopedTestHook::ScopedTestHook(Action action) {
  CurrentAction() = std::move(action);
  platform::SetTestHookForTesting(&CallAction);
}

ScopedTestHook::~ScopedTestHook() {
  // The hook goes first, so the layer stops calling before the action is destroyed.
  platform::SetTestHookForTesting(nullptr);
  CurrentAction() = nullptr;
}

}  // namespace ombrel::testing
