// Runs the built helper as a process, the way an installer starts it, in a
// sandbox of its own: a temp folder with OmbrelLogs, a working folder with
// manifest.dat and the package, and a data folder with manifest.json.
#ifndef OMBREL_TESTING_RUN_HELPER_H_
#define OMBREL_TESTING_RUN_HELPER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "log/run_log.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace ombrel::testing {

/// The fatal exit code as a parent process sees it: Windows passes 1603 whole,
/// POSIX only its low eight bits (67).
#ifdef _WIN32
constexpr int kObservedFatalExit = 1603;
#else
constexpr int kObservedFatalExit = 1603 % 256;
#endif

using Environment = std::vector<std::pair<std::string, std::string>>;

/// Runs `program` with `args` in `working_folder`, with the system temp folder
/// set to `temp_folder` and `extra` added to the environment. Returns the exit
/// code, or -1 when the process could not be started or did not exit normally.
int RunProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& working_folder, const std::string& temp_folder,
               const Environment& extra = {});

/// Conditions a test puts on one process, for faults that the machine must
/// really give: a hang, a full disk, a folder the process may not write.
struct ProcessLimits {
  /// Killed after this long; zero for no limit.
  std::chrono::milliseconds time_limit{0};
  /// Files the process writes cannot grow beyond this many bytes (RLIMIT_FSIZE;
  /// the helper ignores SIGXFSZ itself, so that a write fails as on a full
  /// disk); -1 for no limit.
  int64_t file_size_limit = -1;
  /// Runs as an unprivileged user (nobody) when the tests run as root.
  bool unprivileged = false;
  /// At most this many open descriptors (RLIMIT_NOFILE); -1 for no limit.
  int64_t open_files_limit = -1;
  /// At most this many bytes of address space (RLIMIT_AS); -1 for no limit.
  int64_t address_space_limit = -1;
  /// The processes and threads the process's user may have (RLIMIT_NPROC,
  /// which binds no root process); -1 for no limit. POSIX only.
  int64_t process_limit = -1;
  /// At most this many bytes of stack (RLIMIT_STACK, which is also what each
  /// new thread gets); -1 for no limit. POSIX only.
  int64_t stack_limit = -1;
  /// Signals blocked when the process starts, as a parent's thread that
  /// blocks them hands them down; none by default. POSIX only.
  std::vector<int> blocked_signals;
  /// Called with the process's ID once it has started, for a test that
  /// signals it. On Windows the process then gets a process group of its
  /// own, so that a console event can be sent to it alone.
  std::function<void(int process_id)> started;
};

/// How a limited process ended.
struct ProcessResult {
  /// The exit code, or -1 when the process could not be started or did not exit.
  int exit_code = -1;
  /// The signal that ended the process, 0 for none.
  int signal = 0;
  /// Killed at the time limit.
  bool timed_out = false;
};

/// RunProcess under `limits`.
ProcessResult RunLimitedProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& working_folder, const std::string& temp_folder,
                                const Environment& extra, const ProcessLimits& limits);

/// Why `limits` cannot be had on this machine for a process working in
/// `folder`, or empty when they can (for a skip that says why).
std::string LimitsUnavailable(const ProcessLimits& limits, const std::string& folder);

/// The lines after the first, which must be a run's header (a test failure
/// when it is not).
Lines AfterRunHeader(const Lines& lines);

/// A path written the way the helper's arguments spell it on this platform:
/// '\' separators on Windows, unchanged on POSIX.
std::string ArgumentPath(const std::string& path);

/// One sandbox for runs of the helper, in a fresh TempDir:
///   temp/OmbrelLogs/   the log folder (temp/ is the process's temp folder)
///   work/              the working folder, where manifest.dat and package.zip go
///   edr/data/          the data path; edr/ is the data root
/// A package run stages work/package.zip as build 42 (content version 5.2.0.42).
class HelperSandbox {
 public:
  HelperSandbox();

  /// The content build of a package run.
  static constexpr char kPackageBuild[] = "42";

  TempDir& dir() { return dir_; }
  const TempDir& dir() const { return dir_; }
  std::string TempFolder() const { return dir_.Join("temp"); }
  std::string LogPath() const { return dir_.Join("temp/OmbrelLogs/OmbrelVoskUpdateRules.log"); }
  std::string WorkFolder() const { return dir_.Join("work"); }
  /// The data path argument: {sandbox}\edr\data.
  std::string DataPath() const;
  /// The data root as the helper composes it ({sandbox}\edr) and logs it.
  std::string DataRoot() const;
  /// The staging folder of `build` as the helper logs it.
  std::string StagingFolder(const std::string& build) const;
  /// The same folder relative to the sandbox, for TempDir's calls.
  static std::string StagingRelative(const std::string& build) { return "edr/update/" + build; }
  /// work/package.zip, where a package run finds its package.
  std::string PackagePath() const { return dir_.Join("work/package.zip"); }
  /// The package's path as the helper's argument spells it.
  std::string ZipArgument() const { return ArgumentPath(PackagePath()); }
  /// The arguments of a package run.
  std::vector<std::string> PackageArgs() const;

  /// Writes edr/data/manifest.json with {"product_version": version}.
  void WriteComponentVersion(const std::string& version) const;
  /// Writes work/manifest.dat with {"SupportedClientVersions": [versions...]}.
  void WriteSupportedVersions(const std::vector<std::string>& versions) const;
  /// The two manifests of a passing gate (10.7.3.12 against 10.7.3.0).
  void WriteMatchingManifests() const;

  /// Runs the built helper with `args` (program name not included).
  int Run(const std::vector<std::string>& args, const Environment& extra = {}) const;
  /// The same under `limits`.
  ProcessResult RunLimited(const std::vector<std::string>& args, const ProcessLimits& limits,
                           const Environment& extra = {}) const;
  /// Runs the helper with PackageArgs() and returns its exit code.
  int RunPackage() const { return Run(PackageArgs()); }
  /// The lines of the run log, line ends removed.
  Lines LogLines() const;

  /// Everything a package run leaves in the sandbox outside the staging
  /// folder when it writes nowhere else: the sandbox's own folders and files,
  /// the log, and the folders above the staging folder. Sorted as ListTree.
  static const Lines& OwnedEntries();
  /// The entries of the sandbox that are not below the package run's staging
  /// folder (that folder included), as ListTree gives them.
  Lines OutsideStaging() const;
  /// Every entry below the package run's staging folder with its content;
  /// folders (ending in '/') map to "/".
  std::map<std::string, std::string> StagedFiles() const;

 private:
  TempDir dir_;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_RUN_HELPER_H_
