// The program's entry point on Windows. It takes the UTF-16 command line
// (wmain, linked with -municode): the narrow one that main would get has
// passed through the ANSI code page, where a character without a mapping
// becomes '?' or a look-alike ("Zażółć" arrives as "Zazolc") and the program
// would work on another path than the one it was given.
#include <string>
#include <vector>

#include "platform/win32.h"
#include "text/text.h"

int wmain(int argc, wchar_t** argv) {
  ombrel::platform::PrepareProcess();
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  // An unpaired surrogate, which UTF-8 cannot hold, keeps a form of its own:
  // the argument still reads as given in the log, and every strict
  // conversion back refuses it, so that no file of another name is reached.
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(ombrel::WideToWtf8(reinterpret_cast<const char16_t*>(argv[i])));
  }
  return ombrel::platform::ProgramMain(arguments);
}
