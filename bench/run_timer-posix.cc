// Starts ombrel_bench_launch with posix_spawn in the tool's working folder
// and environment, and reads the figures it leaves behind.
#include "run_timer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ombrel::bench {

RunMeasure RunTimed(const std::string& launcher, const std::vector<std::string>& command,
                    const std::string& working_folder, const Environment& extra,
                    const std::string& output_path, const std::string& result_path) {
  RunMeasure measure;
  std::remove(result_path.c_str());
  std::vector<std::string> texts = {launcher, result_path, output_path};
  texts.insert(texts.end(), command.begin(), command.end());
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
  if (!working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  }
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return measure;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return measure;

  FILE* result = std::fopen(result_path.c_str(), "r");
  if (result == nullptr) return measure;
  if (std::fscanf(result, "%lf %ld %d", &measure.wall_seconds, &measure.peak_rss_kib,
                  &measure.exit_code) != 3) {
    measure = RunMeasure();
  }
  std::fclose(result);
  return measure;
}

void FlushFileSystems() { sync(); }

}  // namespace ombrel::bench
