// OmbrelVoskUpdateRules CONTENT_VERSION ZIP_FILE DATA_PATH
//
// Stages a trace-rules package in {data root}\update\{content build}. Exit
// codes: 0 extracted, 1 wrong argument count, 1603 any other failure.
#include "access/protected_access.h"
#include "log/run_log.h"
#include "run/run_driver.h"

namespace {

// The run log is open before the entry point runs, as the first thing of the
// process, and stays open until it ends.
const bool run_log_opened = (ombrel::OpenRunLog(ombrel::MakeLogFilePath()), true);

}  // namespace

int main(int argc, char** argv) {
  (void)run_log_opened;
  ombrel::LocalAccessService access;
  return ombrel::RunUpdate(argc, argv, access);
}
