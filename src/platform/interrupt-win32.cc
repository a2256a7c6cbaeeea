// The Win32 body of interrupt.h: the console's control events.
#include "platform/interrupt.h"

#include "platform/windows_api.h"

namespace ombrel::platform {
namespace {

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      internal::NoteInterrupt(static_cast<int>(event));
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      internal::NoteInterrupt(static_cast<int>(event));
      // Returning would end the process at once (with STATUS_CONTROL_C_EXIT),
      // before the run has written its lines: this thread waits instead and
      // ends with the process, when the main thread returns from the entry
      // point or the system's time for the event runs out.
      ::Sleep(INFINITE);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // Any user's log-off, sent to every process of the system: not ours.
      return TRUE;
  }
  return FALSE;
}

}  // namespace

void InstallInterruptHandlers() { ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE); }

std::string InterruptName() {
  int code;
  if (!internal::InterruptCode(code)) return std::string();
  switch (static_cast<DWORD>(code)) {
    case CTRL_C_EVENT:
      return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
      return "CTRL_CLOSE_EVENT";
    case CTRL_SHUTDOWN_EVENT:
      return "CTRL_SHUTDOWN_EVENT";
  }
  return "console event " + std::to_string(code);
}

}  // namespace ombrel::platform
