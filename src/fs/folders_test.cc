#include "fs/folders.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/run_log.h"
#include "testing/run_helper.h"
#include "testing/temp_dir.h"

namespace ombrel {
namespace {

using Lines = std::vector<std::string>;
using testing::TempDir;

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// CreateFolders against the real disk, with the run log in the same folder.
class CreateFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeFolder("S");
    OpenRunLog(dir_.Join("run.log"));
  }
  void TearDown() override { CloseRunLog(); }
  std::u16string Base(const std::string& relative = "S") const {
    return Wide(testing::ArgumentPath(dir_.Join(relative)));
  }
  Lines Log() const {
    RunLog.flush();
    Lines lines;
    std::string text = dir_.ReadFile("run.log");
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  TempDir dir_;
};

TEST_F(CreateFoldersTest, NestedChainReplacesWhatStoodThere) {
  dir_.WriteFile("S/update/41/rules/a.json", "old build");
  dir_.WriteFile("S/update/notes.txt", "old");
  dir_.WriteFile("S/update/42/manifest.dat", "old");
  EXPECT_TRUE(CreateFolders(Base(), {u"update", u"42"}, true));
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"update/", "update/42/"}));
  EXPECT_EQ(Log(), Lines{});
}

TEST_F(CreateFoldersTest, SideBySideNamesMayReachIntoEarlierOnes) {
  EXPECT_TRUE(CreateFolders(Base(), {u"a", u"a\\b", u"c"}, false));
  EXPECT_EQ(dir_.ListTree("S"), (Lines{"a/", "a/b/", "c/"}));
}

TEST_F(CreateFoldersTest, AFileAtThePathIsReplacedByTheFolder) {
  dir_.WriteFile("S/a", "a file");
  EXPECT_TRUE(CreateFolders(Base(), {u"a"}, false));
  EXPECT_EQ(dir_.ListTree("S"), Lines{"a/"});
}

TEST_F(CreateFoldersTest, AFolderThatIsThereIsEmptiedAndMadeAgain) {
  dir_.WriteFile("S/a/inner/file.txt", "x");
  EXPECT_TRUE(CreateFolders(Base(), {u"a"}, false));
  EXPECT_EQ(dir_.ListTree("S"), Lines{"a/"});
}

TEST_F(CreateFoldersTest, MissingParentFailsWithPathNotFoundNamingTheBase) {
  const struct {
    const char* name;
    std::string base;
    std::vector<std::u16string> names;
    bool nested;
  } cases[] = {
      {"inner folder missing", "S", {u"a\\b"}, false},
      {"base missing", "Missing", {u"update", u"42"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CreateFolders(Base(c.base), c.names, c.nested));
    const Lines log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Create Folder " + testing::ArgumentPath(dir_.Join(c.base)) +
                              ": Fail. Error Code: 3");
  }
  EXPECT_EQ(dir_.ListTree("S"), Lines{});
}

TEST_F(CreateFoldersTest, FailureStopsTheListAndKeepsWhatWasMade) {
  EXPECT_FALSE(CreateFolders(Base(), {u"a", u"x\\y", u"c"}, false));
  EXPECT_EQ(dir_.ListTree("S"), Lines{"a/"});
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(CreateFoldersTest, EmptyListTouchesNothing) {
  EXPECT_TRUE(CreateFolders(Base("Missing"), {}, true));
  EXPECT_FALSE(dir_.Exists("Missing"));
  EXPECT_EQ(Log(), Lines{});
}

TEST(DeleteFolderTest, RemovesWhateverStandsThere) {
  TempDir dir;
  dir.WriteFile("tree/a/b/c.txt", "x");
  dir.WriteFile("file.txt", "x");
  EXPECT_TRUE(DeleteFolder(dir.Join("tree")));
  EXPECT_TRUE(DeleteFolder(dir.Join("file.txt")));
  EXPECT_TRUE(DeleteFolder(dir.Join("nothing-here")));
  EXPECT_EQ(dir.ListTree(), Lines{});
}

// A NUL ends a path for the system, so the path names another entry than it
// says: "a.txt\0.exe" would remove a.txt, and "tree\0x" would remove tree,
// where every entry below would name tree again, without end.
TEST(DeleteFolderTest, RefusesAPathThatANulCutsShort) {
  TempDir dir;
  dir.WriteFile("a.txt", "keep");
  dir.WriteFile("tree/a/b.txt", "keep");
  EXPECT_FALSE(DeleteFolder(dir.Join("a.txt") + std::string("\0.exe", 5)));
  EXPECT_FALSE(DeleteFolder(dir.Join("tree") + std::string("\0x", 2)));
  EXPECT_FALSE(DeleteFolder(dir.Join("tree/") + std::string(1, '\0')));
  EXPECT_FALSE(DeleteFolder(dir.Join("tree/a") + std::string("\0/..", 4)));
  EXPECT_EQ(dir.ListTree(), (Lines{"a.txt", "tree/", "tree/a/", "tree/a/b.txt"}));
}

#ifndef _WIN32
TEST(DeleteFolderTest, RemovesADanglingLinkButNotItsTarget) {
  TempDir dir;
  dir.WriteFile("outside/keep.txt", "keep");
  std::filesystem::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");
  std::filesystem::create_directory_symlink(dir.path() / "outside", dir.path() / "link");
  EXPECT_TRUE(DeleteFolder(dir.Join("dangling")));
  EXPECT_TRUE(DeleteFolder(dir.Join("link")));
  EXPECT_EQ(dir.ListTree(), (Lines{"outside/", "outside/keep.txt"}));
}
#endif

}  // namespace
}  // namespace ombrel
