// One run at a time per data root. A run holds the lock of its data root
// from before its clean-out to its end, so that no other run removes or
// writes what it stages; a second run on the same folder waits for the
// lock, a bounded time. The system releases the lock when the process ends,
// however it ends.
//
// The lock is keyed on the folder's identity, never on its name: two
// spellings of one folder (a link, "\.\", a different case on Windows) meet
// at one lock, and a folder put in the place of another does not inherit
// its lock.
// - POSIX: flock() on a descriptor of the folder itself (its device and
//   inode). flock locks of two descriptions conflict even within one
//   process.
// - Windows: a mutex named in the global namespace after the volume serial
//   number and the file ID read from a handle of the folder
//   (Global\OmbrelVoskUpdateRules-{volume}-{file}), so that runs of every
//   session meet. Creating it needs SeCreateGlobalPrivilege, which SYSTEM
//   holds; a mutex whose holder ended without releasing it (abandoned)
//   passes to the next run, whose clean-out deals with what was left. A
//   mutex belongs to the thread that took it: RunLock must be released on
//   that thread.
// Whoever may open the folder (POSIX) or the mutex (Windows) can hold the
// lock too, and so delay runs.
#ifndef OMBREL_PLATFORM_RUN_LOCK_H_
#define OMBREL_PLATFORM_RUN_LOCK_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace ombrel::platform {

class RunLock {
 public:
  /// The lock of the held `folder`, not taken yet; the folder need not stay
  /// open. A lock that cannot be had leaves its code for Take.
  explicit RunLock(const Folder& folder);
  /// Releases the lock when it was taken.
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  enum class Outcome {
    kTaken,
    kBusy,         // another holder kept it for the whole of `patience`
    kInterrupted,  // InterruptRequested(), before the lock was taken
    kFailed,       // the folder or its lock cannot be had: see LastError()
  };
  /// Takes the lock, waiting up to `patience` while another holder keeps it
  /// (zero: one try). Stops waiting as soon as an interrupt is requested.
  Outcome Take(std::chrono::milliseconds patience);

 private:
  // One try: kTaken, kBusy or kFailed.
  Outcome TryTake();

  uint32_t error_ = kErrorSuccess;  // why the lock cannot be had at all
  bool taken_ = false;
#ifdef _WIN32
  void* mutex_ = nullptr;
#else
  int descriptor_ = -1;
#endif
};

}  // namespace ombrel::platform

#endif  // OMBREL_PLATFORM_RUN_LOCK_H_
