#include "run/run_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <signal.h>
#endif

#include "base/work_pool.h"
#include "log/run_log.h"
#include "platform/interrupt.h"
#include "platform/win32.h"
#include "testing/environment.h"
#include "testing/failing_allocation.h"
#include "testing/files.h"
#include "testing/generated_bytes.h"
#include "testing/held_run_lock.h"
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
  int Run(FakeAccess& access, const std::string& package = "missing.zip",
          std::chrono::milliseconds lock_patience = kRunLockPatience) {
    const std::string zip = testing::ArgumentPath(sandbox_.dir().Join(package));
    const std::string data_path = sandbox_.DataPath();
    return RunUpdate({"OmbrelVoskUpdateRules", "5.2.0.42", zip, data_path}, access, lock_patience);
  }
  Lines LastLogLines(size_t count) const { return testing::LastLines(sandbox_.LogLines(), count); }
  void ExpectEveryAllocationFailureEndsWithItsLine(const char* threads, bool any_thread,
                                                   int unlimited_exit,
                                                   const std::function<void()>& before_each = {});
  // Runs package.zip on `threads` with `hook` set: it must stage its
  // `package_files` files of rules/ and leave no earlier build 41.
  void ExpectStagedOverTheEarlierBuild(const char* threads, platform::TestHook hook,
                                       size_t package_files) {
    const testing::ScopedVariable set("OMBREL_EXTRACT_THREADS", threads);
    platform::SetTestHookForTesting(hook);
    FakeAccess access(sandbox_);
    const int exit_code = Run(access, "package.zip");
    platform::SetTestHookForTesting(nullptr);
    EXPECT_EQ(exit_code, kExitSuccess) << LastLogLines(2)[0];
    EXPECT_FALSE(sandbox_.dir().Exists("edr/update/41"));
    EXPECT_EQ(sandbox_.StagedFiles().size(), package_files + 2);  // and rules/, manifest.dat
  }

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

// The standard library's own failures inside the protected section (memory
// that runs out while the archive is indexed, a bad cast) are logged with
// the texts the log gives them on every build, not with the wording of the
// library the helper happens to be built with ("std::bad_alloc").
TEST_F(DriverTest, TheStandardLibrarysOwnFailuresAreLoggedWithTheirTexts) {
  const struct {
    const char* text;
    std::function<void()> raise;
  } cases[] = {
      {"bad allocation", [] { throw std::bad_alloc(); }},
      {"bad array new length", [] { throw std::bad_array_new_length(); }},
      {"bad cast", [] { throw std::bad_cast(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeAccess access(sandbox_);
    access.on_grant = c.raise;
    EXPECT_EQ(Run(access), kExitFatal);
    EXPECT_EQ(LastLogLines(2),
              (Lines{std::string("Exception Updating rules: ") + c.text, "Exit Code: 1603"}));
  }
}

// Runs the package once as it is, then again with each allocation of the
// run failing in turn (only this thread's, or any thread's), until a run
// meets none: each returns, the log's last line is its exit code, and a run
// that says 0 staged what the first run staged. `before_each` makes what
// each run removes.
void DriverTest::ExpectEveryAllocationFailureEndsWithItsLine(
    const char* threads, bool any_thread, int unlimited_exit,
    const std::function<void()>& before_each) {
  const testing::ScopedVariable set("OMBREL_EXTRACT_THREADS", threads);
  LocalAccessService access;
  const std::vector<std::string> arguments = {"OmbrelVoskUpdateRules", "5.2.0.42",
                                              testing::ArgumentPath(sandbox_.PackagePath()),
                                              sandbox_.DataPath()};
  const auto run = [&] { return RunUpdate(arguments, access, kRunLockPatience); };
  if (before_each) before_each();
  ASSERT_EQ(run(), unlimited_exit);
  const auto staged = sandbox_.StagedFiles();
  for (unsigned nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    CloseRunLog();
    std::filesystem::remove(std::filesystem::u8path(sandbox_.LogPath()));
    OpenRunLog(testing::Utf16(sandbox_.LogPath()));
    if (before_each) before_each();
    int exit_code = -1;
    bool failed = false;
    if (any_thread) {
      testing::FailAllocationOnAnyThread(nth);
    } else {
      testing::FailAllocationOnThisThread(nth);
    }
    try {
      exit_code = run();
    } catch (const std::exception& error) {
      failed = true;
      ADD_FAILURE() << "the run ended with " << error.what();
    }
    failed = (any_thread ? testing::FailAllocationOnAnyThread(0)
                         : testing::AllocationFailedOnThisThread()) ||
             failed;
    testing::FailAllocationOnThisThread(0);
    const Lines lines = sandbox_.LogLines();
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "Exit Code: " + std::to_string(exit_code));
    EXPECT_TRUE(exit_code == unlimited_exit || exit_code == kExitFatal) << exit_code;
    if (exit_code == kExitSuccess) {
      EXPECT_EQ(sandbox_.StagedFiles(), staged);
    }
    if (!failed || HasFailure()) break;  // every allocation met, or one that shows a fault
  }
}

// Memory that runs out at any one allocation of a run on one thread (every
// allocation this thread's) ends the run with its line; a package that
// fails anyway fails all the same.
TEST_F(DriverTest, MemoryRunningOutAtAnyAllocationEndsTheRunWithItsLine) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "an entry's data damaged" : "a whole package");
    ASSERT_TRUE(testing::ZipBuilder()
                    .Folder("rules/")
                    .File("rules/a.json", "{\"rule\": 1}")
                    .File("rules/big.json", testing::RuleText(300 * 1024, 7))
                    .File("rules/stored.json", "[\"stored\"]", {testing::ZipMethod::kStored})
                    .Write(sandbox_.PackagePath()));
    if (damaged) {
      std::string bytes = testing::ReadWholeFile(sandbox_.PackagePath());
      const size_t at = bytes.find("[\"stored\"]");
      ASSERT_NE(at, std::string::npos);
      bytes[at + 2] = 'S';  // no longer the CRC-32 the records hold
      testing::WriteBytes(sandbox_.PackagePath(), bytes);
    }
    ExpectEveryAllocationFailureEndsWithItsLine("1", false, damaged ? kExitFatal : kExitSuccess);
  }
}

// The same with eight threads and an earlier build to remove: the
// allocation that fails may be any thread's (a worker's, the clean-out's,
// the committing thread's).
TEST_F(DriverTest, MemoryRunningOutOnAnyThreadEndsTheRunWithItsLine) {
  ASSERT_TRUE(testing::ZipBuilder()
                  .Folder("rules/")
                  .File("rules/a.json", "{\"rule\": 1}")
                  .File("rules/big.json", testing::RuleText(600 * 1024, 7))
                  .File("rules/b.json", testing::RuleText(2000, 8))
                  .File("rules/stored.json", "[\"stored\"]", {testing::ZipMethod::kStored})
                  .Write(sandbox_.PackagePath()));
  ExpectEveryAllocationFailureEndsWithItsLine("8", true, kExitSuccess, [this] {
    sandbox_.dir().WriteFile("edr/update/41/old/file.json", "old");
  });
}

// A file that another process puts where the copy of manifest.dat goes,
// just before the copy is made.
std::string manifest_to_plant;
void PlantManifestBeforeTheCopy(platform::TestPoint point, const std::u16string& name) {
  if (point == platform::TestPoint::kBeforeCreate && name == u"manifest.dat") {
    testing::WriteBytes(manifest_to_plant, "planted");
  }
}

TEST_F(DriverTest, GrantIsGivenBackBeforeTheExceptionIsLogged) {
  FakeAccess access(sandbox_);
  // The copy of manifest.dat fails: a file stands where it goes.
  manifest_to_plant = sandbox_.dir().Join(HelperSandbox::StagingRelative("42") + "/manifest.dat");
  platform::SetTestHookForTesting(&PlantManifestBeforeTheCopy);
  const int exit_code = Run(access);
  platform::SetTestHookForTesting(nullptr);
  EXPECT_EQ(exit_code, kExitFatal);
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

// The manifest.dat that is staged is the one that passed the version gate:
// whoever may write the working folder and changes what stands at its name
// once the gate has read it (here to a list that names no version of this
// component) does not have that staged. Rewritten in place, as Windows lets
// a file be that the run holds open.
TEST_F(DriverTest, TheManifestStagedIsTheOneThatPassedTheGate) {
  ASSERT_TRUE(testing::ZipBuilder().File("a.txt", "a").Write(sandbox_.dir().Join("package.zip")));
  const std::string passed = sandbox_.dir().ReadFile("work/manifest.dat");
  FakeAccess access(sandbox_);
  access.on_grant = [this] {
    sandbox_.dir().WriteFile("work/manifest.dat", "{\"SupportedClientVersions\": [\"1.0.0.0\"]}");
  };
  EXPECT_EQ(Run(access, "package.zip"), kExitSuccess);
  EXPECT_NE(sandbox_.dir().ReadFile("work/manifest.dat"), passed);
  EXPECT_EQ(sandbox_.dir().ReadFile(HelperSandbox::StagingRelative("42") + "/manifest.dat"),
            passed);
}

#ifndef _WIN32
// A tmpfs of `options` mounted on a fresh folder `at` of the sandbox (its
// data root unless said otherwise), for as long as the object lives;
// mounted() is false where mount needs root.
class SmallVolume {
 public:
  SmallVolume(const HelperSandbox& sandbox, const char* options, const std::string& at = "edr")
      : sandbox_(sandbox), path_(sandbox.dir().Join(at)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    mounted_ = testing::RunProcess("mount", {"-t", "tmpfs", "-o", options, "tmpfs", path_},
                                   sandbox_.WorkFolder(), sandbox_.TempFolder()) == 0;
  }
  ~SmallVolume() {
    if (mounted_)
      testing::RunProcess("umount", {path_}, sandbox_.WorkFolder(), sandbox_.TempFolder());
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  bool mounted() const { return mounted_; }

 private:
  const HelperSandbox& sandbox_;
  const std::string path_;
  bool mounted_ = false;
};

// A volume with room for the package only once the earlier build is gone:
// the eight-thread run must not write the package beside it. The clean-out
// is held back (the hook, as it lists the update folder) so that, were it
// started beside the writing, the writing would find the volume full.
void HoldBackTheCleanOut(platform::TestPoint point, const std::u16string& path) {
  if (point == platform::TestPoint::kFolderListed && path.size() >= 7 &&
      path.compare(path.size() - 7, 7, u"\\update") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

TEST_F(DriverTest, AnEarlierBuildOnAFullVolumeIsRemovedBeforeThePackageIsWritten) {
  // Inodes or bytes: either runs out when both builds stand at once.
  const struct {
    const char* why;
    const char* options;
    int old_files;
    int new_files;
    size_t file_size;
  } cases[] = {
      {"bytes", "size=1m", 8, 8, 96 * 1024},
      {"inodes", "size=128m,nr_inodes=160", 90, 90, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string data_root = sandbox_.dir().Join("edr");
    const SmallVolume volume(sandbox_, c.options);
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (mount needs root)";
    testing::ZipBuilder package;
    for (int i = 0; i < c.new_files; ++i) {
      package.File("rules/r" + std::to_string(i) + ".bin",
                   testing::NoisyBytes(c.file_size, static_cast<uint32_t>(i)),
                   {testing::ZipMethod::kStored});
    }
    ASSERT_TRUE(package.Write(sandbox_.dir().Join("package.zip")));
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string(threads) + " threads");
      sandbox_.WriteMatchingManifests();
      std::filesystem::remove_all(data_root + "/update");
      for (int i = 0; i < c.old_files; ++i) {
        sandbox_.dir().WriteFile(
            "edr/update/41/r" + std::to_string(i) + ".bin",
            testing::NoisyBytes(c.file_size, 1000u + static_cast<uint32_t>(i)));
      }
      ExpectStagedOverTheEarlierBuild(threads, &HoldBackTheCleanOut, c.new_files);
    }
  }
}

// Exit 0 means the tree the run leaves is on stable storage, the earlier
// builds' removal included, on any number of threads: with the clean-out
// beside the writing (held back here), the flush comes after it, as it
// does on one thread. Else a power cut after exit 0 could bring back part
// of an earlier build.
std::string earlier_build;
bool earlier_build_stood_at_commit = false;
void HoldBackTheCleanOutAndLookAtTheCommit(platform::TestPoint point, const std::u16string& path) {
  HoldBackTheCleanOut(point, path);
  if (point == platform::TestPoint::kCommitted) {
    earlier_build_stood_at_commit = std::filesystem::exists(earlier_build);
  }
}

TEST_F(DriverTest, TheEarlierBuildsAreGoneWhenTheStagingFolderIsFlushed) {
  ASSERT_TRUE(testing::ZipBuilder()
                  .File("a.txt", "a")
                  .File("b.txt", "b")
                  .Write(sandbox_.dir().Join("package.zip")));
  earlier_build = sandbox_.dir().Join("edr/update/41");
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    sandbox_.dir().WriteFile("edr/update/41/old.txt", "old");
    earlier_build_stood_at_commit = true;
    const testing::ScopedVariable set("OMBREL_EXTRACT_THREADS", threads);
    platform::SetTestHookForTesting(&HoldBackTheCleanOutAndLookAtTheCommit);
    FakeAccess access(sandbox_);
    const int exit_code = Run(access, "package.zip");
    platform::SetTestHookForTesting(nullptr);
    EXPECT_EQ(exit_code, kExitSuccess);
    EXPECT_FALSE(earlier_build_stood_at_commit);
  }
}

// Another program fills the volume while the earlier build is still being
// removed: a run on one thread has removed it before it writes, and finds
// room in what it freed. Eight threads must end the same: once the writing
// has met the full volume, the run waits for the clean-out before it goes
// on alone, as a one-thread run would have. The hook fills the volume as the
// clean-out lists the update folder, then holds the clean-out back; the
// package's files are made only once the volume is full.
std::string volume_to_fill;
std::atomic<bool> volume_filled{false};
void FillTheVolumeDuringTheCleanOut(platform::TestPoint point, const std::u16string& path) {
  const auto ends_with = [&path](const std::u16string& end) {
    return path.size() >= end.size() &&
           path.compare(path.size() - end.size(), end.size(), end) == 0;
  };
  if (point == platform::TestPoint::kBeforeCreate && ends_with(u".bin")) {
    while (!volume_filled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return;
  }
  if (point != platform::TestPoint::kFolderListed || !ends_with(u"\\update")) return;
  std::FILE* filler = std::fopen((volume_to_fill + "/filler").c_str(), "wb");
  if (filler != nullptr) {
    const std::string block(1 << 20, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
  volume_filled.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

TEST_F(DriverTest, AVolumeFilledFromElsewhereDuringTheCleanOutStagesWithEightThreadsAsWithOne) {
  testing::ZipBuilder package;
  for (int i = 0; i < 8; ++i) {
    package.File("rules/r" + std::to_string(i) + ".bin",
                 testing::NoisyBytes(256 * 1024, static_cast<uint32_t>(i)),
                 {testing::ZipMethod::kStored});
  }
  ASSERT_TRUE(package.Write(sandbox_.dir().Join("package.zip")));
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    // Room for the package beside the earlier build, as the run sees it
    // when it starts the clean-out.
    const SmallVolume volume(sandbox_, "size=128m");
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (mount needs root)";
    sandbox_.WriteMatchingManifests();
    for (int i = 0; i < 8; ++i) {
      sandbox_.dir().WriteFile("edr/update/41/r" + std::to_string(i) + ".bin",
                               std::string(1 << 20, static_cast<char>('a' + i)));
    }
    volume_to_fill = sandbox_.dir().Join("edr");
    volume_filled.store(false);
    ExpectStagedOverTheEarlierBuild(threads, &FillTheVolumeDuringTheCleanOut, 8);
  }
}

// A volume mounted in an earlier build (a folder that an administrator
// mounted there and forgot) is another file system: the clean-out leaves
// it, and what it holds, as Windows leaves a volume mounted in a folder,
// and names it as a leftover, the code rmdir gives for a mount point.
TEST_F(DriverTest, AVolumeMountedInAnEarlierBuildIsLeftWhole) {
  ASSERT_TRUE(testing::ZipBuilder().File("a.txt", "a").Write(sandbox_.dir().Join("package.zip")));
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    std::filesystem::remove_all(sandbox_.dir().path() / "edr/update");
    sandbox_.dir().WriteFile("edr/update/41/old.txt", "old");
    const SmallVolume volume(sandbox_, "size=1m", "edr/update/41/mnt");
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (mount needs root)";
    sandbox_.dir().WriteFile("edr/update/41/mnt/keep.txt", "not the helper's");
    const testing::ScopedVariable set("OMBREL_EXTRACT_THREADS", threads);
    FakeAccess access(sandbox_);
    EXPECT_EQ(Run(access, "package.zip"), kExitSuccess);
    EXPECT_EQ(sandbox_.dir().ReadFile("edr/update/41/mnt/keep.txt"), "not the helper's");
    EXPECT_FALSE(sandbox_.dir().Exists("edr/update/41/old.txt"));
    EXPECT_EQ(LastLogLines(3),
              (Lines{"Remove " + sandbox_.DataRoot() + "\\update\\41\\mnt: Fail. Error Code: 32",
                     "Extracting finished Successfully", "Exit Code: 0"}));
  }
}
#endif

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

// ---- One run at a time per data root ------------------------------------------

// Another run holds the data root's lock for longer than this one waits: the
// run says so and ends without touching the update folder, the lock's wait
// inside the access grant.
TEST_F(DriverTest, AnotherRunStagingInTheDataRootEndsTheRunAfterTheWait) {
  sandbox_.dir().WriteFile("edr/update/41/rules.json", "the other run's");
  const testing::HeldRunLock other(sandbox_.DataRoot());
  ASSERT_TRUE(other.taken());
  FakeAccess access(sandbox_);
  EXPECT_EQ(Run(access, "missing.zip", std::chrono::milliseconds(100)), kExitFatal);
  const std::string root = sandbox_.DataRoot();
  EXPECT_EQ(LastLogLines(4),
            (Lines{"Get Data Access to " + root, "Waiting for another run staging in " + root,
                   "Another run is staging in " + root, "Exit Code: 1603"}));
  EXPECT_EQ(sandbox_.dir().ListTree("edr/update"), (Lines{"41/", "41/rules.json"}));
  ASSERT_EQ(access.calls.size(), 4u);
  EXPECT_EQ(access.calls[2], "release @" + std::to_string(sandbox_.LogLines().size() - 1));
}

// A data root that cannot be opened has no lock to take: the run does not
// stage without one.
TEST_F(DriverTest, ADataRootThatCannotBeLockedEndsTheRun) {
  FakeAccess access(sandbox_);
  // Gone between the version gate and the lock.
  access.on_grant = [this] { std::filesystem::remove_all(sandbox_.dir().path() / "edr"); };
  EXPECT_EQ(Run(access), kExitFatal);
  const std::string root = sandbox_.DataRoot();
  EXPECT_EQ(LastLogLines(3),
            (Lines{"Get Data Access to " + root, "Failed to lock " + root + ": Fail. Error Code: 2",
                   "Exit Code: 1603"}));
  EXPECT_FALSE(sandbox_.dir().Exists("edr"));
}

// ---- Requests to end the run ------------------------------------------------------

#ifdef _WIN32
// The console's events, as the handler notes them (raising them would reach
// every process of the console: the tests' runner too).
struct Request {
  int code;
  const char* name;
};
constexpr Request kRequests[] = {
    {CTRL_C_EVENT, "CTRL_C_EVENT"},
    {CTRL_BREAK_EVENT, "CTRL_BREAK_EVENT"},
    {CTRL_CLOSE_EVENT, "CTRL_CLOSE_EVENT"},
};
void SendRequest(const Request& request) { platform::internal::NoteInterrupt(request.code); }
#else
// Real signals, raised in this process and met by the helper's handlers.
struct Request {
  int code;
  const char* name;
};
constexpr Request kRequests[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
void SendRequest(const Request& request) { ::raise(request.code); }
#endif

// The helper's handlers in this process for the length of one test (on
// POSIX: Windows' console handler would outlive it); the request noted is
// forgotten afterwards.
class InterruptHandlers {
 public:
  InterruptHandlers() {
#ifndef _WIN32
    for (size_t i = 0; i < std::size(kRequests); ++i) {
      ::sigaction(kRequests[i].code, nullptr, &saved_[i]);
    }
    platform::InstallInterruptHandlers();
#endif
  }
  ~InterruptHandlers() {
#ifndef _WIN32
    for (size_t i = 0; i < std::size(kRequests); ++i) {
      ::sigaction(kRequests[i].code, &saved_[i], nullptr);
    }
#endif
    platform::ClearInterruptForTesting();
  }

 private:
#ifndef _WIN32
  struct sigaction saved_[std::size(kRequests)];
#endif
};

// Sent once, when a file whose path ends with close_to_interrupt is closed
// (on whichever thread closes it).
std::atomic<const Request*> request_at_close{nullptr};
std::u16string close_to_interrupt;
void InterruptAtClose(platform::TestPoint point, const std::u16string& path) {
  if (point != platform::TestPoint::kFileClosed || path.size() < close_to_interrupt.size() ||
      path.compare(path.size() - close_to_interrupt.size(), std::u16string::npos,
                   close_to_interrupt) != 0) {
    return;
  }
  if (const Request* request = request_at_close.exchange(nullptr)) SendRequest(*request);
}

// Each request, at points of a run: before the lock and the clean-out, and
// while the files are written. The run ends with "interrupted by" and the
// request's name, and 1603; before the clean-out, the update folder is as
// the run found it.
TEST_F(DriverTest, ARequestToEndTheRunEndsItWithItsName) {
  ASSERT_TRUE(testing::ZipBuilder()
                  .Folder("rules/")
                  .File("rules/a.json", "{}")
                  .File("rules/b.json", "{}")
                  .File("c.txt", "c")
                  .Write(sandbox_.dir().Join("package.zip")));
  enum class Point { kAtTheGrant, kAfterTheFirstFile, kAfterAMiddleFile };
  for (const Request& request : kRequests) {
    for (const Point point :
         {Point::kAtTheGrant, Point::kAfterTheFirstFile, Point::kAfterAMiddleFile}) {
      SCOPED_TRACE(std::string(request.name) + " at point " +
                   std::to_string(static_cast<int>(point)));
      const InterruptHandlers handlers;
      std::filesystem::remove_all(sandbox_.dir().path() / "edr/update");
      sandbox_.dir().WriteFile("edr/update/41/rules.json", "an older build");
      FakeAccess access(sandbox_);
      if (point == Point::kAtTheGrant) access.on_grant = [&request] { SendRequest(request); };
      close_to_interrupt = point == Point::kAfterTheFirstFile ? u"a.json" : u"b.json";
      request_at_close = point == Point::kAtTheGrant ? nullptr : &request;
      platform::SetTestHookForTesting(&InterruptAtClose);
      const int exit_code = Run(access, "package.zip");
      platform::SetTestHookForTesting(nullptr);
      EXPECT_EQ(exit_code, kExitFatal);
      const Lines lines = LastLogLines(3);
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[1], std::string("Exception Updating rules: interrupted by ") + request.name);
      EXPECT_EQ(lines[2], "Exit Code: 1603");
      if (point == Point::kAtTheGrant) {
        EXPECT_EQ(lines[0], "Get Data Access to " + sandbox_.DataRoot());
        EXPECT_EQ(sandbox_.dir().ListTree("edr/update"), (Lines{"41/", "41/rules.json"}));
      }
      const Lines all = sandbox_.LogLines();
      EXPECT_EQ(std::count(all.begin(), all.end(), "Extracting finished Successfully"), 0);
      // The run stops at once: what it committed (its lines) stays, what it
      // wrote ahead goes, and the entries after the one written when the
      // request came are not reached.
      if (point != Point::kAtTheGrant) {
        Lines run;  // this run's lines: the log holds the earlier cases' too
        for (const std::string& line : all) {
          if (line.rfind(kRunHeaderStart, 0) == 0) run.clear();
          run.push_back(line);
        }
        Lines staged;
        for (const std::string name : {"rules\\a.json", "rules\\b.json", "c.txt"}) {
          if (std::count(run.begin(), run.end(),
                         "Extracting " + name + " to " + sandbox_.StagingFolder("42") + "\\" +
                             name) != 0) {
            staged.push_back(name);
          }
        }
        EXPECT_EQ(std::count(staged.begin(), staged.end(), "c.txt"), 0);
        Lines expected = {"manifest.dat", "rules/"};
        for (std::string name : staged) {
          std::replace(name.begin(), name.end(), '\\', '/');
          expected.push_back(name);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sandbox_.dir().ListTree(HelperSandbox::StagingRelative("42")), expected);
      }
    }
  }
}

// A request that comes while a large entry is written ends the write at
// once: its partial file goes, and nothing after it is written.
void InterruptAtCreate(platform::TestPoint point, const std::u16string& name) {
  if (point == platform::TestPoint::kBeforeCreate && name == u"big.bin") {
    SendRequest(kRequests[0]);
  }
}

TEST_F(DriverTest, ARequestInsideALargeEntryStopsItsWriteAtOnce) {
  ASSERT_TRUE(testing::ZipBuilder()
                  .File("a.txt", "a")
                  .File("big.bin", std::string(64 * 1024 * 1024, 'b'))
                  .File("c.txt", "c")
                  .Write(sandbox_.dir().Join("package.zip")));
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    const testing::ScopedVariable set("OMBREL_EXTRACT_THREADS", threads);
    const InterruptHandlers handlers;
    platform::SetTestHookForTesting(&InterruptAtCreate);
    FakeAccess access(sandbox_);
    const int exit_code = Run(access, "package.zip");
    platform::SetTestHookForTesting(nullptr);
    EXPECT_EQ(exit_code, kExitFatal);
    // The request comes when big.bin's file is made, on whichever thread:
    // the commit meets it at the next entry it takes, so that what it
    // committed (a.txt, if it got so far) stays and nothing after big.bin's
    // line is reached; big.bin's partial file is gone.
    const Lines lines = LastLogLines(3);
    ASSERT_EQ(lines.size(), 3u);
    const bool got_to_a = lines[0].rfind("Extracting a.txt to ", 0) == 0 ||
                          lines[0].rfind("Extracting big.bin to ", 0) == 0;
    EXPECT_TRUE(got_to_a || lines[0].rfind("Expanding ", 0) == 0) << lines[0];
    EXPECT_EQ(lines[1],
              std::string("Exception Updating rules: interrupted by ") + kRequests[0].name);
    EXPECT_EQ(lines[2], "Exit Code: 1603");
    EXPECT_EQ(sandbox_.dir().ListTree(HelperSandbox::StagingRelative("42")),
              got_to_a ? (Lines{"a.txt", "manifest.dat"}) : (Lines{"manifest.dat"}));
  }
}

// ---- Threads the system cannot start ------------------------------------------------

// How a run ended: its exit code, its lines after the header, and what it
// staged.
struct RunOutcome {
  int exit_code = -1;
  Lines lines;
  std::map<std::string, std::string> staged;
};

// The pool runs on the threads it could start (the first, a middle or the
// last one failing), and the run ends exactly as a run on one thread: the
// same exit code, log and staged files, for a package that stages and for
// one that fails halfway. The update folder holds an older build, so that
// the clean-out runs on the pool too.
TEST_F(DriverTest, ThreadsThatCannotStartChangeNothing) {
  testing::ZipBuilder whole;
  testing::RawZipBuilder damaged;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "set" + std::to_string(i % 4) + "/r" + std::to_string(i) + ".json";
    const std::string content = testing::RuleText(3000 + 97 * i, i);
    whole.File(name, content);
    testing::RawEntry& entry = damaged.AddDeflated(name, content);
    if (i == 20) entry.crc ^= 1;  // a CRC mismatch halfway through the package
  }
  // Large enough to be written in parts on several workers.
  whole.File("big.bin", testing::NoisyBytes(9 << 20, 3), {testing::ZipMethod::kStored});
  const struct {
    const char* name;
    std::function<bool(const std::string&)> write;
    int exit_code;
  } packages[] = {
      {"whole", [&](const std::string& path) { return whole.Write(path); }, kExitSuccess},
      {"damaged", [&](const std::string& path) { return damaged.Write(path); }, kExitFatal},
  };
  const auto run = [this](const char* threads, unsigned failing) {
    std::filesystem::remove_all(sandbox_.dir().path() / "edr/update");
    for (int i = 0; i < 120; ++i) {
      sandbox_.dir().WriteFile(
          "edr/update/41/set" + std::to_string(i % 4) + "/r" + std::to_string(i), "older");
    }
    const testing::ScopedVariable set("OMBREL_EXTRACT_THREADS", threads);
    base::WorkPool::FailWorkerStartForTesting(failing);
    const size_t before = sandbox_.LogLines().size();
    FakeAccess access(sandbox_);
    RunOutcome outcome;
    outcome.exit_code = Run(access, "package.zip");
    const Lines lines = sandbox_.LogLines();
    outcome.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(before) + 1, lines.end());
    outcome.staged = sandbox_.StagedFiles();
    return outcome;
  };
  for (const auto& package : packages) {
    SCOPED_TRACE(package.name);
    ASSERT_TRUE(package.write(sandbox_.dir().Join("package.zip")));
    const RunOutcome one = run("1", 0);
    EXPECT_EQ(one.exit_code, package.exit_code);
    for (const unsigned failing : {1u, 4u, 8u}) {
      SCOPED_TRACE(failing);
      const RunOutcome some = run("8", failing);
      EXPECT_EQ(some.exit_code, one.exit_code);
      EXPECT_EQ(some.lines, one.lines);
      EXPECT_TRUE(some.staged == one.staged) << "the staged files differ";
    }
  }
}

}  // namespace
}  // namespace ombrel
