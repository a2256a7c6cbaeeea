// OmbrelVoskUpdateRules CONTENT_VERSION ZIP_FILE DATA_PATH
//
// Stages a trace-rules package in {data root}\update\{content build}. Exit
// codes: 0 extracted, 1 wrong argument count, 1603 any other failure. The
// platform's entry point (src/platform/entry-*.cc) calls ProgramMain.
#include "access/protected_access.h"
#include "log/run_log.h"
#include "platform/win32.h"
#include "run/run_driver.h"

int ombrel::platform::ProgramMain(const std::vector<std::string>& arguments) {
  // The log is opened here, after the entry point prepared the process, and
  // stays open until the run has ended.
  const RunLogFile log(MakeLogFilePath());
  LocalAccessService access;
  return RunUpdate(arguments, access);
}
