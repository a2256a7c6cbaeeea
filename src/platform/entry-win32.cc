// The program's entry point on Windows. It takes the UTF-16 command line
// (wmain, linked with -municode): the narrow one that main would get has
// passed through the ANSI code page, where a character without a mapping
// becomes '?' or a look-alike ("Zażółć" arrives as "Zazolc") and the program
// would work on another path than the one it was given.
#include <string>
#include <vector>

#include "platform/windows_api.h"

#include "platform/win32.h"

namespace {

bool IsUnpairedSurrogate(const std::wstring& text, size_t i) {
  if (IS_HIGH_SURROGATE(text[i])) return i + 1 == text.size() || !IS_LOW_SURROGATE(text[i + 1]);
  if (IS_LOW_SURROGATE(text[i])) return i == 0 || !IS_HIGH_SURROGATE(text[i - 1]);
  return false;
}

void AppendUtf8(const std::wstring& text, size_t begin, size_t end, std::string& out) {
  if (end == begin) return;
  const int length = static_cast<int>(end - begin);
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data() + begin, length, nullptr, 0, nullptr, nullptr);
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(size));
  ::WideCharToMultiByte(CP_UTF8, 0, text.data() + begin, length, out.data() + at, size, nullptr,
                        nullptr);
}

// UTF-8 of one argument. An unpaired surrogate, which UTF-8 cannot hold, is
// written as its own three-byte form: the argument still reads as given in
// the log, and every strict conversion back refuses it, so that no file of
// another name is ever reached.
std::string ArgumentText(const wchar_t* argument) {
  const std::wstring text(argument);
  std::string out;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsUnpairedSurrogate(text, i)) continue;
    AppendUtf8(text, begin, i, out);
    const unsigned unit = text[i];
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
    begin = i + 1;
  }
  AppendUtf8(text, begin, text.size(), out);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ombrel::platform::PrepareProcess();
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(ArgumentText(argv[i]));
  return ombrel::platform::ProgramMain(arguments);
}
