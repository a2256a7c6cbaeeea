#include "fs/folders.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "testing/run_helper.h"
#include "testing/temp_dir.h"

namespace ombrel {
namespace {

using Lines = std::vector<std::string>;
using testing::TempDir;

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// CreateFolders against the real disk.
class CreateFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.MakeFolder("S"); }
  std::string Spelled(const std::string& relative) const {
    return testing::ArgumentPath(dir_.Join(relative));
  }
  std::u16string Base(const std::string& relative = "S") const { return Wide(Spelled(relative)); }

  TempDir dir_;
};

TEST_F(CreateFoldersTest, ChainReplacesWhatStoodThere) {
  dir_.WriteFile("S/update/41/rules/a.json", "old build");
  dir_.WriteFile("S/update/notes.txt", "old");
  dir_.WriteFile("S/update/42/manifest.dat", "old");
  EXPECT_EQ(CreateFolders(Base(), {u"update", u"42"}, FolderLayout::kChain), std::nullopt);
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/"}));
}

TEST_F(CreateFoldersTest, SideBySideNamesMayReachIntoEarlierOnes) {
  EXPECT_EQ(CreateFolders(Base(), {u"a", u"a\\b", u"c"}, FolderLayout::kSideBySide), std::nullopt);
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"a/", "a/b/", "c/"}));
}

TEST_F(CreateFoldersTest, WhatStandsAtThePathIsReplacedByAnEmptyFolder) {
  dir_.WriteFile("S/file", "a file");
  dir_.WriteFile("S/tree/inner/file.txt", "x");
  EXPECT_EQ(CreateFolders(Base(), {u"file", u"tree"}, FolderLayout::kSideBySide), std::nullopt);
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"file/", "tree/"}));
}

TEST_F(CreateFoldersTest, MissingParentFailsWithPathNotFoundNamingTheBase) {
  const struct {
    const char* name;
    std::string base;
    std::vector<std::u16string> names;
    FolderLayout layout;
    std::string failed_base;
  } cases[] = {
      {"inner folder missing", "S", {u"a\\b"}, FolderLayout::kSideBySide, "S"},
      {"base missing", "Missing", {u"update", u"42"}, FolderLayout::kChain, "Missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FolderFailure> failure = CreateFolders(Base(c.base), c.names, c.layout);
    ASSERT_NE(failure, std::nullopt);
    EXPECT_EQ(failure->step, FolderFailure::Step::kCreate);
    EXPECT_EQ(failure->code, platform::kErrorPathNotFound);
    EXPECT_EQ(failure->Describe(),
              "Create Folder " + Spelled(c.failed_base) + ": Fail. Error Code: 3");
  }
  EXPECT_EQ(dir_.ListTree("S"), Lines{});
}

TEST_F(CreateFoldersTest, AFailureInTheChainNamesTheFolderAboveIt) {
  dir_.WriteFile("S/update/x", "");
  // "42" cannot be made inside a file.
  const std::optional<FolderFailure> failure =
      CreateFolders(Base(), {u"update", u"x\\42"}, FolderLayout::kChain);
  ASSERT_NE(failure, std::nullopt);
  EXPECT_EQ(failure->Describe(), "Create Folder " + Spelled("S") + "\\update: Fail. Error Code: 3");
}

TEST_F(CreateFoldersTest, FailureStopsTheListAndKeepsWhatWasMade) {
  EXPECT_NE(CreateFolders(Base(), {u"a", u"x\\y", u"c"}, FolderLayout::kSideBySide), std::nullopt);
  EXPECT_EQ(dir_.ListTree("S"), Lines{"a/"});
}

TEST_F(CreateFoldersTest, EmptyListTouchesNothing) {
  EXPECT_EQ(CreateFolders(Base("Missing"), {}, FolderLayout::kChain), std::nullopt);
  EXPECT_FALSE(dir_.Exists("Missing"));
}

// A link standing where a folder is to be made is removed itself: what it
// points to keeps its contents, and the folder made is a real one.
TEST_F(CreateFoldersTest, ALinkAtThePathIsReplacedNotFollowed) {
  dir_.WriteFile("outside/keep.txt", "keep");
  if (const std::string why = dir_.MakeLink("outside", "S/update"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(CreateFolders(Base(), {u"update", u"42"}, FolderLayout::kChain), std::nullopt);
  EXPECT_EQ(dir_.ListTree("outside"), Lines{"keep.txt"});
  EXPECT_EQ(platform::GetEntryKind(Base("S/update")), platform::EntryKind::kFolder);
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/"}));
}

TEST(FolderFailureTest, DescribeNamesTheStepThePathAndTheCode) {
  EXPECT_EQ((FolderFailure{FolderFailure::Step::kCleanOut, u"C:\\Root\\update\\42\\a.json", 32})
                .Describe(),
            "Remove C:\\Root\\update\\42\\a.json: Fail. Error Code: 32");
  EXPECT_EQ((FolderFailure{FolderFailure::Step::kCreate, u"C:\\Root\\update", 5}).Describe(),
            "Create Folder C:\\Root\\update: Fail. Error Code: 5");
}

}  // namespace
}  // namespace ombrel
