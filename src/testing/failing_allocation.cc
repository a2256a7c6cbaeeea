// The test binary's operator new and delete. Every form of them is replaced
// together, each block allocated with malloc and freed with free, so that a
// sanitizer sees every block freed as it was allocated. Linked into the test
// binary alone: the library of the tests' tools is linked into the fuzz
// targets and the seed maker too, whose allocations stay the toolchain's.
#include "testing/failing_allocation.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local unsigned allocations_until_failure = 0;
thread_local bool failed = false;
std::atomic<unsigned> process_allocations_until_failure{0};
std::atomic<bool> process_failed{false};

void* Allocate(std::size_t size) {
  if (allocations_until_failure != 0 && --allocations_until_failure == 0) {
    failed = true;
    throw std::bad_alloc();
  }
  unsigned left = process_allocations_until_failure.load(std::memory_order_relaxed);
  while (left != 0 && !process_allocations_until_failure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) {
    process_failed = true;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void ombrel::testing::FailAllocationOnThisThread(unsigned nth) {
  allocations_until_failure = nth;
  failed = false;
}

bool ombrel::testing::AllocationFailedOnThisThread() { return failed; }

bool ombrel::testing::FailAllocationOnAnyThread(unsigned nth) {
  process_allocations_until_failure = nth;
  return process_failed.exchange(false);
}

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
