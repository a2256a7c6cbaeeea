#include "extract/folder_tree.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_helper.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel {
namespace {

using Lines = std::vector<std::string>;

// The path of `node` below the root, as the tree names it on disk.
std::string PathOf(const FolderTree& tree, uint32_t node) {
  std::string path;
  for (uint32_t at = node; at != FolderTree::kRoot; at = tree.Parent(at)) {
    path = WideToUtf8(tree.Name(at)) + (path.empty() ? "" : "/" + path);
  }
  return path;
}

TEST(FolderTreeTest, SpellingsOfOneFolderMeetInOneNode) {
  FolderTree tree;
  std::vector<uint32_t> made;
  size_t end;
  const uint32_t rules = *tree.Add("rules/win", false, NameEncoding::kUtf8, made, end);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(PathOf(tree, rules), "rules/win");
  const struct {
    const char* name;
    NameEncoding encoding;
  } spellings[] = {
      {"rules/win", NameEncoding::kUtf8},
      {"./rules//win", NameEncoding::kUtf8},  // "." and empty elements do not count
      {"RULES\\Win", NameEncoding::kUtf8},    // case and either separator
      {"rules/win/", NameEncoding::kCp437},   // ASCII reads the same in both
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.name);
    made.clear();
    EXPECT_EQ(tree.Add(spelling.name, false, spelling.encoding, made, end), rules);
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(tree.Find(spelling.name, false, spelling.encoding, end), rules);
  }
  // "é" in CP437 (0x82) and in UTF-8 is one folder, named as first made.
  made.clear();
  const uint32_t cafe = *tree.Add("caf\xC3\xA9", false, NameEncoding::kUtf8, made, end);
  EXPECT_EQ(tree.Find("CAF\x82", false, NameEncoding::kCp437, end), cafe);
  EXPECT_EQ(tree.Find("caf\xC3\x89", false, NameEncoding::kUtf8, end), cafe);  // É
  EXPECT_EQ(tree.Find("missing/x", true, NameEncoding::kUtf8, end), std::nullopt);
  EXPECT_EQ(tree.Find("caf\xFF", false, NameEncoding::kUtf8, end), std::nullopt);  // no UTF-8
  EXPECT_EQ(tree.Add("bad\xFF", false, NameEncoding::kUtf8, made, end), std::nullopt);
  EXPECT_EQ(tree.ChildNamed(FolderTree::kRoot, u"Rules"), tree.Parent(rules));
}

// The folders are opened one element at a time from the staging folder, and
// a link where a folder was made is never followed.
TEST(FolderOpenerTest, OpensAndMakesFoldersByHandle) {
  testing::TempDir dir;
  dir.MakeFolder("staging");
  platform::Folder staging;
  ASSERT_TRUE(staging.Open(testing::Utf16(testing::ArgumentPath(dir.Join("staging")))));
  FolderTree tree;
  std::vector<uint32_t> made;
  size_t end;
  tree.Add("a/b/c", false, NameEncoding::kUtf8, made, end);
  tree.Add("a/d", false, NameEncoding::kUtf8, made, end);
  uint32_t error = 0;
  {
    FolderOpener opener(tree, staging);
    for (const uint32_t node : made)
      ASSERT_TRUE(opener.Create(node, platform::FolderAccess::kInherited, error)) << error;
    EXPECT_EQ(dir.ListTree("staging"), (Lines{"a/", "a/b/", "a/b/c/", "a/d/"}));
    // A fresh opener walks down from the staging folder.
    FolderOpener fresh(tree, staging);
    const platform::Folder* c = fresh.Open(made[2], error);
    ASSERT_NE(c, nullptr);
    platform::File file;
    ASSERT_TRUE(file.CreateIn(*c, u"x.txt"));
    file.Close();
    EXPECT_TRUE(dir.Exists("staging/a/b/c/x.txt"));
    // A folder made already cannot be made again.
    EXPECT_FALSE(fresh.Create(made[3], platform::FolderAccess::kInherited, error));
    EXPECT_EQ(error, platform::kErrorAlreadyExists);
  }

  // Let go by the openers (Windows refuses to remove a held folder).
  dir.MakeFolder("outside");
  std::filesystem::remove_all(dir.path() / "staging/a/d");
  if (const std::string why = dir.MakeLink("../outside", "staging/a/d"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  FolderOpener again(tree, staging);
  EXPECT_EQ(again.Open(made[3], error), nullptr);
  EXPECT_EQ(error, platform::kErrorCantAccessFile);
}

}  // namespace
}  // namespace ombrel
