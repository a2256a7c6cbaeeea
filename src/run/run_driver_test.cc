#include "run/run_driver.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/run_log.h"
#include "platform/win32.h"
#include "testing/environment.h"
#include "testing/in_process_run.h"
#include "testing/run_helper.h"
#include "testing/zip_builder.h"

namespace ombrel {
namespace {

using Lines = std::vector<std::string>;
using testing::HelperSandbox;

TEST(NormaliseArgumentTest, RemovesOneQuoteAtEachEnd) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\"a b\"", "a b"}, {"\"a", "a"},     {"a\"", "a"},       {"\"", ""},
      {"\"\"", ""},       {"", ""},         {"\"\"a\"", "\"a"},  // only one goes at each end
      {"a\"b", "a\"b"},   {"\"\"\"", "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormaliseArgument(c.in), c.out);
  }
}

// OMBREL_EXTRACT_THREADS is taken only as plain digits from 1 to 64; anything
// else leaves the number the machine gives.
TEST(ExtractThreadsTest, TakesAWholeNumberFromOneTo64) {
  unsigned machine;
  {
    const testing::ScopedVariable unset("OMBREL_EXTRACT_THREADS", nullptr);
    machine = ExtractThreads();
  }
  EXPECT_GE(machine, 1u);
  EXPECT_LE(machine, 8u);
  const struct {
    const char* value;
    unsigned threads;  // 0: the machine's number
  } cases[] = {
      {"1", 1},  {"8", 8},  {"64", 64}, {"0064", 64},                 // leading zeros are digits
      {"65", 0}, {"0", 0},  {"", 0},    {"99999999999999999999", 0},  // beyond 64 bits
      {" 4", 0}, {"+4", 0}, {"-4", 0},  {"4 ", 0},
      {"4x", 0}, {"Ù¤", 0},  // ARABIC-INDIC DIGIT FOUR
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const testing::ScopedVariable set("OMBREL_EXTRACT_THREADS", c.value);
    EXPECT_EQ(ExtractThreads(), c.threads == 0 ? machine : c.threads);
  }
}

TEST(ResolveDataRootTest, CutsAtTheLastBackslashWhenThePathHoldsData) {
  const struct {
    std::string data_path, root;
  } cases[] = {
      {"C:\\ProgramData\\Vendor\\EDR\\data", "C:\\ProgramData\\Vendor\\EDR"},
      {"C:\\ProgramFiles\\Vendor\\EDR", "C:\\ProgramFiles\\Vendor\\EDR"},  // no "data"
      {"C:\\Vendor\\EDR\\Data", "C:\\Vendor\\EDR\\Data"},                  // case matters
      {"C:\\Vendor\\metadata\\EDR", "C:\\Vendor\\metadata"},
      {"C:\\Vendor\\EDR\\data\\", "C:\\Vendor\\EDR\\data"},
      {"D:\\data", "D:"},
      {"data", "data"},
      {"/srv/edr\\data", "/srv/edr"},
      {"/srv/data/edr", "/srv/data/edr"},  // '/' is no cut point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_path);
    EXPECT_EQ(ResolveDataRoot(c.data_path), c.root);
  }
}

// A scripted self-protection layer that records what the driver asks of it,
// and how many log lines stood in the log at each call.
class FakeAccess : public AccessService {
 public:
  explicit FakeAccess(const HelperSandbox& sandbox) : sandbox_(sandbox) {}
  bool connects = true;
  bool grants = true;
  std::function<void()> on_grant;
  Lines calls;

  bool Connect() override {
    Record("connect");
    return connects;
  }
  bool RequestWriteAccess(const std::u16string& pattern) override {
    Record("request " + std::string(pattern.begin(), pattern.end()));
    if (grants && on_grant) on_grant();
    return grants;
  }
  void ReleaseWriteAccess() override { Record("release"); }
  void Disconnect() override { Record("disconnect"); }

 private:
  void Record(const std::string& call) {
    RunLog.flush();
    calls.push_back(call + " @" + std::to_string(sandbox_.LogLines().size()));
  }
  const HelperSandbox& sandbox_;
};

// Runs the driver in this process against a fake access service, with the
// working directory and the run log in the sandbox.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.WriteMatchingManifests(); }
  int Run(FakeAccess& access, const std::string& package = "missing.zip") {
    const std::string zip = testing::ArgumentPath(sandbox_.dir().Join(package));
    const std::string data_path = sandbox_.DataPath();
    return RunUpdate({"OmbrelVoskUpdateRules", "5.2.0.42", zip, data_path}, access);
  }
  Lines LastLogLines(size_t count) const { return testing::LastLines(sandbox_.LogLines(), count); }

  HelperSandbox sandbox_;
  testing::InProcessRun run_{sandbox_};
};

TEST_F(DriverTest, RefusedAccessIsReportedByTheAccessHandlerAlone) {
  FakeAccess access(sandbox_);
  access.grants = false;
  EXPECT_EQ(Run(access), kExitFatal);
  const std::string root = sandbox_.DataRoot();
  EXPECT_EQ(LastLogLines(3),
            (Lines{"Get Data Access to " + root,
                   "GetAccess Failed: Access Denied to " + root + "\\**", "Exit Code: 1603"}));
  // The connection is closed before the handler's line; no folder was touched.
  ASSERT_EQ(access.calls.size(), 3u);
  EXPECT_EQ(access.calls[2], "disconnect @" + std::to_string(sandbox_.LogLines().size() - 2));
  EXPECT_FALSE(sandbox_.dir().Exists("edr/update"));
}

TEST_F(DriverTest, NoConnectionIsReportedByTheAccessHandler) {
  FakeAccess access(sandbox_);
  access.connects = false;
  EXPECT_EQ(Run(access), kExitFatal);
  EXPECT_EQ(LastLogLines(3),
            (Lines{"Get Data Access to " + sandbox_.DataRoot(),
                   "GetAccess Failed: fail to get Nurv Access", "Exit Code: 1603"}));
  EXPECT_EQ(access.calls.size(), 1u);  // nothing to release, nothing to close
  EXPECT_FALSE(sandbox_.dir().Exists("edr/update"));
}

TEST_F(DriverTest, GrantIsGivenBackBeforeTheExceptionIsLogged) {
  FakeAccess access(sandbox_);
  // The manifest vanishes between the gate and the copy.
  access.on_grant = [this] {
    std::filesystem::remove(sandbox_.dir().path() / "work/manifest.dat");
  };
  EXPECT_EQ(Run(access), kExitFatal);
  const Lines lines = sandbox_.LogLines();
  ASSERT_GE(lines.size(), 3u);
  const size_t handler_line = lines.size() - 2;
  EXPECT_EQ(lines[handler_line].rfind("Exception Updating rules: copy_file", 0), 0u)
      << lines[handler_line];
  EXPECT_EQ(lines.back(), "Exit Code: 1603");
  const std::string pattern = sandbox_.DataRoot() + "\\**";
  EXPECT_EQ(access.calls, (Lines{"connect @" + std::to_string(handler_line - 2),
                                 "request " + pattern + " @" + std::to_string(handler_line - 2),
                                 "release @" + std::to_string(handler_line),
                                 "disconnect @" + std::to_string(handler_line)}));
}

TEST_F(DriverTest, AccessIsHeldWhileTheStagingFolderIsMadeAndGivenBackBeforeExitCode) {
  FakeAccess access(sandbox_);
  bool update_existed_at_grant = true;
  access.on_grant = [&] { update_existed_at_grant = sandbox_.dir().Exists("edr/update"); };
  EXPECT_EQ(Run(access), kExitFatal);  // the package is missing
  EXPECT_FALSE(update_existed_at_grant);
  const Lines lines = sandbox_.LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("Failed to open zip file: ", 0), 0u);
  const std::string at_exit = " @" + std::to_string(lines.size() - 1);
  ASSERT_EQ(access.calls.size(), 4u);
  EXPECT_EQ(access.calls[2], "release" + at_exit);
  EXPECT_EQ(access.calls[3], "disconnect" + at_exit);
}

// What another run's clean-out of the update folder does to this one while it
// extracts: the manifest.dat this run copied vanishes. The run must not
// report success.
std::string manifest_to_remove;
void RemoveManifestOnClose(platform::TestPoint point, const std::u16string& path) {
  if (point == platform::TestPoint::kFileClosed && path.size() >= 5 &&
      path.compare(path.size() - 5, 5, u"a.txt") == 0) {
    std::filesystem::remove(manifest_to_remove);
  }
}

TEST_F(DriverTest, ManifestRemovedDuringTheExtractionFailsTheRun) {
  ASSERT_TRUE(testing::ZipBuilder()
                  .File("a.txt", "a")
                  .File("b.txt", "b")
                  .Write(sandbox_.dir().Join("package.zip")));
  manifest_to_remove = sandbox_.dir().Join(HelperSandbox::StagingRelative("42") + "/manifest.dat");
  platform::SetTestHookForTesting(&RemoveManifestOnClose);
  FakeAccess access(sandbox_);
  const int exit_code = Run(access, "package.zip");
  platform::SetTestHookForTesting(nullptr);
  EXPECT_EQ(exit_code, kExitFatal);
  const std::string staging = sandbox_.StagingFolder("42");
  EXPECT_EQ(
      LastLogLines(3),
      (Lines{"Extracting b.txt to " + staging + "\\b.txt",
             "Exception Updating rules: Failed to extract manifest.dat: the file is gone after "
             "it was written (another run may have cleaned out the staging folder)",
             "Exit Code: 1603"}));
}

// Exit 0 means staged on stable storage: the files are flushed after the
// last of them is written and before the success line.
size_t lines_at_commit = 0;
const HelperSandbox* committing_sandbox = nullptr;
void CountLinesAtCommit(platform::TestPoint point, const std::u16string&) {
  if (point != platform::TestPoint::kCommitted) return;
  RunLog.flush();
  lines_at_commit = committing_sandbox->LogLines().size();
}

TEST_F(DriverTest, TheStagingFolderIsFlushedBeforeTheSuccessLine) {
  ASSERT_TRUE(testing::ZipBuilder()
                  .File("a.txt", "a")
                  .File("b.txt", "b")
                  .Write(sandbox_.dir().Join("package.zip")));
  committing_sandbox = &sandbox_;
  lines_at_commit = 0;
  platform::SetTestHookForTesting(&CountLinesAtCommit);
  FakeAccess access(sandbox_);
  const int exit_code = Run(access, "package.zip");
  platform::SetTestHookForTesting(nullptr);
  EXPECT_EQ(exit_code, kExitSuccess);
  const Lines lines = sandbox_.LogLines();
  ASSERT_GE(lines_at_commit, 1u);
  ASSERT_LT(lines_at_commit, lines.size());
  EXPECT_EQ(lines[lines_at_commit - 1],
            "Extracting b.txt to " + sandbox_.StagingFolder("42") + "\\b.txt");
  EXPECT_EQ(lines[lines_at_commit], "Extracting finished Successfully");
}

}  // namespace
}  // namespace ombrel
