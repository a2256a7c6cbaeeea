// ombrel_bench_launch RESULT_FILE OUTPUT_FILE COMMAND [ARG...]
//
// Runs COMMAND once, with standard input from /dev/null and its output and
// errors appended to OUTPUT_FILE, and writes "WALL_SECONDS PEAK_RSS_KIB
// EXIT_CODE" to RESULT_FILE. The clock runs from just before the spawn to the
// reaped exit.
//
// A separate, small program on purpose: a child's peak resident set
// (ru_maxrss) starts from the resident set of the process that spawned it,
// since the child runs in the parent's memory until its exec. Spawned from
// ombrel_bench, which holds the packages' descriptions, every tool would
// show at least that much; spawned from this program, at most about 1 MiB.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ombrel_bench_launch RESULT_FILE OUTPUT_FILE COMMAND [ARG...]\n");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, argv[2], O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[3], &actions, nullptr, argv + 3, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  if (spawned == 0) {
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);

  const double wall =
      static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  const int exit_code = spawned != 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  FILE* result = std::fopen(argv[1], "w");
  if (result == nullptr) return 1;
  std::fprintf(result, "%.6f %ld %d\n", wall, usage.ru_maxrss, exit_code);
  return std::fclose(result) == 0 ? 0 : 1;
}
