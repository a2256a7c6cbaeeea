// Starts the helper with CreateProcessW, in its own working folder, with TMP
// and TEMP pointing at the sandbox's temp folder (GetTempPathW reads them), and
// reads its full exit code with GetExitCodeProcess.
#include "platform/windows_api.h"

#include <cstdio>
#include <map>

#include "testing/run_helper.h"

namespace ombrel::testing {
namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
  return wide;
}

// Quotes one argument so that the C runtime's command-line parser gives it
// back unchanged: backslashes are literal except before a double quote.
void AppendQuoted(const std::wstring& arg, std::wstring& line) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Windows compares the names of environment variables without regard to case.
struct NoCaseLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

}  // namespace

ProcessResult RunLimitedProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& working_folder, const std::string& temp_folder,
                                const Environment& extra, const ProcessLimits& limits) {
  ProcessResult result;
  // The parent's environment, with the temp folder and the extra variables
  // put in. Entries whose name starts with '=' (the drives' working
  // directories) are kept as they are.
  std::vector<std::wstring> hidden;
  std::map<std::wstring, std::wstring, NoCaseLess> variables;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      const size_t equals = text.find(L'=', 1);
      if (text[0] == L'=' || equals == std::wstring::npos) {
        hidden.push_back(text);
      } else {
        variables[text.substr(0, equals)] = text.substr(equals + 1);
      }
    }
    ::FreeEnvironmentStringsW(block);
  }
  variables[L"TMP"] = Wide(ArgumentPath(temp_folder));
  variables[L"TEMP"] = Wide(ArgumentPath(temp_folder));
  for (const auto& [name, value] : extra) variables[Wide(name)] = Wide(value);
  std::wstring environment;
  for (const std::wstring& text : hidden) environment += text + L'\0';
  for (const auto& [name, value] : variables) environment += name + L'=' + value + L'\0';
  environment += L'\0';

  // The program is started by its Windows path; its first argument is the
  // name as the caller gave it, as posix_spawn passes it on.
  const std::wstring application = Wide(ArgumentPath(program));
  std::wstring command_line;
  AppendQuoted(Wide(program), command_line);
  for (const std::string& arg : args) AppendQuoted(Wide(arg), command_line);
  const std::wstring directory = Wide(ArgumentPath(working_folder));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | (limits.started ? CREATE_NEW_PROCESS_GROUP : DWORD{0});
  // Under Wine a start may fail now and then before the program runs at all
  // (the tests' own starts have met it); such a start is made again, at most
  // twice, and said on stderr. A program that ran is never started again.
  for (int attempt = 0;; ++attempt) {
    if (::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags,
                         environment.data(), directory.c_str(), &startup, &process)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (attempt == 2) return result;
    std::fprintf(stderr, "run_helper: CreateProcessW failed (error %lu); starting again\n",
                 static_cast<unsigned long>(error));
    ::Sleep(200);
  }
  ::CloseHandle(process.hThread);
  if (limits.started) limits.started(static_cast<int>(process.dwProcessId));
  const DWORD wait_time =
      limits.time_limit.count() > 0 ? static_cast<DWORD>(limits.time_limit.count()) : INFINITE;
  DWORD waited = ::WaitForSingleObject(process.hProcess, wait_time);
  if (waited == WAIT_TIMEOUT) {
    ::TerminateProcess(process.hProcess, 1);
    waited = ::WaitForSingleObject(process.hProcess, INFINITE);
    result.timed_out = true;
  }
  DWORD code = 0;
  if (waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process.hProcess, &code) &&
      !result.timed_out) {
    result.exit_code = static_cast<int>(code);
  }
  ::CloseHandle(process.hProcess);
  return result;
}

int RunProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& working_folder, const std::string& temp_folder,
               const Environment& extra) {
  return RunLimitedProcess(program, args, working_folder, temp_folder, extra, {}).exit_code;
}

std::string LimitsUnavailable(const ProcessLimits& limits, const std::string&) {
  if (limits.file_size_limit >= 0) return "Windows has no per-process file size limit";
  if (limits.unprivileged) return "the Windows build does not switch users";
  if (limits.open_files_limit >= 0 || limits.address_space_limit >= 0) {
    return "Windows limits no process's handles or address space this way";
  }
  if (limits.process_limit >= 0) return "Windows has no per-user limit on processes";
  if (limits.stack_limit >= 0) {
    return "a Windows process's stack is set in its executable, not by its parent";
  }
  if (!limits.blocked_signals.empty()) return "Windows has no signals to block";
  return std::string();
}

}  // namespace ombrel::testing
