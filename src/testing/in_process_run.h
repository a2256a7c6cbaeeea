// For tests that run the system's code in the test process rather than the
// built helper: the process works in a sandbox and logs into it, as a run of
// the helper in that sandbox would.
#ifndef OMBREL_TESTING_IN_PROCESS_RUN_H_
#define OMBREL_TESTING_IN_PROCESS_RUN_H_

#include <filesystem>

#include "testing/run_helper.h"

namespace ombrel::testing {

/// While it lives, the process's working directory is the sandbox's working
/// folder and the run log is bound to the sandbox's log; afterwards the log
/// is closed and the working directory is the one before.
class InProcessRun {
 public:
  explicit InProcessRun(const HelperSandbox& sandbox);
  ~InProcessRun();
  InProcessRun(const InProcessRun&) = delete;
  InProcessRun& operator=(const InProcessRun&) = delete;

 private:
  std::filesystem::path saved_directory_;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_IN_PROCESS_RUN_H_
