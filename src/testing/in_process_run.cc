/*
 * Swaps process-wide state, the working directory and the run log, so nested objects must end in
 * reverse order or the wrong directory is left behind.
 */
#include "testing/in_process_run.h"

#include "log/run_log.h"
#include "testing/files.h"
#include "text/text.h"

namespace ombrel::testing {

InProcessRun::InProcessRun(const HelperSandbox& sandbox)
    : saved_directory_(std::filesystem::current_path()) {
  std::filesystem::current_path(std::filesystem::u8path(sandbox.WorkFolder()));
  OpenRunLog(testing::Utf16(sandbox.LogPath()));
}

InProcessRun::~InProcessRun() {
  CloseRunLog();
  std::filesystem::current_path(saved_directory_);
}

}  // namespace ombrel::testing
