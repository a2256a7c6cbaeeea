// Starts the helper with posix_spawn, in its own working folder, with TMPDIR
// pointing at the sandbox's temp folder. Limits are put on through setpriv
// and prlimit (util-linux), which exec the helper in their place.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/run_helper.h"

extern char** environ;

namespace ombrel::testing {

ProcessResult RunLimitedProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& working_folder, const std::string& temp_folder,
                                const Environment& extra, const ProcessLimits& limits) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals != nullptr)
      variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
  }
  variables["TMPDIR"] = temp_folder;
  for (const auto& [name, value] : extra) variables[name] = value;

  std::vector<std::string> texts;
  for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  // The limits are put on by tools that exec the program in their place, so
  // that the process waited for (and killed at the time limit) is the program
  // itself, with the signal dispositions it would have had: a program that
  // does not ignore SIGXFSZ ends at a write past the size limit.
  std::vector<std::string> argument_texts;
  if (limits.unprivileged && ::geteuid() == 0) {
    argument_texts.insert(argument_texts.end(),
                          {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  }
  if (limits.file_size_limit >= 0 || limits.open_files_limit >= 0 ||
      limits.address_space_limit >= 0 || limits.process_limit >= 0 || limits.stack_limit >= 0) {
    argument_texts.push_back("prlimit");
    if (limits.file_size_limit >= 0) {
      argument_texts.push_back("--fsize=" + std::to_string(limits.file_size_limit));
    }
    if (limits.open_files_limit >= 0) {
      argument_texts.push_back("--nofile=" + std::to_string(limits.open_files_limit));
    }
    if (limits.address_space_limit >= 0) {
      argument_texts.push_back("--as=" + std::to_string(limits.address_space_limit));
    }
    if (limits.process_limit >= 0) {
      argument_texts.push_back("--nproc=" + std::to_string(limits.process_limit));
    }
    if (limits.stack_limit >= 0) {
      argument_texts.push_back("--stack=" + std::to_string(limits.stack_limit));
    }
    argument_texts.push_back("--");
  }
  argument_texts.push_back(program);
  argument_texts.insert(argument_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  // Every signal at its default action and none blocked but those the test
  // asks for, as in a process that an installer starts: what the test
  // process ignores (SIGPIPE, for one) or what the starting thread happens
  // to block is not passed on.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : limits.blocked_signals) sigaddset(&blocked, signal);
  posix_spawnattr_setsigmask(&attributes, &blocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ProcessResult result;
  if (spawned != 0) return result;
  if (limits.started) limits.started(static_cast<int>(pid));

  int status = 0;
  if (limits.time_limit.count() <= 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    for (;;) {
      const pid_t waited = waitpid(pid, &status, WNOHANG);
      if (waited == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

int RunProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& working_folder, const std::string& temp_folder,
               const Environment& extra) {
  return RunLimitedProcess(program, args, working_folder, temp_folder, extra, {}).exit_code;
}

std::string LimitsUnavailable(const ProcessLimits& limits, const std::string& folder) {
  ProcessLimits tools;
  tools.time_limit = std::chrono::seconds(30);
  tools.file_size_limit = limits.file_size_limit;
  tools.unprivileged = limits.unprivileged;
  tools.process_limit = limits.process_limit;
  tools.stack_limit = limits.stack_limit;
  if ((limits.file_size_limit >= 0 || limits.process_limit >= 0 || limits.stack_limit >= 0) &&
      RunLimitedProcess("true", {}, folder, folder, {}, tools).exit_code != 0) {
    return "prlimit (util-linux) cannot put these limits on a process here";
  }
  if (limits.process_limit >= 0 && ::geteuid() == 0 && !limits.unprivileged) {
    return "a limit on processes does not bind root (RLIMIT_NPROC)";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (limits.address_space_limit >= 0) {
    return "a sanitizer reserves far more address space than any such limit";
  }
  if (limits.stack_limit >= 0) return "a sanitizer's frames are far larger than the build's";
  // UndefinedBehaviorSanitizer's check of a dynamic type reads the memory it
  // looks at through a pipe, which a process without descriptors cannot make.
  if (limits.open_files_limit >= 0)
    return "a sanitizer needs descriptors of its own for its checks";
#endif
  if (limits.unprivileged && ::geteuid() == 0 &&
      RunLimitedProcess("test", {"-r", folder, "-a", "-x", folder}, "/", folder, {}, tools)
              .exit_code != 0) {
    return "setpriv cannot run a process as nobody that reaches " + folder +
           " (a folder above it is closed to other users)";
  }
  return std::string();
}

}  // namespace ombrel::testing
