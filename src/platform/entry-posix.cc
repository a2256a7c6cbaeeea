// The program's entry point on POSIX systems: the arguments go on as the
// bytes they are.
#include <csignal>
#include <string>
#include <vector>

#include "platform/win32.h"

int main(int argc, char** argv) {
  // A file-size limit (RLIMIT_FSIZE) would end the process with SIGXFSZ in
  // the middle of a file, before it could say why; ignored, the write fails
  // with EFBIG and the run reports it like a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  return ombrel::platform::ProgramMain(std::vector<std::string>(argv, argv + argc));
}
