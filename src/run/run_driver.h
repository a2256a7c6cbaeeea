// One update run, from the command line to the exit code.
#ifndef OMBREL_RUN_RUN_DRIVER_H_
#define OMBREL_RUN_RUN_DRIVER_H_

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

/// Runs the update with the program's arguments, the program's own path
/// first; returns the exit code.
int RunUpdate(const std::vector<std::string>& arguments, AccessService& access);

}  // namespace ombrel

#endif  // OMBREL_RUN_RUN_DRIVER_H_
