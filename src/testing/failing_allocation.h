// An allocation that fails where the system would run out of memory: the
// test binary's operator new and delete (failing_allocation.cc) count the
// allocations of each thread, and the one a test names throws
// std::bad_alloc.
#ifndef OMBREL_TESTING_FAILING_ALLOCATION_H_
#define OMBREL_TESTING_FAILING_ALLOCATION_H_

namespace ombrel::testing {

/// The `nth` allocation of the calling thread from now on (1 for the next)
/// throws std::bad_alloc; 0 turns this off. A worker of a pool may call it
/// from a task, for its next task.
void FailAllocationOnThisThread(unsigned nth);

/// Whether the allocation named by the last FailAllocationOnThisThread call
/// of this thread has failed.
bool AllocationFailedOnThisThread();

/// The `nth` allocation of the process from now on, whichever thread makes
/// it, throws std::bad_alloc; 0 turns this off. Returns whether the one
/// named by the call before failed.
bool FailAllocationOnAnyThread(unsigned nth);

/// FailAllocationOnThisThread(nth) for as long as the object lives.
class FailingAllocation {
 public:
  explicit FailingAllocation(unsigned nth) { FailAllocationOnThisThread(nth); }
  ~FailingAllocation() { FailAllocationOnThisThread(0); }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_FAILING_ALLOCATION_H_
