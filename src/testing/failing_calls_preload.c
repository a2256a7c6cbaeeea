/* Makes one call of a process that touches files fail, for the tests that
 * start the helper with it in LD_PRELOAD (never linked into the helper):
 *
 *   OMBREL_FAIL_CALL=n      the n-th such call of the process, counted over
 *                           all its threads from 1, fails; unset or 0 for none
 *   OMBREL_FAIL_ERRNO_SHIFT added to n where the errno is chosen, so that
 *                           two sweeps meet other errnos at the same calls
 *   OMBREL_FAIL_CALL_MARK   the file the failing call writes when it is met:
 *                           "call errno-name handle target": target is the
 *                           path the call names or the file its descriptor is
 *                           open on, handle that file's (HandleText), so that
 *                           a test knows which call it made fail
 *
 * The errno is one the call can really give, chosen by n among a few, so
 * that a sweep over n meets each of them. A failing close closes all the
 * same, as Linux does. The marker is written with raw system calls, which
 * are not counted. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

static unsigned long fail_at;
static const char* mark_path;
static unsigned long errno_shift;
static atomic_ulong calls;

__attribute__((constructor)) static void ReadSettings(void) {
  const char* nth = getenv("OMBREL_FAIL_CALL");
  fail_at = nth != NULL ? strtoul(nth, NULL, 10) : 0;
  mark_path = getenv("OMBREL_FAIL_CALL_MARK");
  const char* shift = getenv("OMBREL_FAIL_ERRNO_SHIFT");
  errno_shift = shift != NULL ? strtoul(shift, NULL, 10) : 0;
}

static const char* ErrnoName(int error) {
  switch (error) {
    case EIO:
      return "EIO";
    case ENOSPC:
      return "ENOSPC";
    case EMFILE:
      return "EMFILE";
    case EINTR:
      return "EINTR";
    case EACCES:
      return "EACCES";
    case ENOLCK:
      return "ENOLCK";
    case EOPNOTSUPP:
      return "EOPNOTSUPP";
    case ENOENT:
      return "ENOENT";
    default:
      return "?";
  }
}

/* What `at` and `name` name: the name itself when it is absolute, else the
 * folder's (or the descriptor's) path, then the name; for a name of
 * /proc/self/fd, the file it links to. */
static void Target(int at, const char* name, char* text, size_t size) {
  text[0] = '\0';
  size_t used = 0;
  if (name != NULL && strncmp(name, "/proc/self/fd/", 14) == 0) {
    const long got = syscall(SYS_readlinkat, AT_FDCWD, name, text, size - 1);
    if (got > 0) {
      text[got] = '\0';
      return;
    }
  }
  if (name == NULL || name[0] != '/') {
    char link[64];
    if (at == AT_FDCWD) {
      snprintf(link, sizeof link, "/proc/self/cwd");
    } else {
      snprintf(link, sizeof link, "/proc/self/fd/%d", at);
    }
    const long got = syscall(SYS_readlinkat, AT_FDCWD, link, text, size - 1);
    used = got > 0 ? (size_t)got : 0;
    text[used] = '\0';
  }
  if (name != NULL && name[0] != '\0' && used + 1 < size) {
    snprintf(text + used, size - used, "%s%s", used > 0 ? "/" : "", name);
  }
}

/* The file system's handle of the file open at `fd`, in hex ("-" for none):
 * it tells that file from one made again at its name, even with its inode
 * number. */
static void HandleText(int fd, char* text, size_t size) {
  snprintf(text, size, "-");
  if (fd < 0) return;
  union {
    struct file_handle handle;
    char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  } buffer;
  buffer.handle.handle_bytes = MAX_HANDLE_SZ;
  int mount;
  if (syscall(SYS_name_to_handle_at, fd, "", &buffer.handle, &mount, AT_EMPTY_PATH) != 0) return;
  size_t used = 0;
  for (unsigned i = 0; i < buffer.handle.handle_bytes && used + 3 < size; ++i) {
    used += (size_t)snprintf(text + used, size - used, "%02x", buffer.handle.f_handle[i]);
  }
}

/* Whether this call is the one to fail; if so, `*error` is its errno and the
 * marker is written. */
static int Fails(const char* call, const int* errors, size_t count, int at, const char* name,
                 int* error) {
  if (fail_at == 0) return 0;
  const unsigned long nth = atomic_fetch_add(&calls, 1) + 1;
  if (nth != fail_at) return 0;
  *error = errors[(nth + errno_shift) % count];
  if (mark_path != NULL) {
    char target[4096];
    Target(at, name, target, sizeof target);
    char handle[2 * MAX_HANDLE_SZ + 2];
    HandleText(name == NULL ? at : -1, handle, sizeof handle);
    char line[4900];
    const int size =
        snprintf(line, sizeof line, "%s %s %s %s\n", call, ErrnoName(*error), handle, target);
    const long mark = syscall(SYS_openat, AT_FDCWD, mark_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (mark >= 0) {
      if (size > 0) (void)syscall(SYS_write, (int)mark, line, (size_t)size);
      (void)syscall(SYS_close, (int)mark);
    }
  }
  return 1;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
#define COUNT(array) (sizeof(array) / sizeof(array)[0])

/* Fails the call with -1 and its errno when it is the one. */
#define FAIL_HERE(call, errors, at, name)                        \
  do {                                                           \
    int error_;                                                  \
    if (Fails(call, errors, COUNT(errors), at, name, &error_)) { \
      errno = error_;                                            \
      return -1;                                                 \
    }                                                            \
  } while (0)

static const int kOpenErrors[] = {EIO, EMFILE, EACCES, EINTR};
static const int kReadErrors[] = {EIO, EINTR};
static const int kWriteErrors[] = {EIO, ENOSPC, EINTR};
static const int kSyncErrors[] = {EIO, ENOSPC};
static const int kCloseErrors[] = {EIO, EINTR, ENOSPC};
static const int kMakeErrors[] = {EIO, ENOSPC, EACCES};
static const int kNameErrors[] = {EIO, EACCES};
static const int kDescriptorErrors[] = {EIO};
static const int kLockErrors[] = {EINTR, ENOLCK};
static const int kHandleErrors[] = {EIO, EOPNOTSUPP};

static mode_t ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

#define OPEN(name_, ...)                            \
  int name_(const char* path, int flags, ...) {     \
    va_list arguments;                              \
    va_start(arguments, flags);                     \
    const mode_t mode = ModeOf(flags, arguments);   \
    va_end(arguments);                              \
    FAIL_HERE(#name_, kOpenErrors, AT_FDCWD, path); \
    return REAL(name_)(path, flags, mode);          \
  }
OPEN(open)
OPEN(open64)

#define OPENAT(name_)                                   \
  int name_(int at, const char* path, int flags, ...) { \
    va_list arguments;                                  \
    va_start(arguments, flags);                         \
    const mode_t mode = ModeOf(flags, arguments);       \
    va_end(arguments);                                  \
    FAIL_HERE(#name_, kOpenErrors, at, path);           \
    return REAL(name_)(at, path, flags, mode);          \
  }
OPENAT(openat)
OPENAT(openat64)

ssize_t read(int fd, void* data, size_t size) {
  FAIL_HERE("read", kReadErrors, fd, NULL);
  return REAL(read)(fd, data, size);
}
ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  FAIL_HERE("pread", kReadErrors, fd, NULL);
  return REAL(pread)(fd, data, size, offset);
}
ssize_t pread64(int fd, void* data, size_t size, off64_t offset) {
  FAIL_HERE("pread64", kReadErrors, fd, NULL);
  return REAL(pread64)(fd, data, size, offset);
}
ssize_t write(int fd, const void* data, size_t size) {
  FAIL_HERE("write", kWriteErrors, fd, NULL);
  return REAL(write)(fd, data, size);
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  FAIL_HERE("pwrite", kWriteErrors, fd, NULL);
  return REAL(pwrite)(fd, data, size, offset);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  FAIL_HERE("pwrite64", kWriteErrors, fd, NULL);
  return REAL(pwrite64)(fd, data, size, offset);
}

int fsync(int fd) {
  FAIL_HERE("fsync", kSyncErrors, fd, NULL);
  return REAL(fsync)(fd);
}
int fdatasync(int fd) {
  FAIL_HERE("fdatasync", kSyncErrors, fd, NULL);
  return REAL(fdatasync)(fd);
}
int syncfs(int fd) {
  FAIL_HERE("syncfs", kSyncErrors, fd, NULL);
  return REAL(syncfs)(fd);
}
int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
  FAIL_HERE("sync_file_range", kSyncErrors, fd, NULL);
  return REAL(sync_file_range)(fd, offset, size, flags);
}

int close(int fd) {
  int error;
  if (Fails("close", kCloseErrors, COUNT(kCloseErrors), fd, NULL, &error)) {
    REAL(close)(fd);
    errno = error;
    return -1;
  }
  return REAL(close)(fd);
}

int mkdirat(int at, const char* path, mode_t mode) {
  FAIL_HERE("mkdirat", kMakeErrors, at, path);
  return REAL(mkdirat)(at, path, mode);
}
int unlinkat(int at, const char* path, int flags) {
  FAIL_HERE("unlinkat", kNameErrors, at, path);
  return REAL(unlinkat)(at, path, flags);
}
int renameat(int from_at, const char* from, int to_at, const char* to) {
  FAIL_HERE("renameat", kMakeErrors, from_at, from);
  return REAL(renameat)(from_at, from, to_at, to);
}
int renameat2(int from_at, const char* from, int to_at, const char* to, unsigned int flags) {
  FAIL_HERE("renameat2", kMakeErrors, from_at, from);
  return REAL(renameat2)(from_at, from, to_at, to, flags);
}
int linkat(int from_at, const char* from, int to_at, const char* to, int flags) {
  FAIL_HERE("linkat", kMakeErrors, to_at, to);
  return REAL(linkat)(from_at, from, to_at, to, flags);
}
int fchmod(int fd, mode_t mode) {
  FAIL_HERE("fchmod", kNameErrors, fd, NULL);
  return REAL(fchmod)(fd, mode);
}
int fchmodat(int at, const char* path, mode_t mode, int flags) {
  FAIL_HERE("fchmodat", kNameErrors, at, path);
  return REAL(fchmodat)(at, path, mode, flags);
}

int fstat(int fd, struct stat* info) {
  FAIL_HERE("fstat", kDescriptorErrors, fd, NULL);
  return REAL(fstat)(fd, info);
}
int fstat64(int fd, struct stat64* info) {
  FAIL_HERE("fstat64", kDescriptorErrors, fd, NULL);
  return REAL(fstat64)(fd, info);
}
int fstatat(int at, const char* path, struct stat* info, int flags) {
  FAIL_HERE("fstatat", kNameErrors, at, path);
  return REAL(fstatat)(at, path, info, flags);
}
int fstatat64(int at, const char* path, struct stat64* info, int flags) {
  FAIL_HERE("fstatat64", kNameErrors, at, path);
  return REAL(fstatat64)(at, path, info, flags);
}
int stat(const char* path, struct stat* info) {
  FAIL_HERE("stat", kNameErrors, AT_FDCWD, path);
  return REAL(stat)(path, info);
}
int statx(int at, const char* path, int flags, unsigned int mask, struct statx* info) {
  FAIL_HERE("statx", kNameErrors, at, path);
  return REAL(statx)(at, path, flags, mask, info);
}
int fstatvfs(int fd, struct statvfs* info) {
  FAIL_HERE("fstatvfs", kDescriptorErrors, fd, NULL);
  return REAL(fstatvfs)(fd, info);
}

DIR* fdopendir(int fd) {
  int error;
  if (Fails("fdopendir", kDescriptorErrors, COUNT(kDescriptorErrors), fd, NULL, &error)) {
    errno = error;
    return NULL;
  }
  return REAL(fdopendir)(fd);
}
struct dirent* readdir(DIR* stream) {
  int error;
  if (Fails("readdir", kDescriptorErrors, COUNT(kDescriptorErrors), dirfd(stream), NULL, &error)) {
    errno = error;
    return NULL;
  }
  return REAL(readdir)(stream);
}
struct dirent64* readdir64(DIR* stream) {
  int error;
  if (Fails("readdir64", kDescriptorErrors, COUNT(kDescriptorErrors), dirfd(stream), NULL,
            &error)) {
    errno = error;
    return NULL;
  }
  return REAL(readdir64)(stream);
}

/* Only the copies of a descriptor, which run out as opens do. */
int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
    static const int kCopyErrors[] = {EMFILE};
    FAIL_HERE("fcntl", kCopyErrors, fd, NULL);
  }
  return REAL(fcntl)(fd, command, argument);
}

/* The working folder, removed or closed to the process. */
char* getcwd(char* buffer, size_t size) {
  static const int kFolderErrors[] = {ENOENT, EACCES};
  int error;
  if (Fails("getcwd", kFolderErrors, COUNT(kFolderErrors), AT_FDCWD, NULL, &error)) {
    errno = error;
    return NULL;
  }
  return REAL(getcwd)(buffer, size);
}

int flock(int fd, int operation) {
  FAIL_HERE("flock", kLockErrors, fd, NULL);
  return REAL(flock)(fd, operation);
}
int ftruncate(int fd, off_t size) {
  FAIL_HERE("ftruncate", kSyncErrors, fd, NULL);
  return REAL(ftruncate)(fd, size);
}
int fallocate(int fd, int mode, off_t offset, off_t size) {
  FAIL_HERE("fallocate", kSyncErrors, fd, NULL);
  return REAL(fallocate)(fd, mode, offset, size);
}
int posix_fallocate(int fd, off_t offset, off_t size) {
  int error;
  if (Fails("posix_fallocate", kSyncErrors, COUNT(kSyncErrors), fd, NULL, &error)) return error;
  return REAL(posix_fallocate)(fd, offset, size);
}
int name_to_handle_at(int at, const char* path, struct file_handle* handle, int* mount, int flags) {
  FAIL_HERE("name_to_handle_at", kHandleErrors, at, path);
  return REAL(name_to_handle_at)(at, path, handle, mount, flags);
}
