// Starts the helper with posix_spawn, in its own working folder, with TMPDIR
// pointing at the sandbox's temp folder.
#include <cstring>
#include <map>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/run_helper.h"

extern char** environ;

namespace ombrel::testing {

int RunProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& working_folder, const std::string& temp_folder,
               const Environment& extra) {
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

  std::vector<std::string> argument_texts = {program};
  argument_texts.insert(argument_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  pid_t pid;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ombrel::testing
