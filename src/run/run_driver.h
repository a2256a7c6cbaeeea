// One update run, from the command line to the exit code.
#ifndef OMBREL_RUN_RUN_DRIVER_H_
#define OMBREL_RUN_RUN_DRIVER_H_

#include <chrono>
#include <string>
#include <vector>

#include "access/protected_access.h"

namespace ombrel {

constexpr int kExitSuccess = 0;
constexpr int kExitWrongArguments = 1;
constexpr int kExitFatal = 1603;  // Windows Installer: fatal error during installation

/// Removes one double quote from either end of `argument`.
std::string NormaliseArgument(const std::string& argument);

/// The data root: when `data_path` contains "data", the part before its last
/// backslash (all of it when it has none); otherwise `data_path` unchanged.
std::string ResolveDataRoot(const std::string& data_path);

/// The number of threads that extract the package and clean out the update
/// folder: OMBREL_EXTRACT_THREADS when it is a whole number from 1 to
/// kMaxExtractThreads, else the processors this process may run on, at most
/// 8. With 1, everything runs on the main thread.
unsigned ExtractThreads();
constexpr unsigned kMaxExtractThreads = 64;

/// How long a run waits for another run on the same data root to end before
/// it gives up with 1603. A run takes seconds (10,000 small files stage in
/// a fifth of a second, 256 MiB in about one): a minute lets an installer's
/// repair meeting a scheduled update wait for it with a wide margin, while
/// an installer behind a run that hangs, or behind whoever holds the lock
/// on purpose, is held up for no more than a minute and learns why.
constexpr std::chrono::seconds kRunLockPatience{60};

/// Runs the update with the program's arguments, the program's own path
/// first; returns the exit code. `lock_patience`: how long to wait for
/// another run on the data root (tests wait less).
int RunUpdate(const std::vector<std::string>& arguments, AccessService& access,
              std::chrono::milliseconds lock_patience = kRunLockPatience);

}  // namespace ombrel

#endif  // OMBREL_RUN_RUN_DRIVER_H_
