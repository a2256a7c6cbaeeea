#include "base/work_pool.h"

#include <atomic>
#include <new>
#include <system_error>
#include <utility>

namespace ombrel::base {
namespace {

std::atomic<unsigned> failing_worker_start{0};

}  // namespace

WorkPool::WorkPool(unsigned threads) {
  const unsigned failing = failing_worker_start.exchange(0);
  try {
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      if (i + 1 == failing) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      workers_.emplace_back(&WorkPool::Work, this, i);
    }
  } catch (const std::exception&) {
    // No thread left (std::system_error), or no memory for one: the workers
    // started so far are the pool. Nothing has been posted yet.
  }
}

void WorkPool::FailWorkerStartForTesting(unsigned nth) { failing_worker_start.store(nth); }

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkPool::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkPool::Work(unsigned worker) {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, with nothing left to run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task(worker);
  }
}

namespace {

std::atomic<unsigned> posts_until_failure{0};

// A Post may fail to allocate its task or its place in the queue.
void MayFailToPost() {
  unsigned left = posts_until_failure.load();
  while (left != 0 && !posts_until_failure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) throw std::bad_alloc();
}

}  // namespace

void FailPostForTesting(unsigned count) { posts_until_failure = count; }

void TaskGroup::Post(Task task) {
  MayFailToPost();
  if (pool_.threads() == 0) {
    task(0);
    return;
  }
  Task counted = [this, task = std::move(task)](unsigned worker) {
    std::exception_ptr failure;
    try {
      task(worker);
    } catch (...) {
      failure = std::current_exception();
    }
    // The last notice is given under the lock: once Wait sees no task
    // pending, nothing of this group is touched any more, the exception
    // included (this task's hold on it goes before the notice).
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure && !failure_) failure_ = std::move(failure);
    failure = nullptr;
    if (--pending_ == 0) done_.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
  }
  try {
    pool_.Post(std::move(counted));
  } catch (...) {
    // Not handed over (no room in the queue): not waited for either.
    std::lock_guard<std::mutex> lock(mutex_);
    if (--pending_ == 0) done_.notify_all();
    throw;
  }
}

void TaskGroup::PostOrRun(const Task& task) {
  try {
    Post(task);
    return;
  } catch (const std::bad_alloc&) {
  }
  task(0);
}

void TaskGroup::WaitForTasks() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

void TaskGroup::Wait() {
  WaitForTasks();
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure.swap(failure_);
  }
  if (failure) std::rethrow_exception(failure);
}

// A destructor may run while an exception leaves its scope: it only waits.
TaskGroup::~TaskGroup() { WaitForTasks(); }

}  // namespace ombrel::base
