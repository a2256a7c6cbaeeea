// OmbrelVoskUpdateRules CONTENT_VERSION ZIP_FILE DATA_PATH
//
// Stages a trace-rules package in {data root}\update\{content build}. Exit
// codes: 0 extracted, 1 wrong argument count, 1603 any other failure. The
// platform's entry point (src/platform/entry-*.cc) calls ProgramMain.
#include "access/protected_access.h"
#include "log/run_log.h"
#include "platform/win32.h"
#include "run/run_driver.h"

namespace {

// The run log is open before the entry point runs, as the first thing of the
// process, and stays open until it ends.
const bool run_log_opened = (ombrel::OpenRunLog(ombrel::MakeLogFilePath()), true);

}  // namespace

int ombrel::platform::ProgramMain(const std::vector<std::string>& arguments) {
  (void)run_log_opened;
  LocalAccessService access;
  return RunUpdate(arguments, access);
}
