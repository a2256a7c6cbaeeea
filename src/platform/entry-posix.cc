// The program's entry point on POSIX systems: the arguments go on as the
// bytes they are.
#include <string>
#include <vector>

#include "platform/win32.h"

int main(int argc, char** argv) {
  ombrel::platform::PrepareProcess();
  return ombrel::platform::ProgramMain(std::vector<std::string>(argv, argv + argc));
}
