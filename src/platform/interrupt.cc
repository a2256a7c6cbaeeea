// What the two bodies of interrupt.h share: the note of the first request.
#include "platform/interrupt.h"

#include <atomic>

namespace ombrel::platform {
namespace {

// The request's code plus one, so that 0 means none (CTRL_C_EVENT is 0).
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

}  // namespace

Interrupted::Interrupted(const std::string& name) : std::runtime_error("interrupted by " + name) {}

bool InterruptRequested() { return noted.load(std::memory_order_relaxed) != 0; }

void ThrowIfInterrupted() {
  if (InterruptRequested()) throw Interrupted(InterruptName());
}

void internal::NoteInterrupt(int code) {
  int none = 0;
  noted.compare_exchange_strong(none, code + 1);
}

bool internal::InterruptCode(int& code) {
  const int value = noted.load();
  code = value - 1;
  return value != 0;
}

void ClearInterruptForTesting() { noted.store(0); }

}  // namespace ombrel::platform
