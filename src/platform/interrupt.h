// Requests to end the run before its time: SIGTERM, SIGINT and SIGHUP on
// POSIX; the console's Ctrl+C, Ctrl+Break, close and shutdown events on
// Windows. The handlers that PrepareProcess() installs only note the first
// request, with a lock-free store that is safe in a signal handler; the run
// looks at the note between its steps and in its long loops, stops there,
// and ends with the request's name in its log and 1603.
//
// Where the two systems differ:
// - POSIX: a signal that the parent set to be ignored (nohup) stays ignored;
//   one that the starting thread had blocked is unblocked with its handler.
//   Calls in progress are restarted (SA_RESTART): the note is looked at
//   between calls, never by a call that fails.
// - Windows: the system runs the handler on a thread of its own. A close or
//   shutdown ends the process as soon as the handler returns, so for those
//   the handler never returns: the process ends when the main thread has
//   written its lines and returns from the entry point, or when the system's
//   time for the event runs out (about 5 s after a console close). The
//   log-off event is ignored: a process of the system gets it whenever any
//   user logs off.
// Nothing can catch TerminateProcess (what an installer that cancels does)
// or SIGKILL: the next run's clean-out deals with what such a run left.
#ifndef OMBREL_PLATFORM_INTERRUPT_H_
#define OMBREL_PLATFORM_INTERRUPT_H_

#include <stdexcept>
#include <string>

namespace ombrel::platform {

/// Installs the handlers; PrepareProcess() calls it.
void InstallInterruptHandlers();

/// True once a request to end the run has come. Cheap: one atomic load.
bool InterruptRequested();

/// The first request's name: "SIGTERM", "SIGINT" or "SIGHUP"; on Windows
/// "CTRL_C_EVENT", "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT" or
/// "CTRL_SHUTDOWN_EVENT" (the console's names for its events). Empty when
/// none has come.
std::string InterruptName();

/// How a request ends the run: what() is "interrupted by " and its name.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(const std::string& name);
};

/// Throws Interrupted once a request has come.
void ThrowIfInterrupted();

namespace internal {
/// Notes a request by its system code, unless one came before; safe in a
/// signal handler. The bodies' handlers call it.
void NoteInterrupt(int code);
/// The code of the first request noted; false when none has come.
bool InterruptCode(int& code);
}  // namespace internal

/// Tests only: forgets the request, so that the next case starts without one.
void ClearInterruptForTesting();

}  // namespace ombrel::platform

#endif  // OMBREL_PLATFORM_INTERRUPT_H_
