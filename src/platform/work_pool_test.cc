// Tests of the worker threads and of RemoveTree on them: the pool's work
// compared with the same work done on one thread, as remove_all does it.
#include "platform/work_pool.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "testing/run_helper.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel::platform {
namespace {

using ombrel::testing::ArgumentPath;
using ombrel::testing::TempDir;

TEST(WorkPoolTest, EveryTaskRunsOnceWithAWorkerOfItsOwn) {
  for (unsigned threads : {0u, 1u, 8u}) {
    SCOPED_TRACE(threads);
    WorkPool pool(threads);
    std::mutex mutex;
    std::vector<int> ran;
    std::set<unsigned> workers;
    std::set<std::thread::id> thread_ids;
    {
      TaskGroup group(pool);
      // Tasks that hand over more tasks to their group, as RemoveTree's do.
      for (int i = 0; i < 50; ++i) {
        group.Post([&, i](unsigned worker) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(i);
            workers.insert(worker);
            thread_ids.insert(std::this_thread::get_id());
          }
          group.Post([&, i](unsigned) {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(1000 + i);
          });
        });
      }
      group.Wait();
      EXPECT_EQ(ran.size(), 100u);
    }
    std::multiset<int> once(ran.begin(), ran.end());
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(once.count(i), 1u);
      EXPECT_EQ(once.count(1000 + i), 1u);
    }
    EXPECT_LT(*workers.rbegin(), std::max(threads, 1u));
    if (threads == 0) {
      // Each task ran where it was handed over, at once: in order, here.
      EXPECT_EQ(thread_ids, (std::set<std::thread::id>{std::this_thread::get_id()}));
      EXPECT_EQ(ran[0], 0);
      EXPECT_EQ(ran[1], 1000);
    } else {
      EXPECT_EQ(thread_ids.count(std::this_thread::get_id()), 0u);
    }
  }
}

// An exception that leaves a task on a worker is thrown again by Wait, as it
// would have left the task on the thread that waits; the group's other
// tasks still run.
TEST(WorkPoolTest, AnExceptionOfATaskLeavesWait) {
  WorkPool pool(4);
  TaskGroup group(pool);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    group.Post([&ran, i](unsigned) {
      ++ran;
      if (i == 7) throw std::runtime_error("task 7");
    });
  }
  try {
    group.Wait();
    ADD_FAILURE() << "Wait returned";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "task 7");
  }
  EXPECT_EQ(ran.load(), 20);
  group.Wait();  // thrown once
  // Without threads the task runs in Post, and so does its exception.
  WorkPool none(0);
  TaskGroup inline_group(none);
  EXPECT_THROW(inline_group.Post([](unsigned) { throw std::runtime_error("now"); }),
               std::runtime_error);
}

// A thread the system cannot start (no thread left: a limit on processes,
// on address space, a cgroup's pids.max) is no end of the process: the pool
// keeps the workers it started, at the first one none (tasks then run where
// they are handed over), and every task runs.
TEST(WorkPoolTest, RunsOnTheThreadsItGot) {
  for (unsigned failing : {1u, 2u, 5u, 8u}) {
    SCOPED_TRACE(failing);
    WorkPool::FailWorkerStartForTesting(failing);
    WorkPool pool(8);
    EXPECT_EQ(pool.threads(), failing - 1);
    std::atomic<int> ran{0};
    TaskGroup group(pool);
    for (int i = 0; i < 100; ++i) {
      group.Post([&](unsigned worker) {
        EXPECT_LT(worker, std::max(pool.threads(), 1u));
        ++ran;
      });
    }
    group.Wait();
    EXPECT_EQ(ran.load(), 100);
  }
  // The failure was the next pool's only.
  EXPECT_EQ(WorkPool(3).threads(), 3u);
}

class ParallelRemoveTreeTest : public ::testing::Test {
 protected:
  std::u16string Path(const std::string& relative) const {
    return Utf8ToWide(ArgumentPath(dir_.Join(relative)));
  }
  // A tree as an old update folder holds one: folders two levels deep, many
  // files in some, one folder holding only folders, an empty one.
  void MakeTree(const std::string& top) const {
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 4; ++b) {
        const std::string folder = top + "/cat" + std::to_string(a) + "/set" + std::to_string(b);
        for (int f = 0; f < 70; ++f) dir_.WriteFile(folder + "/r" + std::to_string(f), "x");
      }
    }
    // More files than one task removes.
    for (int f = 0; f < 600; ++f) dir_.WriteFile(top + "/flat/f" + std::to_string(f), "x");
    dir_.WriteFile(top + "/manifest.dat", "m");
    dir_.MakeFolder(top + "/empty");
    dir_.MakeFolder(top + "/deep/deeper/deepest");
  }
  TempDir dir_;
};

TEST_F(ParallelRemoveTreeTest, RemovesWhatRemoveAllRemoves) {
  MakeTree("one");
  MakeTree("pool");
  const RemoveTreeResult one = RemoveTree(Path("one"));
  WorkPool pool(8);
  const RemoveTreeResult many = RemoveTree(Path("pool"), pool);
  EXPECT_EQ(one.error, kErrorSuccess);
  EXPECT_EQ(many.error, kErrorSuccess);
  EXPECT_EQ(many.removed, one.removed);
  // 12 folders of 70 files, 3 above them, 600 flat ones and their folder,
  // manifest.dat, empty, 3 deep, the top.
  EXPECT_EQ(one.removed, 12u * 71 + 3 + 601 + 1 + 1 + 3 + 1);
  EXPECT_TRUE(dir_.ListTree().empty());
  // Nothing there, a file, a link: as without the pool.
  EXPECT_EQ(RemoveTree(Path("missing"), pool).removed, 0u);
  dir_.WriteFile("file", "x");
  EXPECT_EQ(RemoveTree(Path("file"), pool).removed, 1u);
  EXPECT_TRUE(dir_.ListTree().empty());
}

// Entries that cannot be removed, in several folders: the pool removes what
// it can, and reports the one that remove_all, walking alone, stops at.
TEST_F(ParallelRemoveTreeTest, ReportsTheFirstFailureInTheWalksOrder) {
  MakeTree("top");
  const std::vector<std::string> blocked = {"top/cat2/set3/r69", "top/cat1/set2/r7",
                                            "top/flat/f599", "top/flat/f3", "top/manifest.dat"};
#ifdef _WIN32
  // A file held open without FILE_SHARE_DELETE cannot be removed.
  std::vector<std::unique_ptr<std::ifstream>> held;
  for (const std::string& file : blocked) {
    held.push_back(std::make_unique<std::ifstream>(dir_.Join(file)));
    ASSERT_TRUE(held.back()->is_open());
  }
#else
  // An immutable file cannot be removed, not even by root.
  for (const std::string& file : blocked) {
    if (ombrel::testing::RunProcess("chattr", {"+i", dir_.Join(file)}, dir_.Join(""),
                                    dir_.Join("")) != 0) {
      GTEST_SKIP() << "chattr +i does not work here (it needs root and ext2/3/4)";
    }
  }
  struct Release {
    const TempDir& dir;
    const std::vector<std::string>& files;
    ~Release() {
      for (const std::string& file : files) {
        ombrel::testing::RunProcess("chattr", {"-i", dir.Join(file)}, dir.Join(""), dir.Join(""));
      }
    }
  } release{dir_, blocked};
#endif
  WorkPool pool(8);
  const RemoveTreeResult many = RemoveTree(Path("top"), pool);
  ASSERT_NE(many.error, kErrorSuccess);
  // Everything else the pool could reach is gone; the blocked files stay.
  std::vector<std::string> left;
  for (const std::string& entry : dir_.ListTree("top")) {
    if (entry.back() != '/') left.push_back("top/" + entry);
  }
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
            std::set<std::string>(blocked.begin(), blocked.end()));
  // remove_all's walk stops at the first of them: the pool named that one.
  const RemoveTreeResult one = RemoveTree(Path("top"));
  EXPECT_EQ(many.error, one.error);
  EXPECT_EQ(many.failed_path, one.failed_path);
}

}  // namespace
}  // namespace ombrel::platform
