// The POSIX body of run_lock.h: flock() on a descriptor of the folder.
#include "platform/run_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/posix_errors.h"

namespace ombrel::platform {

RunLock::RunLock(const Folder& folder) {
  // A description of its own: flock() locks belong to the open description,
  // and the folder's own is shared with whatever reads through it. Reading is
  // all that flock() needs.
  descriptor_ = ::openat(folder.descriptor_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor_ < 0) error_ = internal::ErrorOfErrno(errno, std::string());
}

RunLock::~RunLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (descriptor_ >= 0) ::close(descriptor_);
}

RunLock::Outcome RunLock::TryTake() {
  if (taken_) return Outcome::kTaken;
  if (error_ != kErrorSuccess) {
    SetLastError(error_);
    return Outcome::kFailed;
  }
  while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Outcome::kBusy;
    SetLastError(internal::ErrorOfErrno(errno, std::string()));
    return Outcome::kFailed;
  }
  taken_ = true;
  return Outcome::kTaken;
}

}  // namespace ombrel::platform
