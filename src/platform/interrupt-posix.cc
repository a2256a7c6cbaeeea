// The POSIX body of interrupt.h: SIGTERM, SIGINT and SIGHUP.
#include "platform/interrupt.h"

#include <csignal>

#include <signal.h>

namespace ombrel::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void OnSignal(int signal) { internal::NoteInterrupt(signal); }

}  // namespace

void InstallInterruptHandlers() {
  for (const int signal : kSignals) {
    struct sigaction inherited;
    if (::sigaction(signal, nullptr, &inherited) != 0 || inherited.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = &OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // A started program inherits the blocked signals of the thread that
    // started it, which a parent blocks for reasons of its own: held
    // blocked, a request would never reach the handler.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
  }
}

std::string InterruptName() {
  int code;
  if (!internal::InterruptCode(code)) return std::string();
  switch (code) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal " + std::to_string(code);
}

}  // namespace ombrel::platform
