// Tests of the worker threads (RemoveTree's on them: platform/remove_tree_test.cc).
#include "base/work_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/failing_allocation.h"

namespace ombrel::base {
namespace {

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

// A Post that runs out of memory while it hands the task over (wrapping
// it, making room for it in the queue) throws std::bad_alloc, as its callers
// expect, and the group then waits for the tasks handed over, not for that
// one: its caller runs it itself or fails its work, and goes on to Wait.
TEST(WorkPoolTest, APostThatRunsOutOfMemoryIsNotWaitedFor) {
  // Made on the heap: a Wait that never returns leaves them behind.
  auto pool = std::make_unique<WorkPool>(2);
  auto group = std::make_unique<TaskGroup>(*pool);
  ASSERT_EQ(pool->threads(), 2u);
  // Both workers held, so that the queue grows and makes room as it does.
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  for (int i = 0; i < 2; ++i) group->Post([gate](unsigned) { gate.wait(); });
  std::atomic<int> ran{0};
  int handed_over = 0;
  int refused = 0;
  for (int i = 0; i < 60; ++i) {
    try {
      const testing::FailingAllocation failing(1 + i % 3);
      group->Post([&ran](unsigned) { ++ran; });
      ++handed_over;
    } catch (const std::bad_alloc&) {
      ++refused;
    }
  }
  open.set_value();
  auto waited = std::make_shared<std::promise<void>>();
  std::future<void> done = waited->get_future();
  std::thread([waiting = group.get(), waited] {
    waiting->Wait();
    waited->set_value();
  }).detach();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "Wait still waits for a task that was never handed over";
    group.release();  // the thread above still waits on them
    pool.release();
    return;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(ran.load(), handed_over);
}

}  // namespace
}  // namespace ombrel::base
