// The run's worker threads: a fixed set of std::threads that take tasks in
// the order they are handed over, and groups that wait for their own tasks.
// Tasks compute and write their own output; whoever hands them over keeps
// what they share and commits their results (see TaskGroup).
//
// A pool of no threads runs nothing by itself: a group then runs each task on
// the thread that hands it over, at once, so that one code path serves a
// one-thread run exactly as a sequential one.
//
// A pool runs on the threads it got: when the system cannot start one more
// (a limit on processes or threads, on address space, a cgroup's pids.max),
// the pool keeps those started before, and with none it is a pool of no
// threads. Whoever commits the work gets the same results on any number.
#ifndef OMBREL_PLATFORM_WORK_POOL_H_
#define OMBREL_PLATFORM_WORK_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrel::base {

/// A task gets the index of the worker that runs it, for state of its own: 0
/// to threads() - 1, or 0 when a pool of no threads runs it where it is posted.
using Task = std::function<void(unsigned worker)>;

class WorkPool {
 public:
  /// Starts up to `threads` workers, as many as the system gives; 0 starts
  /// none. Never throws for a thread that cannot be started.
  explicit WorkPool(unsigned threads);
  /// Runs what was handed over, then joins the workers.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  /// The workers started.
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

  /// Tests only: the next pool made cannot start its `nth` worker (1 for the
  /// first), as when the system has no thread left, and so starts none after
  /// it; 0 turns this off.
  static void FailWorkerStartForTesting(unsigned nth);

 private:
  friend class TaskGroup;
  void Post(Task task);
  void Work(unsigned worker);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

/// Tests only: the `count`-th Post from now on (1 for the next) throws
/// std::bad_alloc, as a Post that cannot allocate does; 0 turns it off.
void FailPostForTesting(unsigned count);

/// Tasks handed to a pool and waited for together. Tasks may hand over more
/// tasks to their own group. Wait must not be called from one of the pool's
/// workers. An exception that leaves a task is kept, and the first one is
/// thrown again by Wait, as if the task had run on the waiting thread.
class TaskGroup {
 public:
  explicit TaskGroup(WorkPool& pool) : pool_(pool) {}
  /// Waits for the group's tasks.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Hands `task` to a worker; with a pool of no threads, runs it here at
  /// once (and its exception leaves Post).
  void Post(Task task);
  /// Post, or, when the task cannot be handed over (no memory), runs it here.
  void PostOrRun(const Task& task);
  /// Returns when every task handed over has returned; throws the first
  /// exception that left one of them.
  void Wait();
  /// The pool's threads, 0 for a group that runs everything where it is posted.
  unsigned threads() const { return pool_.threads(); }

 private:
  WorkPool& pool_;
  void WaitForTasks();

  std::mutex mutex_;
  std::condition_variable done_;
  size_t pending_ = 0;
  std::exception_ptr failure_;  // the first exception that left a task
};

}  // namespace ombrel::base

#endif  // OMBREL_PLATFORM_WORK_POOL_H_
