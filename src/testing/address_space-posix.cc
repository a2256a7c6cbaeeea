/*
 * Reserves a range of addresses with mmap and gives it back with munmap, which needs the size kept
 * from construction.
 */
#include "testing/address_space.h"

#include <sys/mman.h>

namespace ombrel::testing {

ReservedAddressSpace::ReservedAddressSpace(size_t size) : size_(size) {
  void* data = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  data_ = data == MAP_FAILED ? nullptr : data;
}

ReservedAddressSpace::~ReservedAddressSpace() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace ombrel::testing
