// Starts ombrel_bench_launch in the tool's working folder and environment,
// as the tests start the helper, and reads the figures it leaves behind.
#include "run_timer.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "testing/run_helper.h"

namespace ombrel::bench {

RunMeasure RunTimed(const std::string& launcher, const std::vector<std::string>& command,
                    const std::string& working_folder, const Environment& extra,
                    const std::string& output_path, const std::string& result_path) {
  RunMeasure measure;
  std::remove(result_path.c_str());
  std::vector<std::string> arguments = {result_path, output_path};
  arguments.insert(arguments.end(), command.begin(), command.end());
  // The tools keep the temp folder the benchmark was given.
  const char* temp = std::getenv("TMPDIR");
  const int launched =
      testing::RunProcess(launcher, arguments, working_folder.empty() ? "." : working_folder,
                          temp != nullptr && *temp != '\0' ? temp : "/tmp", extra);
  if (launched != 0) return measure;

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
