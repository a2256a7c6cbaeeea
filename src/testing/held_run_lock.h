// The run lock of a folder, held by a test as another run would hold it.
#ifndef OMBREL_TESTING_HELD_RUN_LOCK_H_
#define OMBREL_TESTING_HELD_RUN_LOCK_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ombrel::testing {

/// Takes the run lock (platform/run_lock.h) of `folder` on a thread of its
/// own and holds it until destroyed: a Windows mutex belongs to the thread
/// that takes it, and that thread would take it again.
class HeldRunLock {
 public:
  /// `folder` as the helper's argument spells it (UTF-8).
  explicit HeldRunLock(const std::string& folder);
  ~HeldRunLock();
  HeldRunLock(const HeldRunLock&) = delete;
  HeldRunLock& operator=(const HeldRunLock&) = delete;

  /// False when the lock could not be taken at once.
  bool taken() const { return taken_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  bool taken_ = false;
  bool release_ = false;
  std::thread holder_;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_HELD_RUN_LOCK_H_
