// Faults of the machine, provoked for real on runs of the built helper: a disk
// that fills while files are written, folders the process may not write, a
// log that cannot be opened, a manifest that vanishes between the version gate
// and its copy. Whatever happens, the run ends with its reason in the log and
// 1603, or with 0 and the whole package; never 0 with a file missing.
//
// Where a fault needs an unprivileged process and the tests run as root (as
// CI does), the helper runs as nobody through setpriv; a test that cannot
// have what it needs here says so in its skip.
#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "testing/generated_bytes.h"
#include "testing/run_helper.h"
#include "testing/undeletable.h"
#include "testing/zip_builder.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A sandbox with the manifests of a passing gate and `package` at its package path.
class FaultSandbox : public HelperSandbox {
 public:
  explicit FaultSandbox(const ZipBuilder& package) {
    WriteMatchingManifests();
    package.Write(PackagePath());
  }
  /// The staging folder's tree, relative to it.
  Lines Staging() const { return dir().ListTree(StagingRelative(kPackageBuild)); }
};

TEST(FaultsE2eTest, FullDiskWhileWritingEndsWith1603AndNamesTheFile) {
  constexpr size_t kBigSize = 64 * 1024;
  const std::string big = NoisyBytes(kBigSize, 7);
  struct Case {
    const char* name;
    ZipMethod method;
    int64_t limit;  // bytes a file may grow to
    bool passes;    // the run fits under the limit
  } cases[] = {
      {"stored, one byte short", ZipMethod::kStored, kBigSize - 1, false},
      {"deflated, one byte short", ZipMethod::kDeflated, kBigSize - 1, false},
      {"deflated, a quarter", ZipMethod::kDeflated, kBigSize / 4, false},
      {"stored, exactly enough", ZipMethod::kStored, kBigSize, true},  // the bound is inclusive
  };
  {
    ProcessLimits limits;
    limits.file_size_limit = kBigSize;
    const HelperSandbox probe;
    if (const std::string why = LimitsUnavailable(limits, probe.WorkFolder()); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipBuilder package;
    package.Folder("rules/")
        .File("rules/a.json", "{}", {c.method})
        .File("rules/big.bin", big, {c.method})
        .File("rules/z.json", "{\"z\": 1}", {c.method});
    FaultSandbox sandbox(package);
    ProcessLimits limits;
    limits.file_size_limit = c.limit;
    const ProcessResult result = sandbox.RunLimited(sandbox.PackageArgs(), limits);
    // A helper that did not ignore SIGXFSZ would end here with that signal.
    EXPECT_EQ(result.signal, 0);
    const Lines lines = sandbox.LogLines();
    if (c.passes) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(sandbox.dir().ReadFile(HelperSandbox::StagingRelative("42") + "/rules/big.bin"),
                big);
      EXPECT_EQ(LastLines(lines, 1), Lines{"Exit Code: 0"});
    } else {
      EXPECT_EQ(result.exit_code, kObservedFatalExit);
      ASSERT_GE(lines.size(), 2u);
      EXPECT_TRUE(StartsWith(lines[lines.size() - 2],
                             "Exception Updating rules: Failed to extract rules\\big.bin: "))
          << lines[lines.size() - 2];
      EXPECT_EQ(lines.back(), "Exit Code: 1603");
      // The run stopped at the file that did not fit, and removed what of
      // it was written.
      EXPECT_EQ(sandbox.Staging(), (Lines{"manifest.dat", "rules/", "rules/a.json"}));
    }
  }
}

// A small stack limit, as `ulimit -s 64` hands down (each new thread gets
// as much): the run takes little stack, none of it in large frames, and
// stages the package on one thread and on eight as without the limit. A
// frame beyond the limit would end the process with SIGSEGV before it
// said anything.
TEST(FaultsE2eTest, ASmallStackLimitStagesThePackage) {
  ProcessLimits limits;
  limits.stack_limit = 64 * 1024;
  {
    const HelperSandbox probe;
    if (const std::string why = LimitsUnavailable(limits, probe.WorkFolder()); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  ZipBuilder package;
  std::map<std::string, std::string> expected{{"manifest.dat", ""}, {"rules/", "/"}};
  for (int i = 0; i < 12; ++i) {
    const std::string name = "rules/r" + std::to_string(i) + ".json";
    package.File(name, RuleText(3000 + 97 * i, i));
    expected[name] = RuleText(3000 + 97 * i, i);
  }
  package.File("rules/large.bin", NoisyBytes(700 * 1024, 5));
  expected["rules/large.bin"] = NoisyBytes(700 * 1024, 5);
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    FaultSandbox sandbox(package);
    expected["manifest.dat"] = sandbox.dir().ReadFile("work/manifest.dat");
    const ProcessResult result =
        sandbox.RunLimited(sandbox.PackageArgs(), limits, {{"OMBREL_EXTRACT_THREADS", threads}});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(LastLines(sandbox.LogLines(), 2),
              (Lines{"Extracting finished Successfully", "Exit Code: 0"}));
    EXPECT_TRUE(sandbox.StagedFiles() == expected);
  }
}

// A file system of its own for the data root, too small for the package: the
// disk is really full (ENOSPC), while the log, elsewhere, has room.
TEST(FaultsE2eTest, DataRootOnAFullFileSystemEndsWith1603AndNamesTheFile) {
  ZipBuilder package;
  package.Folder("rules/")
      .File("rules/a.json", "{}")
      .File("rules/big1.bin", NoisyBytes(96 * 1024, 1), {ZipMethod::kStored})
      .File("rules/big2.bin", NoisyBytes(96 * 1024, 2))
      .File("rules/z.json", "{}");
  FaultSandbox sandbox(package);
  const std::string data_root = sandbox.dir().Join("edr");
  fs::remove_all(data_root);
  sandbox.dir().MakeFolder("edr");
  if (RunProcess("mount", {"-t", "tmpfs", "-o", "size=128k", "tmpfs", data_root},
                 sandbox.WorkFolder(), sandbox.TempFolder()) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (mount needs root)";
  }
  struct Unmount {
    const FaultSandbox& sandbox;
    std::string path;
    ~Unmount() { RunProcess("umount", {path}, sandbox.WorkFolder(), sandbox.TempFolder()); }
  } unmount{sandbox, data_root};
  sandbox.WriteComponentVersion("10.7.3.12");

  // The first file that does not fit is the second large one, whatever the
  // number of threads: files written ahead of it are removed before it is
  // met again alone.
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(sandbox.Run(sandbox.PackageArgs(), {{"OMBREL_EXTRACT_THREADS", threads}}),
              kObservedFatalExit);
    const Lines lines = sandbox.LogLines();
    ASSERT_GE(lines.size(), 2u);
    const std::string& reason = lines[lines.size() - 2];
    EXPECT_TRUE(StartsWith(reason, "Exception Updating rules: Failed to extract rules\\big2.bin: "))
        << reason;
    EXPECT_NE(reason.find("error 112"), std::string::npos) << reason;  // ERROR_DISK_FULL
    EXPECT_EQ(lines.back(), "Exit Code: 1603");
    EXPECT_EQ(sandbox.Staging(),
              (Lines{"manifest.dat", "rules/", "rules/a.json", "rules/big1.bin"}));
  }
}

TEST(FaultsE2eTest, FullDiskWhileCopyingTheManifestEndsWith1603AndNamesTheFile) {
  FaultSandbox sandbox(SmallRulesPackage());
  // A manifest.dat that passes the gate but does not fit under the limit.
  sandbox.dir().WriteFile("work/manifest.dat", "{\"SupportedClientVersions\": [\"10.7.3.0\"]}" +
                                                   std::string(32 * 1024, ' '));
  ProcessLimits limits;
  limits.file_size_limit = 16 * 1024;
  if (const std::string why = LimitsUnavailable(limits, sandbox.WorkFolder()); !why.empty()) {
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(sandbox.RunLimited(sandbox.PackageArgs(), limits).exit_code, kObservedFatalExit);
  const Lines lines = sandbox.LogLines();
  ASSERT_GE(lines.size(), 2u);
  const std::string& reason = lines[lines.size() - 2];
  EXPECT_TRUE(StartsWith(reason, "Exception Updating rules: copy_file: ")) << reason;
  EXPECT_NE(reason.find(sandbox.StagingFolder("42") + "\\manifest.dat\""), std::string::npos)
      << reason;
  EXPECT_EQ(lines.back(), "Exit Code: 1603");
  // A failed copy leaves no partial file behind.
  EXPECT_EQ(sandbox.Staging(), Lines{});
}

// Folders that an unprivileged helper may not change. The sandbox is made by
// the test's own user; the helper runs as nobody and may write the log. A
// clean-out that fails is no longer passed over: the line names the entry
// that could not be removed, and nothing is written into what stayed there,
// least of all through a link that stayed.
struct UnwritableFolder {
  const char* name;
  /// Arranges the sandbox; empty when done, else why it cannot be done here.
  std::string (*arrange)(const FaultSandbox&);
  std::string (*failure_line)(const FaultSandbox&);
};
void PrintTo(const UnwritableFolder& folder, std::ostream* out) { *out << folder.name; }

class UnwritableFolderTest : public ::testing::TestWithParam<UnwritableFolder> {};

TEST_P(UnwritableFolderTest, EndsWith1603AndSaysWhich) {
  FaultSandbox sandbox(SmallRulesPackage());
  ProcessLimits limits;
  limits.unprivileged = true;
  if (const std::string why = LimitsUnavailable(limits, sandbox.WorkFolder()); !why.empty()) {
    GTEST_SKIP() << why;
  }
  sandbox.dir().SetPermissions("temp/OmbrelLogs", fs::perms::all);
  if (const std::string why = GetParam().arrange(sandbox); !why.empty()) GTEST_SKIP() << why;
  const Lines before = sandbox.dir().ListTree("elsewhere");
  EXPECT_EQ(sandbox.RunLimited(sandbox.PackageArgs(), limits).exit_code, kObservedFatalExit);
  EXPECT_EQ(
      LastLines(sandbox.LogLines(), 3),
      (Lines{GetParam().failure_line(sandbox),
             "Failed to create directory: " + sandbox.StagingFolder("42"), "Exit Code: 1603"}));
  EXPECT_EQ(sandbox.dir().ListTree("elsewhere"), before);
}

INSTANTIATE_TEST_SUITE_P(
    FaultsE2eTest, UnwritableFolderTest,
    ::testing::Values(
        UnwritableFolder{"DataRootNotWritable", [](const FaultSandbox&) { return std::string(); },
                         [](const FaultSandbox& s) {
                           return "Create Folder " + s.DataRoot() + ": Fail. Error Code: 5";
                         }},
        UnwritableFolder{"StagingPathBlockedByAFileThatCannotBeRemoved",
                         [](const FaultSandbox& s) {
                           // Sticky and open to all: nobody may create in it
                           // but not remove the file that stands where the
                           // update folder goes.
                           s.dir().SetPermissions("edr", fs::perms::all | fs::perms::sticky_bit);
                           s.dir().WriteFile("edr/update", "in the way");
                           return std::string();
                         },
                         [](const FaultSandbox& s) {
                           return "Remove " + s.DataRoot() + "\\update: Fail. Error Code: 5";
                         }},
        UnwritableFolder{"UpdateFolderOfAnotherUserThatCannotBeCleanedOut",
                         [](const FaultSandbox& s) {
                           s.dir().SetPermissions("edr", fs::perms::all);
                           s.dir().WriteFile("edr/update/7/manifest.dat", "an older build");
                           return std::string();
                         },
                         // The folder is the run's to keep, the old build is
                         // left where it stands, and the build folder cannot
                         // be made in a folder of root's.
                         [](const FaultSandbox& s) {
                           return "Create Folder " + s.DataRoot() + "\\update: Fail. Error Code: 5";
                         }},
        UnwritableFolder{"UpdateFolderThatCannotBeCleanedOutHoldingALinkNamedAsTheBuild",
                         [](const FaultSandbox& s) {
                           s.dir().SetPermissions("edr", fs::perms::all);
                           s.dir().WriteFile("elsewhere/keep.txt", "not the helper's");
                           s.dir().MakeFolder("edr/update");
                           return s.dir().MakeLink("elsewhere", "edr/update/42");
                         },
                         [](const FaultSandbox& s) {
                           return "Remove " + s.DataRoot() + "\\update\\42: Fail. Error Code: 5";
                         }},
        UnwritableFolder{"DataRootNotWritableHoldingALinkNamedUpdate",
                         [](const FaultSandbox& s) {
                           s.dir().WriteFile("elsewhere/42/keep.txt", "not the helper's");
                           return s.dir().MakeLink("elsewhere", "edr/update");
                         },
                         [](const FaultSandbox& s) {
                           return "Remove " + s.DataRoot() + "\\update: Fail. Error Code: 5";
                         }}),
    [](const ::testing::TestParamInfo<UnwritableFolder>& info) {
      return std::string(info.param.name);
    });

// A log that cannot be written changes nothing but the log: the same exit
// code and the same staging folder as a run with a working log, on a run that
// succeeds and on one that fails.
struct LostLog {
  const char* name;
  bool unprivileged;  // the helper runs as nobody
  void (*arrange)(const FaultSandbox&);
};
void PrintTo(const LostLog& log, std::ostream* out) { *out << log.name; }

class LostLogTest : public ::testing::TestWithParam<LostLog> {};

TEST_P(LostLogTest, ChangesNeitherExitCodeNorStaging) {
  ProcessLimits limits;
  limits.unprivileged = GetParam().unprivileged;
  {
    const HelperSandbox probe;
    if (const std::string why = LimitsUnavailable(limits, probe.WorkFolder()); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  ZipBuilder good = SmallRulesPackage();
  ZipBuilder bad = SmallRulesPackage();
  bad.File("rules", "a file where a folder is");  // cannot be written: rules is a folder
  for (const ZipBuilder* package : {&good, &bad}) {
    SCOPED_TRACE(package == &good ? "good package" : "bad package");
    FaultSandbox with_log(*package);
    FaultSandbox without_log(*package);
    for (const FaultSandbox* sandbox : {&with_log, &without_log}) {
      sandbox->dir().SetPermissions("edr", fs::perms::all);
      sandbox->dir().SetPermissions("temp/OmbrelLogs", fs::perms::all);
    }
    GetParam().arrange(without_log);
    const int expected = package == &good ? 0 : kObservedFatalExit;
    EXPECT_EQ(with_log.RunLimited(with_log.PackageArgs(), limits).exit_code, expected);
    EXPECT_EQ(without_log.RunLimited(without_log.PackageArgs(), limits).exit_code, expected);
    EXPECT_EQ(without_log.Staging(), with_log.Staging());
    EXPECT_FALSE(with_log.LogLines().empty());
    EXPECT_EQ(without_log.dir().ReadFile("temp/OmbrelLogs/OmbrelVoskUpdateRules.log"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    FaultsE2eTest, LostLogTest,
    ::testing::Values(LostLog{"LogFolderMissing", false,
                              [](const FaultSandbox& s) {
                                fs::remove_all(s.dir().path() / "temp/OmbrelLogs");
                              }},
                      LostLog{"LogFileIsAFolder", false,
                              [](const FaultSandbox& s) {
                                s.dir().MakeFolder("temp/OmbrelLogs/OmbrelVoskUpdateRules.log");
                              }},
                      LostLog{"LogFolderNotWritable", true,
                              [](const FaultSandbox& s) {
                                s.dir().SetPermissions(
                                    "temp/OmbrelLogs",
                                    fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
                              }}),
    [](const ::testing::TestParamInfo<LostLog>& info) { return std::string(info.param.name); });

// A log the run may write but not read, in folders it may write and pass
// through but not list (a drop box, as shared temp folders can be): the
// file is opened by its path all the same, and the run's lines are
// appended to what was there.
TEST(FaultsE2eTest, ALogThatMayBeWrittenButNotReadKeepsTheRunsLines) {
  ProcessLimits limits;
  limits.unprivileged = true;
  {
    const HelperSandbox probe;
    if (const std::string why = LimitsUnavailable(limits, probe.WorkFolder()); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  constexpr fs::perms kDropBox = fs::perms::owner_all | fs::perms::group_write |
                                 fs::perms::group_exec | fs::perms::others_write |
                                 fs::perms::others_exec;
  constexpr fs::perms kWriteOnly =
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const struct {
    const char* name;
    fs::perms temp;
    fs::perms logs;
    fs::perms log;
  } cases[] = {
      {"OmbrelLogs a drop box", fs::perms::all, kDropBox | fs::perms::sticky_bit, fs::perms::all},
      {"the temp folder a drop box", kDropBox, fs::perms::all, fs::perms::all},
      {"the log write-only", fs::perms::all, fs::perms::all, kWriteOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultSandbox sandbox(SmallRulesPackage());
    sandbox.dir().SetPermissions("edr", fs::perms::all);
    sandbox.dir().WriteFile("temp/OmbrelLogs/OmbrelVoskUpdateRules.log", "earlier run\n");
    sandbox.dir().SetPermissions("temp/OmbrelLogs/OmbrelVoskUpdateRules.log", c.log);
    sandbox.dir().SetPermissions("temp/OmbrelLogs", c.logs);
    sandbox.dir().SetPermissions("temp", c.temp);
    EXPECT_EQ(sandbox.RunLimited(sandbox.PackageArgs(), limits).exit_code, 0);
    sandbox.dir().SetPermissions("temp", fs::perms::all);
    sandbox.dir().SetPermissions("temp/OmbrelLogs", fs::perms::all);
    sandbox.dir().SetPermissions("temp/OmbrelLogs/OmbrelVoskUpdateRules.log", fs::perms::all);
    const Lines lines = sandbox.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "earlier run");
    EXPECT_TRUE(lines.size() > 1 && StartsWith(lines[1], "######## Extracting Trace Rules - "))
        << lines.size() << " lines";
    EXPECT_EQ(lines.back(), "Exit Code: 0");
  }
}

// A FIFO planted as manifest.dat would hold a reader for ever: the file the
// gate reads must be a regular file, and the run ends at once with the
// gate's line. (Another file put at its name after the gate:
// DriverTest.TheManifestStagedIsTheOneThatPassedTheGate.)
TEST(FaultsE2eTest, AManifestThatIsNoFileFailsTheGateAtOnce) {
  FaultSandbox sandbox(SmallRulesPackage());
  const fs::path manifest = sandbox.dir().path() / "work/manifest.dat";
  fs::remove(manifest);
  if (RunProcess("mkfifo", {manifest.string()}, sandbox.WorkFolder(), sandbox.TempFolder()) != 0) {
    GTEST_SKIP() << "this system makes no FIFOs (mkfifo)";
  }
  ProcessLimits limits;
  limits.time_limit = std::chrono::seconds(60);
  const ProcessResult result = sandbox.RunLimited(sandbox.PackageArgs(), limits);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, kObservedFatalExit);
  EXPECT_EQ(
      LastLines(sandbox.LogLines(), 2),
      (Lines{"Failed to open JSON file: " + ArgumentPath(sandbox.WorkFolder()) + "\\manifest.dat",
             "Exit Code: 1603"}));
  EXPECT_FALSE(sandbox.dir().Exists("edr/update"));
}

// A manifest small enough to read whose parsed form does not fit in what
// memory the machine gives: the run ends with the line of memory running
// out, as it does for a manifest too big to read, never with a crash.
TEST(FaultsE2eTest, AManifestWhoseValuesDoNotFitInMemoryEndsWith1603AndSaysSo) {
  // 8 MB of text, over 64 MB once parsed (16 bytes a value, held twice).
  std::string zeros = "[0";
  for (int i = 0; i < 4 * 1024 * 1024; ++i) zeros += ",0";
  zeros += "]";
  const struct {
    const char* file;
    const char* key;
  } cases[] = {{"edr/data/manifest.json", "product_version"},
               {"work/manifest.dat", "SupportedClientVersions"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    FaultSandbox sandbox(SmallRulesPackage());
    ProcessLimits limits;
    limits.address_space_limit = 80'000'000;
    if (const std::string why = LimitsUnavailable(limits, sandbox.WorkFolder()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    sandbox.dir().WriteFile(c.file, std::string("{\"") + c.key + "\": " + zeros + "}");
    const ProcessResult result = sandbox.RunLimited(sandbox.PackageArgs(), limits);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, kObservedFatalExit);
    EXPECT_EQ(LastLines(sandbox.LogLines(), 2),
              (Lines{"Exception Updating rules: bad allocation", "Exit Code: 1603"}));
    EXPECT_FALSE(sandbox.dir().Exists("edr/update"));
  }
}

// A manifest value too long for a log line in what memory is left: the line
// is cut short where memory ran out, and the log goes on with the run's
// lines, never silent and never ending the run on its own.
TEST(FaultsE2eTest, AVersionTooLongToLogInMemoryLeftKeepsTheRunsLines) {
  FaultSandbox sandbox(SmallRulesPackage());
  ProcessLimits limits;
  limits.address_space_limit = 80'000'000;
  if (const std::string why = LimitsUnavailable(limits, sandbox.WorkFolder()); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // 10 MB that the log writes as \x7F, four bytes each; the version is 9.
  sandbox.WriteComponentVersion("9." + std::string(10 * 1024 * 1024, '\x7F'));
  const ProcessResult result = sandbox.RunLimited(sandbox.PackageArgs(), limits);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, kObservedFatalExit);
  const Lines lines = sandbox.LogLines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[lines.size() - 5].rfind("EDR component version: 9.", 0), 0u);
  EXPECT_EQ(LastLines(lines, 4),
            (Lines{"Getting supported versions from manifest.dat",
                   "Checking EDR component version against supported version: 10.7.3.0",
                   "EDR component version does not match any supported client version.",
                   "Exit Code: 1603"}));
}

// What another run or another user left in the update folder: what cannot
// be removed outside the build folder is logged once the package is
// written (the earlier builds may go while it is), at the same place with
// one thread or eight, and the run stages all the same; a tree deeper than
// any path the system takes is removed too.
TEST(FaultsE2eTest, LeftoversOutsideTheBuildFolderAreLoggedAndTheRunGoesOn) {
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    FaultSandbox sandbox(SmallRulesPackage());
    sandbox.dir().WriteFile("edr/update/41/stuck.json", "x");
    sandbox.dir().WriteFile("edr/update/41/rules/gone.json", "x");
    sandbox.dir().WriteFile("edr/update/40/gone.json", "x");
    Undeletable stuck(sandbox.dir().Join("edr/update/41/stuck.json"));
    if (!stuck.why_not().empty()) GTEST_SKIP() << stuck.why_not();
    EXPECT_EQ(sandbox.Run(sandbox.PackageArgs(), {{"OMBREL_EXTRACT_THREADS", threads}}), 0);
    const Lines lines = sandbox.LogLines();
    const std::string leftover = "Remove " + sandbox.DataRoot() +
                                 "\\update\\41\\stuck.json: Fail. Error Code: " +
#ifdef _WIN32
                                 "32";
#else
                                 "5";
#endif
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(LastLines(lines, 3),
              (Lines{leftover, "Extracting finished Successfully", "Exit Code: 0"}));
    EXPECT_EQ(lines[lines.size() - 4].rfind("Extracting ", 0), 0u) << lines[lines.size() - 4];
    EXPECT_EQ(sandbox.Staging(), kSmallRulesStaged);
    EXPECT_FALSE(sandbox.dir().Exists("edr/update/40"));
    EXPECT_FALSE(sandbox.dir().Exists("edr/update/41/rules"));
  }
}

// A run that ends otherwise logs the leftovers before the line of what
// ended it, which stays the last but for the exit code: a package that
// cannot be opened, one that fails while it is written.
TEST(FaultsE2eTest, LeftoversComeBeforeTheLineOfWhatEndedTheRun) {
  ZipBuilder failing = SmallRulesPackage();
  failing.File("rules", "a file where a folder is");
  const struct {
    const char* name;
    const ZipBuilder* package;  // null: none at the package's path
    std::string ended_by;       // how the line of what ended the run begins
    std::vector<const char*> threads;
  } cases[] = {
      // Without a package the earlier builds never go beside the writing.
      {"no package", nullptr, "Failed to open zip file: ", {"1"}},
      {"a package that fails", &failing, "Exception Updating rules: ", {"1", "8"}},
  };
  for (const auto& c : cases) {
    for (const char* threads : c.threads) {
      SCOPED_TRACE(std::string(c.name) + ", " + threads + " threads");
      FaultSandbox sandbox(c.package != nullptr ? *c.package : ZipBuilder());
      if (c.package == nullptr) fs::remove(sandbox.PackagePath());
      sandbox.dir().WriteFile("edr/update/41/stuck.json", "x");
      Undeletable stuck(sandbox.dir().Join("edr/update/41/stuck.json"));
      if (!stuck.why_not().empty()) GTEST_SKIP() << stuck.why_not();
      EXPECT_EQ(sandbox.Run(sandbox.PackageArgs(), {{"OMBREL_EXTRACT_THREADS", threads}}),
                kObservedFatalExit);
      const Lines lines = LastLines(sandbox.LogLines(), 3);
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0].rfind("Remove " + sandbox.DataRoot() + "\\update\\41\\stuck.json: ", 0),
                0u)
          << lines[0];
      EXPECT_EQ(lines[1].rfind(c.ended_by, 0), 0u) << lines[1];
      EXPECT_EQ(lines[2], "Exit Code: 1603");
    }
  }
}

#ifndef _WIN32
TEST(FaultsE2eTest, ATreeDeeperThanAnyPathIsRemoved) {
  FaultSandbox sandbox(SmallRulesPackage());
  // 60 levels of 90 characters: 5,400 bytes, beyond PATH_MAX, made one level
  // at a time relative to the last.
  fs::path at = sandbox.dir().path() / "edr/update/41";
  fs::create_directories(at);
  const std::string level(90, 'd');
  std::string relative;
  for (int i = 0; i < 60; ++i) relative += level + "/";
  int descriptor = ::open(at.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(descriptor, 0);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(::mkdirat(descriptor, level.c_str(), 0755), 0);
    const int next = ::openat(descriptor, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(descriptor);
    ASSERT_GE(next, 0);
    descriptor = next;
  }
  const int file = ::openat(descriptor, "deepest.json", O_WRONLY | O_CREAT, 0644);
  ::close(file);
  ::close(descriptor);
  EXPECT_EQ(sandbox.RunPackage(), 0);
  EXPECT_EQ(LastLines(sandbox.LogLines(), 2),
            (Lines{"Extracting finished Successfully", "Exit Code: 0"}));
  EXPECT_EQ(sandbox.dir().ListTree("edr/update"),
            (Lines{"42/", "42/b.txt", "42/manifest.dat", "42/rules/", "42/rules/a.json"}));
}
#endif

// A real limit on the threads the helper's user may have (RLIMIT_NPROC, as
// `ulimit -u` sets it; it binds no root process, so the helper runs as
// nobody): asked for eight workers, the helper runs on those it can start,
// none at a limit of one, and ends exactly as a run on one thread does, on
// a package that stages and on one that fails halfway. Each holds an entry
// large enough that its stream is followed on a thread of its own where
// one can be made, and in line where none can.
TEST(FaultsE2eTest, AThreadLimitEndsTheRunAsOneThreadEndsIt) {
  ProcessLimits limited;
  limited.unprivileged = true;
  limited.process_limit = 1;
  {
    const HelperSandbox probe;
    if (const std::string why = LimitsUnavailable(limited, probe.WorkFolder()); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  ZipBuilder whole;
  RawZipBuilder damaged;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "set" + std::to_string(i % 4) + "/r" + std::to_string(i) + ".json";
    whole.File(name, RuleText(2000 + 89 * i, i));
    RawEntry& entry = damaged.AddDeflated(name, RuleText(2000 + 89 * i, i));
    if (i == 20) entry.crc ^= 1;
  }
  const std::string large = NoisyBytes(600 * 1024, 3);
  whole.File("set0/large.bin", large);
  damaged.AddDeflated("set0/large.bin", large);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a package that fails halfway" : "a package that stages");
    HelperSandbox sandbox;
    sandbox.WriteMatchingManifests();
    ASSERT_TRUE(fails ? damaged.Write(sandbox.PackagePath()) : whole.Write(sandbox.PackagePath()));
    sandbox.dir().SetPermissions("edr", fs::perms::all);
    sandbox.dir().SetPermissions("temp/OmbrelLogs", fs::perms::all);
    // The lines of a run as nobody, after its header, and what it staged.
    // An earlier build in place, whose clean-out may want threads of its own.
    const auto run = [&](const ProcessLimits& limits, const char* threads) {
      fs::remove_all(sandbox.dir().path() / "edr/update");
      for (int i = 0; i < 30; ++i) {
        sandbox.dir().WriteFile(
            "edr/update/41/set" + std::to_string(i % 3) + "/r" + std::to_string(i) + ".json",
            "old");
      }
      for (const char* folder : {"edr/update", "edr/update/41", "edr/update/41/set0",
                                 "edr/update/41/set1", "edr/update/41/set2"}) {
        sandbox.dir().SetPermissions(folder, fs::perms::all);
      }
      const size_t before = sandbox.LogLines().size();
      // LeakSanitizer's check at the end needs a thread of its own, which the
      // limit refuses: the sanitizer builds check leaks in the other tests.
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string no_leak_check =
          std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
      const ProcessResult result = sandbox.RunLimited(
          sandbox.PackageArgs(), limits,
          {{"OMBREL_EXTRACT_THREADS", threads}, {"ASAN_OPTIONS", no_leak_check}});
      const Lines lines = sandbox.LogLines();
      EXPECT_FALSE(sandbox.dir().Exists("edr/update/41")) << threads << " threads";
      return std::make_tuple(
          result.exit_code,
          Lines(lines.begin() + static_cast<std::ptrdiff_t>(before) + 1, lines.end()),
          sandbox.StagedFiles());
    };
    ProcessLimits one;
    one.unprivileged = true;
    const auto alone = run(one, "1");
    EXPECT_EQ(std::get<0>(alone), fails ? kObservedFatalExit : 0);
    for (const int64_t limit : {1, 3}) {
      SCOPED_TRACE("at most " + std::to_string(limit) + " threads");
      limited.process_limit = limit;
      const auto some = run(limited, "8");
      EXPECT_EQ(std::get<0>(some), std::get<0>(alone));
      EXPECT_EQ(std::get<1>(some), std::get<1>(alone));
      EXPECT_TRUE(std::get<2>(some) == std::get<2>(alone)) << "the staged files differ";
    }
  }
}

}  // namespace
}  // namespace ombrel::testing
