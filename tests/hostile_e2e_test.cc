// Runs of the built helper on a machine set up by someone hostile: links
// planted where the helper writes (its log in a shared temp folder, a staging
// folder that survives its clean-out) and texts that would write log lines of
// their own. The helper writes nowhere but the staging folder and its log,
// and its log says only what happened.
//
// A helper runs privileged in the field and the planter does not; the tests
// run each case with the helper as the tests' own user (root in CI) and, where
// setpriv can, as nobody. A case the machine cannot set up skips and says why.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_helper.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ombrel::testing {
namespace {

// A sandbox with a passing gate and a small package, open to nobody: it may
// read everything, and write the log folder and the data root.
class HostileSandbox : public HelperSandbox {
 public:
  HostileSandbox() {
    WriteMatchingManifests();
    ZipBuilder package;
    package.Folder("rules/").File("rules/a.json", "{\"a\": 1}").File("b.txt", "bee");
    package.Write(PackagePath());
    dir().WriteFile("elsewhere/victim.txt", "precious\n");
    dir().SetPermissions("temp/OmbrelLogs", std::filesystem::perms::all);
    dir().SetPermissions("edr", std::filesystem::perms::all);
  }
};

// How the helper is run: as the tests' user, or as nobody.
struct Runner {
  const char* name;
  bool unprivileged;
};

// Runs the helper as `runner` says; an empty result with `why` set when the
// machine cannot.
ProcessResult RunAs(const Runner& runner, const HostileSandbox& sandbox, std::string& why) {
  ProcessLimits limits;
  limits.unprivileged = runner.unprivileged;
  why = LimitsUnavailable(limits, sandbox.WorkFolder());
  if (!why.empty()) return ProcessResult{};
  return sandbox.RunLimited(sandbox.PackageArgs(), limits);
}

// ---- The run log in a shared temp folder -------------------------------------

// Gives `relative` to nobody; empty when done, else why not.
std::string GiveToNobody(const HostileSandbox& sandbox, const std::string& relative) {
#ifdef _WIN32
  (void)sandbox;
  (void)relative;
  return "the Windows build does not switch owners";
#else
  if (::geteuid() != 0) return "needs root, to give an entry to another user";
  return ::chown(sandbox.dir().Join(relative).c_str(), 65534, 65534) == 0 ? std::string()
                                                                          : "chown failed";
#endif
}

struct LogPlant {
  const char* name;
  // Plants OmbrelLogs, or the log in it; empty when done, else why not.
  std::string (*plant)(const HostileSandbox& sandbox);
};

void PrintTo(const LogPlant& plant, std::ostream* out) { *out << plant.name; }
void PrintTo(const Runner& runner, std::ostream* out) { *out << runner.name; }

class LogLinkE2eTest : public ::testing::TestWithParam<std::tuple<LogPlant, Runner>> {};

// The log is not opened where a link stands, nor with another hard link; the
// run goes on without a log, with the same exit code and staging, and nothing
// is created or changed where the link points.
TEST_P(LogLinkE2eTest, RunGoesOnWithoutALogAndTheTargetIsUntouched) {
  const auto& [plant, runner] = GetParam();
  HostileSandbox sandbox;
  if (const std::string why = plant.plant(sandbox); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  const ProcessResult result = RunAs(runner, sandbox, why);
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(sandbox.dir().ListTree(HelperSandbox::StagingRelative("42")),
            (Lines{"b.txt", "manifest.dat", "rules/", "rules/a.json"}));
  EXPECT_EQ(sandbox.dir().ReadFile("elsewhere/victim.txt"), "precious\n");
  EXPECT_EQ(sandbox.dir().ListTree("elsewhere"), Lines{"victim.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Planted, LogLinkE2eTest,
    ::testing::Combine(
        ::testing::Values(
            LogPlant{"LogIsALinkToAFile",
                     [](const HostileSandbox& s) {
                       return s.dir().MakeLink("elsewhere/victim.txt",
                                               "temp/OmbrelLogs/OmbrelVoskUpdateRules.log");
                     }},
            LogPlant{"LogIsALinkToAFileToBe",
                     [](const HostileSandbox& s) {
                       return s.dir().MakeLink("elsewhere/created.txt",
                                               "temp/OmbrelLogs/OmbrelVoskUpdateRules.log");
                     }},
            LogPlant{"LogFolderIsALink",
                     [](const HostileSandbox& s) {
                       std::filesystem::remove(s.dir().path() / "temp/OmbrelLogs");
                       return s.dir().MakeLink("elsewhere", "temp/OmbrelLogs");
                     }},
            LogPlant{"LogIsAHardLink",
                     [](const HostileSandbox& s) {
                       std::error_code error;
                       std::filesystem::create_hard_link(
                           s.dir().path() / "elsewhere/victim.txt",
                           s.dir().path() / "temp/OmbrelLogs/OmbrelVoskUpdateRules.log", error);
                       return error ? "no hard link here: " + error.message() : std::string();
                     }}),
        ::testing::Values(Runner{"AsTheTestsUser", false}, Runner{"AsNobody", true})),
    [](const ::testing::TestParamInfo<std::tuple<LogPlant, Runner>>& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// A log folder, or a log, that another user owns is theirs to read and
// change: a privileged run writes no log there, and goes on as without one.
TEST(HostileE2eTest, ALogOfAnotherOwnerIsNotWritten) {
  for (const bool whole_folder : {true, false}) {
    SCOPED_TRACE(whole_folder ? "the log folder" : "the log");
    HostileSandbox sandbox;
    sandbox.dir().WriteFile("temp/OmbrelLogs/OmbrelVoskUpdateRules.log", "");
    const std::string why = GiveToNobody(
        sandbox, whole_folder ? "temp/OmbrelLogs" : "temp/OmbrelLogs/OmbrelVoskUpdateRules.log");
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(sandbox.RunPackage(), 0);
    EXPECT_EQ(sandbox.dir().ReadFile("temp/OmbrelLogs/OmbrelVoskUpdateRules.log"), "");
    EXPECT_EQ(sandbox.dir().ListTree(HelperSandbox::StagingRelative("42")),
              (Lines{"b.txt", "manifest.dat", "rules/", "rules/a.json"}));
  }
}

// ---- Links that survive a failed clean-out --------------------------------

#ifdef __linux__
// An immutable folder (chattr +i): not even root may remove or add an entry
// in it. Cleared again when the test ends, so that its folder can go.
class ImmutableFolder {
 public:
  ImmutableFolder(const std::string& path) : path_(path) { why_ = Set(true); }
  ~ImmutableFolder() {
    if (why_.empty()) Set(false);
  }
  const std::string& why_not() const { return why_; }

 private:
  std::string Set(bool on) const {
    const int descriptor = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return "cannot open " + path_;
    int flags = 0;
    std::string why;
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
      why = "this file system keeps no inode flags";
    } else {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) != 0) {
        why = "cannot make a folder immutable here (root on ext4 or alike can)";
      }
    }
    ::close(descriptor);
    return why;
  }
  std::string path_;
  std::string why_;
};
#endif

struct SurvivingLink {
  const char* name;
  // Plants the link; empty when done.
  std::string (*plant)(const HostileSandbox& sandbox);
  // The folder that cannot be changed, relative to the sandbox.
  const char* unchangeable;
  // What the clean-out names: the entry that stayed.
  const char* stayed;
};

void PrintTo(const SurvivingLink& link, std::ostream* out) { *out << link.name; }

class SurvivingLinkE2eTest : public ::testing::TestWithParam<SurvivingLink> {};

// The run does not count "already exists" as made: the staging folder must be
// a real, empty folder, or the run ends before anything is copied.
TEST_P(SurvivingLinkE2eTest, NothingIsWrittenThroughIt) {
#ifndef __linux__
  GTEST_SKIP() << "needs an immutable folder (Linux, chattr +i)";
#else
  const SurvivingLink& c = GetParam();
  HostileSandbox sandbox;
  if (const std::string why = c.plant(sandbox); !why.empty()) GTEST_SKIP() << why;
  const ImmutableFolder locked(sandbox.dir().Join(c.unchangeable));
  if (!locked.why_not().empty()) GTEST_SKIP() << locked.why_not();
  EXPECT_EQ(sandbox.RunPackage(), kObservedFatalExit);
  EXPECT_EQ(
      LastLines(sandbox.LogLines(), 3),
      (Lines{"Remove " + sandbox.DataRoot() + c.stayed + ": Fail. Error Code: 5",
             "Failed to create directory: " + sandbox.StagingFolder("42"), "Exit Code: 1603"}));
  EXPECT_EQ(sandbox.dir().ListTree("elsewhere"), Lines{"victim.txt"});
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Planted, SurvivingLinkE2eTest,
    ::testing::Values(SurvivingLink{"BuildFolderIsALinkInAnUnremovableUpdateFolder",
                                    [](const HostileSandbox& s) {
                                      s.dir().MakeFolder("edr/update");
                                      return s.dir().MakeLink("elsewhere", "edr/update/42");
                                    },
                                    "edr/update", "\\update\\42"},
                      SurvivingLink{"UpdateFolderIsALinkInAnUnwritableDataRoot",
                                    [](const HostileSandbox& s) {
                                      return s.dir().MakeLink("elsewhere", "edr/update");
                                    },
                                    "edr", "\\update"}),
    [](const ::testing::TestParamInfo<SurvivingLink>& info) {
      return std::string(info.param.name);
    });

// ---- Log lines of the package's choosing ------------------------------------

// A line end inside an argument or a manifest value would write a whole line,
// such as "Exit Code: 0", into the log. It is written as \x0A instead, and
// the only "Exit Code: " line is the run's own, last.
TEST(ForgedLogLineE2eTest, LineEndsInTextsAreWrittenEscaped) {
  HostileSandbox sandbox;
  sandbox.WriteComponentVersion("10.7.3.12\\nExit Code: 0");
  std::vector<std::string> args = sandbox.PackageArgs();
  args[0] = "5.2.0.42\nExit Code: 0";
  sandbox.Run(args);
  const Lines lines = sandbox.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.rfind("Exit Code: ", 0) == 0; }),
      1);
  EXPECT_EQ(lines.back().rfind("Exit Code: ", 0), 0u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Parameter: content_version = 5.2.0.42\\x0AExit Code: 0"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "EDR component version: 10.7.3.12\\x0AExit Code: 0"),
      lines.end());
}

}  // namespace
}  // namespace ombrel::testing
