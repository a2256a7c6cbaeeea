// Runs one command as a child process and measures it: wall time from start
// to reaped exit, and the child's peak resident memory as the kernel counts it.
// The measuring is done by ombrel_bench_launch (launch-posix.cc), a small
// process of its own, so that our memory is not counted as the child's.
#ifndef OMBREL_BENCH_RUN_TIMER_H_
#define OMBREL_BENCH_RUN_TIMER_H_

#include <string>
#include <vector>

#include "testing/run_helper.h"

namespace ombrel::bench {

/// What one measured run gave.
struct RunMeasure {
  double wall_seconds = 0;
  long peak_rss_kib = 0;  // ru_maxrss of the child
  int exit_code = -1;     // -1 when it did not start or was killed by a signal
};

/// Environment variables to set for the child, on top of ours.
using Environment = testing::Environment;

/// Starts `command` (argv[0] looked up in PATH) in `working_folder` with
/// `extra` added to the environment and its standard output and error sent to
/// `output_path` (appended), through `launcher` (ombrel_bench_launch), which
/// measures it and leaves its figures in `result_path`.
RunMeasure RunTimed(const std::string& launcher, const std::vector<std::string>& command,
                    const std::string& working_folder, const Environment& extra,
                    const std::string& output_path, const std::string& result_path);

/// Writes every file system's dirty data out (sync), so that one run's
/// write-back does not land in the next run's time.
void FlushFileSystems();

}  // namespace ombrel::bench

#endif  // OMBREL_BENCH_RUN_TIMER_H_
