// What the two bodies of run_lock.h share: the wait.
#include "platform/run_lock.h"

#include <algorithm>
#include <thread>

#include "platform/interrupt.h"

namespace ombrel::platform {
namespace {

// How often a held lock is tried again, and an interrupt looked for: often
// enough that neither a release nor a request waits noticeably.
constexpr std::chrono::milliseconds kRetryPause{20};

}  // namespace

RunLock::Outcome RunLock::Take(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (InterruptRequested()) return Outcome::kInterrupted;
    const Outcome outcome = TryTake();
    if (outcome != Outcome::kBusy) return outcome;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Outcome::kBusy;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now));
  }
}

}  // namespace ombrel::platform
