#include "fs/folders.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "base/work_pool.h"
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

// CreateFolders against the real disk: the chain update, 42 below the
// folder S, held as a run holds its data root.
class CreateFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.MakeFolder("S"); }
  std::string Spelled(const std::string& relative) const {
    return testing::ArgumentPath(dir_.Join(relative));
  }

  // Makes S\update\42 with the pool's threads (0: none); the failure, if any.
  std::optional<FolderFailure> Make(unsigned threads = 0) {
    platform::Folder base;
    EXPECT_TRUE(base.Open(Utf8ToWide(Spelled("S"))));
    base::WorkPool pool(threads);
    leftovers_.clear();
    platform::Folder made;
    std::optional<FolderFailure> failure =
        CreateFolders(base, Utf8ToWide(Spelled("S")), {u"update", u"42"}, &pool, made, leftovers_);
    EXPECT_EQ(made.IsOpen(), !failure);
    return failure;
  }

  Lines LeftoverLines() const {
    Lines lines;
    for (const FolderFailure& leftover : leftovers_) lines.push_back(leftover.Describe());
    return lines;
  }

  TempDir dir_;
  std::vector<FolderFailure> leftovers_;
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
  EXPECT_EQ(leftovers_[0].step, FolderFailure::Step::kCleanOut);
  EXPECT_EQ(WideToUtf8(leftovers_[0].path), Spelled("S") + "\\update\\41\\stuck.txt");
}

TEST_F(CreateFoldersTest, WhatCannotBeRemovedInTheBuildFolderFailsIt) {
  dir_.WriteFile("S/update/42/stuck.txt", "x");
  dir_.WriteFile("S/update/41/gone.txt", "x");
  testing::Undeletable stuck(dir_.Join("S/update/42/stuck.txt"));
  if (!stuck.why_not().empty()) GTEST_SKIP() << stuck.why_not();
  const std::optional<FolderFailure> failure = Make(8);
  ASSERT_NE(failure, std::nullopt);
  EXPECT_EQ(failure->step, FolderFailure::Step::kCleanOut);
  EXPECT_EQ(WideToUtf8(failure->path), Spelled("S") + "\\update\\42\\stuck.txt");
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/", "update/42/stuck.txt"}));
  EXPECT_EQ(LeftoverLines(), Lines{});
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

TEST(FolderFailureTest, DescribeNamesTheStepThePathAndTheCode) {
  EXPECT_EQ((FolderFailure{FolderFailure::Step::kCleanOut, u"C:\\Root\\update\\42\\a.json", 32})
                .Describe(),
            "Remove C:\\Root\\update\\42\\a.json: Fail. Error Code: 32");
  EXPECT_EQ((FolderFailure{FolderFailure::Step::kCreate, u"C:\\Root\\update", 5}).Describe(),
            "Create Folder C:\\Root\\update: Fail. Error Code: 5");
}

}  // namespace
}  // namespace ombrel
