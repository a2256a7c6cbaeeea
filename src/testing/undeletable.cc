/*
 * Holds an entry against removal for an object's lifetime: by an open handle on Windows, by the
 * inode's immutable flag on Linux. The constructor leaves either a hold or a reason in why_not_,
 * and the destructor undoes the hold only when that reason is empty.
 */
#include "testing/undeletable.h"

#ifdef _WIN32
#include "platform/windows_api.h"
#include "text/text.h"
#elif defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace ombrel::testing {
namespace {

#ifdef __linux__
// Sets or clears the immutable flag; empty when done, else why not.
std::string SetImmutable(const std::string& path, bool on) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes it fail on a symbolic
  // link rather than flag its target.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return "cannot open " + path;
  int flags = 0;
  std::string why;
  if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
    why = "this file system keeps no inode flags (chattr +i)";
  } else {
    // The flags are read first and written back whole, so the inode's other flags survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) != 0) {
      why = "cannot make an entry immutable here (root on ext4 or alike can)";
    }
  }
  ::close(descriptor);
  return why;
}
#endif

}  // namespace

Undeletable::Undeletable(const std::string& path) : path_(path) {
#ifdef _WIN32
  const HANDLE handle =
      ::CreateFileW(reinterpret_cast<const wchar_t*>(Utf8ToWide(path).c_str()), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    why_not_ = "cannot hold " + path + " open";
  } else {
    handle_ = handle;
  }
#elif defined(__linux__)
  why_not_ = SetImmutable(path, true);
#else
  why_not_ = "no immutable entries on this system";
#endif
}

Undeletable::~Undeletable() {
  if (!why_not_.empty()) return;
#ifdef _WIN32
  ::CloseHandle(static_cast<HANDLE>(handle_));
#elif defined(__linux__)
  SetImmutable(path_, false);
#endif
}

}  // namespace ombrel::testing
