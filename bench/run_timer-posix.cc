// posix_spawn and wait4: the clock stops when the child is reaped, and its
// rusage holds the child's own peak resident set, not the shell's or ours.
#include "run_timer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ombrel::bench {

RunMeasure RunTimed(const std::vector<std::string>& command, const std::string& working_folder,
                    const Environment& extra, const std::string& output_path) {
  RunMeasure measure;
  std::vector<std::string> texts = command;
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals != nullptr) {
      variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
    }
  }
  for (const auto& [name, value] : extra) variables[name] = value;
  std::vector<std::string> environment_texts;
  for (const auto& [name, value] : variables) environment_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : environment_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  }

  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return measure;
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const auto end = std::chrono::steady_clock::now();
  measure.wall_seconds = std::chrono::duration<double>(end - start).count();
  measure.peak_rss_kib = usage.ru_maxrss;
  measure.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measure;
}

void FlushFileSystems() { sync(); }

}  // namespace ombrel::bench
