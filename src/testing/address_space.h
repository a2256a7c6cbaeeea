// Address space for tests that hand a function a text too long to allocate.
#ifndef OMBREL_TESTING_ADDRESS_SPACE_H_
#define OMBREL_TESTING_ADDRESS_SPACE_H_

#include <cstddef>

namespace ombrel::testing {

/// `size` bytes of address space, reserved but never backed by memory: no
/// byte of it may be read or written. data() is null when it cannot be had.
class ReservedAddressSpace {
 public:
  explicit ReservedAddressSpace(size_t size);
  ~ReservedAddressSpace();
  ReservedAddressSpace(const ReservedAddressSpace&) = delete;
  ReservedAddressSpace& operator=(const ReservedAddressSpace&) = delete;

  const void* data() const { return data_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_ADDRESS_SPACE_H_
