// Tests of RemoveTree and RemoveContents, the removal walk by handle, run
// against both bodies, with helper threads and without: the same entries go
// and the same failure is reported either way. The trees are those an old
// update folder holds, and those a local user could leave or change while
// the walk goes: read-only entries, hard links to files elsewhere, names that
// Win32 would rewrite, paths longer than any limit, links swapped in.
#include "platform/win32.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/work_pool.h"
#include "platform/remove_tree.h"
#include "testing/files.h"
#include "testing/folder_fixture.h"
#include "testing/run_helper.h"
#include "testing/test_hook.h"
#include "testing/undeletable.h"
#include "text/text.h"

namespace ombrel::platform {

bool operator==(const RemoveFailure& a, const RemoveFailure& b) {
  return a.path == b.path && a.error == b.error && a.top == b.top;
}

std::ostream& operator<<(std::ostream& out, const RemoveFailure& failure) {
  return out << WideToUtf8(failure.path) << ": " << failure.error << " (top "
             << WideToUtf8(failure.top) << ")";
}

namespace {

using ombrel::testing::ScopedTestHook;
using ombrel::testing::TempDir;

// The helper threads of a case: none, or a pool.
struct Helpers {
  const char* name;
  unsigned threads;  // 0: no pool
};
const Helpers kHelpers[] = {{"one thread", 0}, {"8 helper threads", 8}};

class RemoveTreeTest : public ombrel::testing::FolderFixture {
 protected:
  /// RemoveTree of `name` in the test's folder.
  std::optional<RemoveFailure> Remove(const std::u16string& name, unsigned threads) const {
    const Folder top = Top();
    std::unique_ptr<base::WorkPool> pool =
        threads > 0 ? std::make_unique<base::WorkPool>(threads) : nullptr;
    return RemoveTree(top, Path(""), name, pool.get());
  }
  // A tree as an old update folder holds one: folders two levels deep, many
  // files in some, one folder holding only folders, an empty one. Made
  // through held folders, which under Wine takes a fifth of the time that
  // paths take.
  void MakeTree(const std::string& top) const {
    const Folder root = Top();
    Folder tree;
    ASSERT_TRUE(tree.CreateIn(root, testing::Utf16(top), FolderAccess::kInherited));
    const auto make_files = [](const Folder& folder, const char16_t* prefix, int count) {
      for (int f = 0; f < count; ++f) {
        File file;
        ASSERT_TRUE(file.CreateIn(folder, prefix + testing::Utf16(std::to_string(f))));
        ASSERT_TRUE(file.Write("x", 1));
      }
    };
    for (int a = 0; a < 3; ++a) {
      Folder category;
      ASSERT_TRUE(category.CreateIn(tree, u"cat" + testing::Utf16(std::to_string(a)),
                                    FolderAccess::kInherited));
      for (int b = 0; b < 4; ++b) {
        Folder set;
        ASSERT_TRUE(set.CreateIn(category, u"set" + testing::Utf16(std::to_string(b)),
                                 FolderAccess::kInherited));
        make_files(set, u"r", 70);
      }
    }
    // More files than one run of removals takes.
    Folder flat;
    ASSERT_TRUE(flat.CreateIn(tree, u"flat", FolderAccess::kInherited));
    make_files(flat, u"f", 600);
    tree.Close();
    dir_.WriteFile(top + "/manifest.dat", "m");
    dir_.MakeFolder(top + "/empty");
    dir_.MakeFolder(top + "/deep/deeper/deepest");
  }
};

TEST_F(RemoveTreeTest, RemovesEverythingBelowAName) {
  for (const Helpers& helpers : kHelpers) {
    SCOPED_TRACE(helpers.name);
    MakeTree("tree");
    EXPECT_EQ(Remove(u"tree", helpers.threads), std::nullopt);
    // Nothing there, a file: as a folder.
    EXPECT_EQ(Remove(u"missing", helpers.threads), std::nullopt);
    dir_.WriteFile("file", "x");
    EXPECT_EQ(Remove(u"file", helpers.threads), std::nullopt);
    EXPECT_EQ(dir_.ListTree(), std::vector<std::string>{});

    // The contents of a held folder, which stays.
    dir_.WriteFile("kept/a/b/file", "x");
    dir_.WriteFile("kept/c", "x");
    dir_.MakeFolder("kept/empty");
    Folder kept;
    ASSERT_TRUE(kept.Open(Path("kept")));
    base::WorkPool pool(helpers.threads);
    EXPECT_EQ(RemoveContents(kept, Path("kept"), helpers.threads > 0 ? &pool : nullptr).size(), 0u);
    EXPECT_EQ(dir_.ListTree(), std::vector<std::string>{"kept/"});

    // All but one entry, which keeps what it holds. A handle of its own:
    // Wine lists a handle's folder as it was when first listed.
    kept.Close();
    ASSERT_TRUE(kept.Open(Path("kept")));
    dir_.WriteFile("kept/42/a/file", "x");
    dir_.WriteFile("kept/41/file", "x");
    dir_.WriteFile("kept/420", "x");
    EXPECT_EQ(
        RemoveContents(kept, Path("kept"), helpers.threads > 0 ? &pool : nullptr, u"42").size(),
        0u);
    EXPECT_EQ(dir_.ListTree(),
              (std::vector<std::string>{"kept/", "kept/42/", "kept/42/a/", "kept/42/a/file"}));
    ASSERT_GT(std::filesystem::remove_all(dir_.path() / "kept/42"), 0u);
    kept.Close();
    ASSERT_TRUE(std::filesystem::remove(dir_.path() / "kept"));
  }
  const std::optional<RemoveFailure> invalid = Remove(u"a\\b", 0);
  ASSERT_NE(invalid, std::nullopt);
  EXPECT_EQ(invalid->error, kErrorInvalidName);
  EXPECT_EQ(invalid->path, Path("") + u"\\a\\b");
}

// Entries that cannot be removed, in several folders: the walk removes what
// it can, and reports the first failure in its order, the same with helper
// threads as without.

#ifndef _WIN32
// The entry kept is the one of that name byte for byte: a POSIX name that
// is not UTF-8 reads as text without its stray bytes, and so may read as
// the kept name while it is another entry.
TEST_F(RemoveTreeTest, KeepsOnlyTheEntryOfThatNameByteForByte) {
  for (const Helpers& helpers : kHelpers) {
    SCOPED_TRACE(helpers.name);
    // "4" 0xFF "2", 0xFE "42", "42" 0x80 (a hex escape takes every hex digit).
    const std::string strays[] = {"4\xff\x32", "\xfe\x34\x32", "42\x80"};
    dir_.WriteFile("kept/42/file", "x");
    for (const std::string& stray : strays) dir_.WriteFile("kept/" + stray + "/file", "x");
    Folder kept;
    ASSERT_TRUE(kept.Open(Path("kept")));
    base::WorkPool pool(helpers.threads);
    EXPECT_EQ(
        RemoveContents(kept, Path("kept"), helpers.threads > 0 ? &pool : nullptr, u"42").size(),
        0u);
    for (const std::string& stray : strays) {
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / "kept" / stray)) << stray.size();
    }
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "kept/42/file"));
    kept.Close();
    std::filesystem::remove_all(dir_.path() / "kept");
  }
}
#endif
TEST_F(RemoveTreeTest, ReportsTheFirstFailureInTheWalksOrder) {
  MakeTree("top");
  dir_.WriteFile("second/blocked", "b");
  dir_.WriteFile("second/free", "f");
  const std::vector<std::string> blocked = {"top/cat2/set3/r69", "top/cat1/set2/r7",
                                            "top/flat/f599",     "top/flat/f3",
                                            "top/manifest.dat",  "second/blocked"};
  // Each held from here to the test's end, whether it goes on or is skipped.
  std::vector<std::unique_ptr<ombrel::testing::Undeletable>> held;
  for (const std::string& file : blocked) {
    held.push_back(std::make_unique<ombrel::testing::Undeletable>(dir_.Join(file)));
    if (!held.back()->why_not().empty()) GTEST_SKIP() << held.back()->why_not();
  }
#ifdef _WIN32
  const uint32_t expected_error = kErrorSharingViolation;  // held without FILE_SHARE_DELETE
#else
  const uint32_t expected_error = kErrorAccessDenied;  // immutable, for root too
#endif
  std::vector<std::optional<RemoveFailure>> firsts;
  std::vector<std::vector<RemoveFailure>> all;
  for (const Helpers& helpers : kHelpers) {
    SCOPED_TRACE(helpers.name);
    const std::optional<RemoveFailure> failure = Remove(u"top", helpers.threads);
    ASSERT_NE(failure, std::nullopt);
    EXPECT_EQ(failure->error, expected_error);
    EXPECT_EQ(failure->top, u"top");
    firsts.push_back(failure);
    // Everything else the walk could reach is gone; the blocked files stay.
    std::set<std::string> left;
    for (const std::string& entry : dir_.ListTree("top")) {
      if (entry.back() != '/') left.insert("top/" + entry);
    }
    EXPECT_EQ(left, std::set<std::string>(blocked.begin(), blocked.end() - 1));
    // One failure for each entry of a held folder that could not go whole.
    const Folder top = Top();
    base::WorkPool pool(helpers.threads);
    all.push_back(RemoveContents(top, Path(""), helpers.threads > 0 ? &pool : nullptr));
    ASSERT_EQ(all.back().size(), 2u);
    std::set<std::u16string> tops;
    for (const RemoveFailure& each : all.back()) tops.insert(each.top);
    EXPECT_EQ(tops, (std::set<std::u16string>{u"top", u"second"}));
    EXPECT_EQ(dir_.ReadFile("second/blocked"), "b");
    EXPECT_FALSE(dir_.Exists("second/free"));
  }
  EXPECT_EQ(firsts[0], firsts[1]);
  EXPECT_EQ(all[0], all[1]);
  // The failure names the entry by the path given and the names below it.
  std::set<std::u16string> blocked_paths;
  for (std::string file : blocked) {
    for (char& c : file) c = c == '/' ? '\\' : c;
    blocked_paths.insert(Path("") + u"\\" + testing::Utf16(file));
  }
  EXPECT_EQ(blocked_paths.count(firsts[0]->path), 1u) << *firsts[0];
}

// Read-only entries go as any other; a hard link elsewhere of a read-only
// file keeps its bytes and its attribute, which every link of a file shares.
TEST_F(RemoveTreeTest, ReadOnlyEntriesGoAndLinksElsewhereKeepTheirAttribute) {
  for (const Helpers& helpers : kHelpers) {
    SCOPED_TRACE(helpers.name);
    dir_.WriteFile("outside/kept", "kept bytes");
    dir_.WriteFile("tree/read-only", "r");
    dir_.WriteFile("tree/folder/inner", "i");
    dir_.WriteFile("tree/folder/sub/inner", "i");
    ASSERT_EQ(dir_.MakeHardLink("outside/kept", "tree/linked"), "");
    for (const char* entry : {"outside/kept", "tree/read-only", "tree/folder/inner",
                              "tree/folder/sub", "tree/folder"}) {
      dir_.SetReadOnly(entry, true);
    }
    EXPECT_EQ(Remove(u"tree", helpers.threads), std::nullopt);
    EXPECT_FALSE(dir_.Exists("tree"));
    EXPECT_EQ(dir_.ReadFile("outside/kept"), "kept bytes");
    EXPECT_TRUE(dir_.IsReadOnly("outside/kept"));
    dir_.SetReadOnly("outside/kept", false);
  }
}

// Names that Win32 would rewrite (a trailing dot or blank dropped, a device
// name turned into the device) are removed under the names listed.
TEST_F(RemoveTreeTest, RemovesNamesThatWin32WouldRewrite) {
  const std::u16string names[] = {u"x.", u"x ", u"CON", u"aux", u"nul.txt", u"y..", u"com1 ."};
  for (const Helpers& helpers : kHelpers) {
    SCOPED_TRACE(helpers.name);
    const Folder top = Top();
    Folder tree;
    ASSERT_TRUE(tree.CreateIn(top, u"tree.", FolderAccess::kInherited));
    for (const std::u16string& name : names) {
      File file;
      ASSERT_TRUE(file.CreateIn(tree, name)) << WideToUtf8(name);
      EXPECT_TRUE(file.Close());
      Folder folder;
      ASSERT_TRUE(folder.CreateIn(tree, name + u"d ", FolderAccess::kInherited));
      ASSERT_TRUE(file.CreateIn(folder, name));
      EXPECT_TRUE(file.Close());
    }
    tree.Close();
    EXPECT_EQ(Remove(u"tree.", helpers.threads), std::nullopt);
    EXPECT_EQ(dir_.ListTree(), std::vector<std::string>{});
  }
}

// A tree deeper than PATH_MAX and MAX_PATH, which anyone can leave behind
// through relative calls, is removed as any other.
TEST_F(RemoveTreeTest, RemovesTreesBeyondEveryPathLimit) {
  const std::u16string name(60, u'n');
#ifdef _WIN32
  // Beyond MAX_PATH, a long way; not beyond PATH_MAX, which Wine, keeping a
  // Unix path for every file, cannot pass (Windows has no such limit below
  // a handle).
  constexpr int kLevels = 50;
#else
  constexpr int kLevels = 120;
#endif
  for (const Helpers& helpers : kHelpers) {
    SCOPED_TRACE(helpers.name);
    const Folder top = Top();
    Folder folder;
    ASSERT_TRUE(folder.CreateIn(top, u"deep", FolderAccess::kInherited));
    size_t length = 0;
    for (int level = 0; level < kLevels; ++level) {
      if (level % 10 == 0) {
        File file;
        ASSERT_TRUE(file.CreateIn(folder, u"file")) << level;
        EXPECT_TRUE(file.Close());
      }
      Folder below;
      ASSERT_TRUE(below.CreateIn(folder, name, FolderAccess::kInherited))
          << level << ": " << LastError();
      folder = std::move(below);
      length += name.size() + 1;
    }
#ifdef _WIN32
    ASSERT_GT(length, 3000u);
#else
    ASSERT_GT(length, 7000u);
#endif
    folder.Close();
    EXPECT_EQ(Remove(u"deep", helpers.threads), std::nullopt);
    EXPECT_EQ(dir_.ListTree(), std::vector<std::string>{});
  }
}

// A link in the tree is removed itself: the folder or file it points at,
// anywhere, keeps everything.
TEST_F(RemoveTreeTest, RemovesLinksNeverWhatTheyPointAt) {
  for (const Helpers& helpers : kHelpers) {
    SCOPED_TRACE(helpers.name);
    dir_.WriteFile("outside/folder/precious", "p");
    dir_.WriteFile("outside/file", "f");
    dir_.WriteFile("tree/sub/file", "x");
    for (const auto& [target, link] :
         {std::pair<const char*, const char*>{"outside/folder", "tree/sub/to-folder"},
          {"outside/file", "tree/to-file"},
          {"outside/nowhere", "tree/dangling"}}) {
      if (const std::string why = dir_.MakeLink(target, link); !why.empty()) GTEST_SKIP() << why;
    }
    EXPECT_EQ(Remove(u"tree", helpers.threads), std::nullopt);
    EXPECT_EQ(dir_.ListTree(),
              (std::vector<std::string>{"outside/", "outside/file", "outside/folder/",
                                        "outside/folder/precious"}));
    ASSERT_TRUE(std::filesystem::remove_all(dir_.path() / "outside"));
  }
}

// The bytes the process's allocator has handed out and not taken back, or
// nothing where they cannot be read (another C library; a sanitizer's own
// allocator, which the C library does not see).
std::optional<size_t> AllocatedBytes() {
#ifdef __GLIBC__
  const auto allocated = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const size_t before = allocated();
  const auto probe = std::make_unique<char[]>(4 << 20);
  probe[0] = 1;
  if (allocated() < before + (4 << 20)) return std::nullopt;
  return allocated();
#else
  return std::nullopt;
#endif
}

// An ASCII name as the host's calls hold it (bytes on POSIX, UTF-16 on
// Windows), and back.
NativeString Native(std::string_view ascii) { return NativeString(ascii.begin(), ascii.end()); }
std::u16string AsciiText(const NativeString& name) {
  return std::u16string(name.begin(), name.end());
}

// A chain of folders as deep as anyone who may write the update folder can
// make one (through relative calls, beyond every path limit), each holding
// a file and the next folder, walked as the host's calls would see it but
// with no file system below: only the walk's own cost shows.
class DeepChain : public internal::TreeOps {
 public:
  explicit DeepChain(size_t depth) : depth_(depth) {}

  bool HoldsAncestors() const override { return false; }
  bool List(const Folder&, std::vector<Child>& children, uint32_t&) override {
    children.push_back({Native("file"), false});
    if (at_ < depth_) {
      children.push_back({Native("next"), true});
    } else {
      held_at_bottom = AllocatedBytes();
    }
    return true;
  }
  Outcome OpenFolder(const Folder&, const NativeString&, Folder&, FileIdentity& identity,
                     uint32_t&) override {
    identity = FileIdentity{1, ++at_};
    return Outcome::kDone;
  }
  bool OpenParent(const Folder&, const FileIdentity&, Folder&, uint32_t&) override { return true; }
  Outcome RemoveEntry(const Folder&, const NativeString&, uint32_t&) override {
    ++files_removed;
    return Outcome::kDone;
  }
  bool RemoveFolder(const Folder&, const NativeString&, Folder&, uint32_t&) override {
    --at_;
    ++folders_removed;
    return true;
  }
  bool Share(const Folder&, Folder&, uint32_t&) override { return true; }
  std::u16string Text(const NativeString& name) const override {
    ++texts;
    return AsciiText(name);
  }

  std::optional<size_t> held_at_bottom;
  std::atomic<size_t> files_removed{0};
  size_t folders_removed = 0;
  mutable std::atomic<size_t> texts{0};

 private:
  const size_t depth_;
  size_t at_ = 0;
};

// What the walk holds grows with the depth by what one folder of the chain
// takes, and so does the work: a chain 10,000 deep takes a few MiB and a
// few names made text per folder, with helper threads or without.
TEST(RemoveTreeDepthTest, AChainTakesWhatEachOfItsFoldersTakes) {
  constexpr size_t kDepth = 10'000;
  constexpr size_t kMostHeld = 16 << 20;
  bool heap_seen = false;
  for (const Helpers& helpers : kHelpers) {
    SCOPED_TRACE(helpers.name);
    std::unique_ptr<base::WorkPool> pool =
        helpers.threads > 0 ? std::make_unique<base::WorkPool>(helpers.threads) : nullptr;
    DeepChain chain(kDepth);
    const Folder top;
    const std::optional<size_t> before = AllocatedBytes();
    EXPECT_EQ(internal::RemoveListed(chain, top, u"C:\\data\\update", pool.get(), u"").size(), 0u);
    EXPECT_EQ(chain.files_removed, kDepth + 1);
    EXPECT_EQ(chain.folders_removed, kDepth);
    EXPECT_LE(chain.texts, 2 * kDepth);
    if (before && chain.held_at_bottom) {
      heap_seen = true;
      EXPECT_LT(*chain.held_at_bottom - std::min(*before, *chain.held_at_bottom), kMostHeld);
    }
  }
  if (!heap_seen) GTEST_SKIP() << "the allocator's bytes in use cannot be read here";
}

// A folder whose listing cannot be had for want of memory, while a run of
// removals in the folder above is still at work and fails after it: the
// walk's exception reaches the caller once the run is done with what the
// walk holds (AddressSanitizer sees a run that records its failure in a
// walk already taken apart), and the runs are waited for before that.
class ListingOutOfMemory : public internal::TreeOps {
 public:
  bool HoldsAncestors() const override { return false; }
  bool List(const Folder&, std::vector<Child>& children, uint32_t&) override {
    if (listed_++ > 0) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        throwing_ = true;
      }
      thrown_.notify_all();
      throw std::bad_alloc();
    }
    children = {{Native("stuck"), false}, {Native("slow"), false}, {Native("folder"), true}};
    return true;
  }
  Outcome OpenFolder(const Folder&, const NativeString&, Folder&, FileIdentity& identity,
                     uint32_t&) override {
    identity = FileIdentity{1, 2};
    return Outcome::kDone;
  }
  bool OpenParent(const Folder&, const FileIdentity&, Folder&, uint32_t&) override { return true; }
  Outcome RemoveEntry(const Folder&, const NativeString& name, uint32_t& error) override {
    if (name == Native("slow")) {
      // Until the walker's exception is on its way, and a while after.
      std::unique_lock<std::mutex> lock(mutex_);
      thrown_.wait(lock, [this] { return throwing_; });
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      slow_done = true;
    }
    error = kErrorAccessDenied;
    return Outcome::kFailed;
  }
  bool RemoveFolder(const Folder&, const NativeString&, Folder&, uint32_t&) override {
    return true;
  }
  bool Share(const Folder&, Folder&, uint32_t&) override { return true; }
  std::u16string Text(const NativeString& name) const override { return AsciiText(name); }

  std::atomic<bool> slow_done{false};

 private:
  int listed_ = 0;
  std::mutex mutex_;
  std::condition_variable thrown_;
  bool throwing_ = false;
};

TEST(RemoveTreeFailureTest, AnExceptionLeavesTheWalkOnceItsRunsAreDone) {
  base::WorkPool pool(2);
  ListingOutOfMemory tree;
  const Folder top;
  EXPECT_THROW(internal::RemoveListed(tree, top, u"C:\\data\\update", &pool, u""), std::bad_alloc);
  EXPECT_TRUE(tree.slow_done);
}

// Swaps are made at the moment a folder has been listed: what the walk
// deletes is what it listed and holds, never what a link swapped in points
// at.
class SwapWhileTheWalkGoesTest : public RemoveTreeTest {
 protected:
  /// Removes "tree", moving `swapped` away to "moved" once `listed` has been
  /// listed and putting a link to "outside" in its place; `renamed` and
  /// `linked` tell how far the swap went.
  std::optional<RemoveFailure> RemoveSwapping(unsigned threads, const char16_t* listed,
                                              const char* swapped) {
    dir_.WriteFile("outside/precious", "p");
    dir_.WriteFile("tree/sub/inner/file", "x");
    dir_.WriteFile("tree/sub/other", "x");
    renamed = std::error_code();
    linked = "not tried";
    const ScopedTestHook hook([&](TestPoint point, const std::u16string& name) {
      if (point != TestPoint::kFolderListed || name != listed) return;
      std::filesystem::rename(dir_.path() / swapped, dir_.path() / "moved", renamed);
      if (!renamed) linked = dir_.MakeLink("outside", swapped);
    });
    return Remove(u"tree", threads);
  }
  /// Checks that nothing outside was touched, and clears the folder for the next case.
  void CleanUp() {
    EXPECT_EQ(dir_.ListTree("outside"), std::vector<std::string>{"precious"});
    EXPECT_EQ(dir_.ReadFile("outside/precious"), "p");
    for (const char* path : {"moved", "tree", "outside"}) {
      std::filesystem::remove_all(dir_.path() / path);
    }
  }
  std::error_code renamed;
  std::string linked;
};

// The folder the walk stands in, moved away and replaced by a link.
TEST_F(SwapWhileTheWalkGoesTest, TheFolderTheWalkStandsIn) {
  for (const Helpers& helpers : kHelpers) {
    SCOPED_TRACE(helpers.name);
    const std::optional<RemoveFailure> failure =
        RemoveSwapping(helpers.threads, u"sub", "tree/sub");
#ifdef _WIN32
    // Held without FILE_SHARE_DELETE, it cannot be renamed at all (Windows
    // answers with a sharing violation, Wine with access denied).
    EXPECT_TRUE(renamed.value() == static_cast<int>(kErrorSharingViolation) ||
                renamed.value() == static_cast<int>(kErrorAccessDenied))
        << renamed.message();
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_FALSE(dir_.Exists("tree"));
#else
    ASSERT_FALSE(renamed) << renamed.message();
    ASSERT_EQ(linked, "");
    // The walk emptied the folder it held, and cannot climb back through it
    // to the tree: that folder has gone elsewhere.
    ASSERT_NE(failure, std::nullopt);
    EXPECT_EQ(failure->error, kErrorCantAccessFile);
    EXPECT_EQ(failure->path, Path("") + u"\\tree\\sub");
    EXPECT_EQ(dir_.ListTree("moved"), std::vector<std::string>{});
#endif
    CleanUp();
  }
}

// A folder listed but not yet entered, moved away and replaced by a link:
// the link is removed, and the folder, no longer in the tree, is left.
TEST_F(SwapWhileTheWalkGoesTest, AFolderAboutToBeEntered) {
  if (const std::string why = dir_.MakeLink("tree", "probe"); !why.empty()) {
    GTEST_SKIP() << "Wine follows its Unix links even with the reparse-point flag, and makes "
                    "no Windows links: "
                 << why;
  }
  std::filesystem::remove(dir_.path() / "probe");
  for (const Helpers& helpers : kHelpers) {
    SCOPED_TRACE(helpers.name);
    const std::optional<RemoveFailure> failure =
        RemoveSwapping(helpers.threads, u"sub", "tree/sub/inner");
    ASSERT_FALSE(renamed) << renamed.message();
    ASSERT_EQ(linked, "");
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_FALSE(dir_.Exists("tree"));
    EXPECT_EQ(dir_.ReadFile("moved/file"), "x");
    CleanUp();
  }
}

}  // namespace
}  // namespace ombrel::platform
