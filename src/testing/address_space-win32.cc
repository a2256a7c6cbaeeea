/*
 * Reserves a range of addresses without committing memory to it, and releases it on destruction.
 */
#include "testing/address_space.h"

#include <windows.h>

namespace ombrel::testing {

ReservedAddressSpace::ReservedAddressSpace(size_t size) : size_(size) {
  data_ = ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
}

ReservedAddressSpace::~ReservedAddressSpace() {
  // MEM_RELEASE requires a size of 0 and frees the whole reservation.
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace ombrel::testing
