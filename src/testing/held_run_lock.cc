/*
 * Tries to take a folder's run lock on a thread of its own, which then stays until destruction.
 * The constructor returns only once the outcome is known.
 */
#include "testing/held_run_lock.h"

#include "platform/run_lock.h"
#include "text/text.h"

namespace ombrel::testing {

HeldRunLock::HeldRunLock(const std::string& folder) {
  holder_ = std::thread([this, wide = Utf8ToWide(folder)] {
    platform::Folder folder;
    const bool opened = folder.Open(wide);
    platform::RunLock lock(folder);
    const bool taken =
        opened && lock.Take(std::chrono::milliseconds(0)) == platform::RunLock::Outcome::kTaken;
    std::unique_lock<std::mutex> hold(mutex_);
    taken_ = taken;
    answered_ = true;
    changed_.notify_all();
    // Keeps `lock` and `folder` in scope, with the mutex free meanwhile.
    changed_.wait(hold, [this] { return release_; });
  });
  std::unique_lock<std::mutex> wait(mutex_);
  changed_.wait(wait, [this] { return answered_; });
}

HeldRunLock::~HeldRunLock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the holder cannot miss it between its test and its sleep.
    release_ = true;
  }
  changed_.notify_all();
  holder_.join();
}

}  // namespace ombrel::testing
