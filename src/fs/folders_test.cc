#include "fs/folders.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/work_pool.h"
#include "platform/win32.h"
#include "testing/run_helper.h"
#include "testing/temp_dir.h"
#include "testing/undeletable.h"
#include "text/text.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ombrel {
namespace {

using Lines = std::vector<std::string>;
using testing::TempDir;

Lines Described(const std::vector<Failure>& failures) {
  Lines lines;
  for (const Failure& failure : failures) lines.push_back(failure.Describe());
  return lines;
}

// CreateFolders against the real disk: the chain update, 42 below the
// folder S, held as a run holds its data root.
class CreateFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.MakeFolder("S"); }
  std::string Spelled(const std::string& relative) const {
    return testing::ArgumentPath(dir_.Join(relative));
  }

  // Makes S\update\42 with the pool's threads (0: none); the failure, if any.
  // With `later`, the rest of the update folder is left to it.
  std::optional<Failure> Make(unsigned threads = 0, PendingCleanOut* later = nullptr) {
    platform::Folder base;
    EXPECT_TRUE(base.Open(testing::Utf16(Spelled("S"))));
    base::WorkPool pool(threads);
    leftovers_.clear();
    platform::Folder made;
    std::optional<Failure> failure = CreateFolders(
        base, testing::Utf16(Spelled("S")), {u"update", u"42"}, &pool, made, leftovers_, later);
    EXPECT_EQ(made.IsOpen(), !failure);
    return failure;
  }

  Lines LeftoverLines() const {
    Lines lines;
    for (const Failure& leftover : leftovers_) lines.push_back(leftover.Describe());
    return lines;
  }

  TempDir dir_;
  std::vector<Failure> leftovers_;
};

TEST_F(CreateFoldersTest, ChainReplacesWhatStoodThere) {
  for (const unsigned threads : {0u, 8u}) {
    SCOPED_TRACE(threads);
    dir_.WriteFile("S/update/41/rules/a.json", "old build");
    dir_.WriteFile("S/update/notes.txt", "old");
    dir_.WriteFile("S/update/42/manifest.dat", "old");
    EXPECT_EQ(Make(threads), std::nullopt);
    EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/"}));
    EXPECT_EQ(LeftoverLines(), Lines{});
  }
}

TEST_F(CreateFoldersTest, WhatStandsAtThePathIsReplacedByAnEmptyFolder) {
  dir_.WriteFile("S/update", "a file");
  EXPECT_EQ(Make(), std::nullopt);
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/"}));
  dir_.WriteFile("S/update/42/x", "a file in the build folder");
  std::filesystem::remove_all(dir_.path() / "S/update/42");
  dir_.WriteFile("S/update/42", "a file where the build folder goes");
  EXPECT_EQ(Make(), std::nullopt);
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/"}));
}

// A link standing where a folder is to be made is removed itself: what it
// points to keeps its contents, and the folder made is a real one.
TEST_F(CreateFoldersTest, ALinkAtThePathIsReplacedNotFollowed) {
  for (const char* link : {"S/update", "S/update/42"}) {
    SCOPED_TRACE(link);
    dir_.WriteFile("outside/keep.txt", "keep");
    dir_.MakeFolder("S/update");
    std::filesystem::remove(dir_.path() / link);
    if (const std::string why = dir_.MakeLink("outside", link); !why.empty()) {
      GTEST_SKIP() << why;
    }
    EXPECT_EQ(Make(), std::nullopt);
    EXPECT_EQ(dir_.ListTree("outside"), Lines{"keep.txt"});
    EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/"}));
  }
}

// What cannot be removed outside the build folder is a leftover: the run goes
// on with a fresh build folder. Inside it, it is the failure.
TEST_F(CreateFoldersTest, LeftoversOutsideTheBuildFolderDoNotStopTheChain) {
  dir_.WriteFile("S/update/41/stuck.txt", "x");
  dir_.WriteFile("S/update/41/gone.txt", "x");
  testing::Undeletable stuck(dir_.Join("S/update/41/stuck.txt"));
  if (!stuck.why_not().empty()) GTEST_SKIP() << stuck.why_not();
  EXPECT_EQ(Make(8), std::nullopt);
  EXPECT_EQ(dir_.ListTree("S"),
            (Lines{"update/", "update/41/", "update/41/stuck.txt", "update/42/"}));
  EXPECT_EQ(LeftoverLines().size(), 1u);
  EXPECT_EQ(leftovers_[0].action, kRemoveAction);
  EXPECT_EQ(WideToUtf8(leftovers_[0].path), Spelled("S") + "\\update\\41\\stuck.txt");
}

TEST_F(CreateFoldersTest, WhatCannotBeRemovedInTheBuildFolderFailsIt) {
  dir_.WriteFile("S/update/42/stuck.txt", "x");
  dir_.WriteFile("S/update/41/gone.txt", "x");
  testing::Undeletable stuck(dir_.Join("S/update/42/stuck.txt"));
  if (!stuck.why_not().empty()) GTEST_SKIP() << stuck.why_not();
  const std::optional<Failure> failure = Make(8);
  ASSERT_NE(failure, std::nullopt);
  EXPECT_EQ(failure->action, kRemoveAction);
  EXPECT_EQ(WideToUtf8(failure->path), Spelled("S") + "\\update\\42\\stuck.txt");
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/", "update/42/stuck.txt"}));
  EXPECT_EQ(LeftoverLines(), Lines{});
}

// Left for later, the earlier builds stand until the clean-out runs, here or
// on threads of its own, and it leaves the same: the new build folder and
// what cannot be removed, which comes back from Finish. What stands at the
// build folder's name is removed at once, as the chain's own.
TEST_F(CreateFoldersTest, TheRestOfTheUpdateFolderCanBeLeftForLater) {
  const struct {
    const char* how;
    void (*begin)(PendingCleanOut&);
  } ways[] = {
      {"here", [](PendingCleanOut& later) { later.Run(nullptr); }},
      {"at Finish", [](PendingCleanOut&) {}},
      {"on its own threads", [](PendingCleanOut& later) { later.Start(2); }},
      {"on a thread without helpers",
       [](PendingCleanOut& later) {
         base::WorkPool::FailWorkerStartForTesting(1);
         later.Start(2);
         base::WorkPool::FailWorkerStartForTesting(0);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    dir_.WriteFile("S/update/41/rules/a.json", "old build");
    dir_.WriteFile("S/update/40/b.json", "older build");
    dir_.WriteFile("S/update/notes.txt", "old");
    dir_.WriteFile("S/update/42/manifest.dat", "old");
    dir_.WriteFile("outside/keep.txt", "keep");
    const std::string link_made = dir_.MakeLink("outside", "S/update/link");
    PendingCleanOut later;
    EXPECT_FALSE(later.IsPending());
    ASSERT_EQ(Make(8, &later), std::nullopt);
    EXPECT_TRUE(later.IsPending());
    Lines before = {"update/",    "update/40/",       "update/40/b.json",
                    "update/41/", "update/41/rules/", "update/41/rules/a.json",
                    "update/42/", "update/notes.txt"};
    if (link_made.empty()) before.insert(before.begin(), "../outside/");  // the link, as listed
    EXPECT_EQ(dir_.ListTree("S"), before);
    dir_.WriteFile("S/update/42/new.json", "written meanwhile");
    way.begin(later);
    EXPECT_EQ(Described(later.Finish()), Lines{});
    EXPECT_FALSE(later.IsPending());
    EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/", "update/42/new.json"}));
    EXPECT_EQ(dir_.ListTree("outside"), Lines{"keep.txt"});
    EXPECT_EQ(LeftoverLines(), Lines{});
    std::filesystem::remove_all(dir_.path() / "S/update");
  }
}

TEST_F(CreateFoldersTest, LeftoversOfTheCleanOutLeftForLaterComeFromFinish) {
  for (const bool threads : {false, true}) {
    SCOPED_TRACE(threads);
    dir_.WriteFile("S/update/41/stuck.txt", "x");
    dir_.WriteFile("S/update/41/gone.txt", "x");
    testing::Undeletable stuck(dir_.Join("S/update/41/stuck.txt"));
    if (!stuck.why_not().empty()) GTEST_SKIP() << stuck.why_not();
    PendingCleanOut later;
    ASSERT_EQ(Make(8, &later), std::nullopt);
    if (threads) later.Start(2);
    const std::vector<Failure> leftovers = later.Finish();
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(leftovers[0].action, kRemoveAction);
    EXPECT_EQ(WideToUtf8(leftovers[0].path), Spelled("S") + "\\update\\41\\stuck.txt");
    EXPECT_EQ(dir_.ListTree("S"),
              (Lines{"update/", "update/41/", "update/41/stuck.txt", "update/42/"}));
  }
}

// When the build folder cannot be made, the rest is still handed over, so
// that the caller removes what a run that stops there removes.
TEST_F(CreateFoldersTest, AChainThatFailsAtTheBuildFolderStillHandsTheRestOver) {
  dir_.WriteFile("S/update/42/stuck.txt", "x");
  dir_.WriteFile("S/update/41/gone.txt", "x");
  testing::Undeletable stuck(dir_.Join("S/update/42/stuck.txt"));
  if (!stuck.why_not().empty()) GTEST_SKIP() << stuck.why_not();
  PendingCleanOut later;
  const std::optional<Failure> failure = Make(8, &later);
  ASSERT_NE(failure, std::nullopt);
  EXPECT_EQ(WideToUtf8(failure->path), Spelled("S") + "\\update\\42\\stuck.txt");
  ASSERT_TRUE(later.IsPending());
  EXPECT_EQ(Described(later.Finish()), Lines{});
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/", "update/42/stuck.txt"}));
}

#ifndef _WIN32
// An update folder someone else made may hold what they put there for the
// run to write through: it is removed whole and made again, the run's own.
TEST_F(CreateFoldersTest, AnUpdateFolderOfAnotherOwnerIsMadeAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another user";
  dir_.WriteFile("S/update/41/a.json", "x");
  for (const char* path : {"S/update", "S/update/41", "S/update/41/a.json"}) {
    ASSERT_EQ(::chown(dir_.Join(path).c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(Make(), std::nullopt);
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/"}));
  struct stat info;
  ASSERT_EQ(::stat(dir_.Join("S/update").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}
#endif

TEST(FailureTest, DescribeNamesTheActionThePathAndTheCode) {
  EXPECT_EQ((Failure{32, u"C:\\Root\\update\\42\\a.json", kRemoveAction}).Describe(),
            "Remove C:\\Root\\update\\42\\a.json: Fail. Error Code: 32");
  EXPECT_EQ((Failure{5, u"C:\\Root\\update", kCreateFolderAction}).Describe(),
            "Create Folder C:\\Root\\update: Fail. Error Code: 5");
}

}  // namespace
}  // namespace ombrel
