// The platform layer's test hook (win32.h) as a test sets it: a function of
// the test's own for as long as an object lives, so that a test acts at the
// exact moment between two steps of the layer, as another process could.
#ifndef OMBREL_TESTING_TEST_HOOK_H_
#define OMBREL_TESTING_TEST_HOOK_H_

#include <functional>
#include <string>

#include "platform/win32.h"

namespace ombrel::testing {

class ScopedTestHook {
 public:
  using Action = std::function<void(platform::TestPoint point, const std::u16string& name)>;
  /// Calls `action` at every test point until the object is destroyed. One at
  /// a time: the hook is the process's.
  explicit ScopedTestHook(Action action);
  ~ScopedTestHook();
  ScopedTestHook(const ScopedTestHook&) = delete;
  ScopedTestHook& operator=(const ScopedTestHook&) = delete;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_TEST_HOOK_H_
