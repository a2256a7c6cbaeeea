// The POSIX stand-in for the Win32 calls of win32.h.
//
// Error codes. Every failing call maps errno to the code the Win32 call gives
// for the same situation, written down once in ErrorFromErrno:
//   ENOENT        2 (file not found) when the parent folder exists, else
//                 3 (path not found), as Windows tells the two apart
//   ENOTDIR       3        EACCES, EPERM, EISDIR   5
//   EEXIST      183 (a folder made), 80 (a file made)
//   ENOSPC, EDQUOT  112    EFBIG  223 (file too large)
//   EROFS        19        EMFILE, ENFILE  4       ENOMEM  8
//   EBUSY, ETXTBSY 32      EINVAL  87              ENAMETOOLONG  206
//   ENOTEMPTY   145        ELOOP  1921             EXDEV  17
//   EIO        1117        anything else  31 (device not functioning)
// SystemMessage answers from a table of these codes' Windows texts.
//
// Text. Host paths are UTF-8 bytes; a wide path becomes host bytes strictly
// (Boost.Locale, stopping at an unpaired surrogate), and host bytes become
// wide text strictly too, so that a name the host holds but UTF-16 cannot
// (bytes that are not UTF-8) fails as a conversion does instead of turning
// into another name.
#include "platform/win32.h"

#include "platform/interrupt.h"
#include "platform/posix_errors.h"
#include "platform/remove_tree.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/locale/encoding_utf.hpp>

namespace ombrel::platform {
namespace {

thread_local uint32_t last_error = kErrorSuccess;

bool ParentExists(const std::string& host_path) {
  std::string parent = host_path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
  } else {
    parent.resize(slash == 0 ? 1 : slash);
  }
  struct stat info;
  return ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

uint32_t ErrorFromErrno(int error, const std::string& host_path) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return ParentExists(host_path) ? kErrorFileNotFound : kErrorPathNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EFBIG:
      return kErrorFileTooLarge;
    case EROFS:
      return kErrorWriteProtect;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ELOOP:
      return kErrorCantResolveFilename;
    case EXDEV:
      return kErrorNotSameDevice;
    case EIO:
      return kErrorIoDevice;
    default:
      return kErrorGenFailure;
  }
}

// For a name relative to a held folder, whose parent is there by definition.
uint32_t ErrorFromErrnoIn(int error) {
  return error == ENOENT ? kErrorFileNotFound : ErrorFromErrno(error, "/");
}

bool Fail(uint32_t code) {
  last_error = code;
  return false;
}

bool FailErrno(const std::string& host_path) { return Fail(ErrorFromErrno(errno, host_path)); }

// Host bytes as wide text; false for bytes that are not UTF-8.
bool WideFromHost(const std::string& host, std::u16string& wide) {
  try {
    wide = boost::locale::conv::utf_to_utf<char16_t>(host, boost::locale::conv::stop);
    return true;
  } catch (const boost::locale::conv::conversion_error&) {
    return Fail(kErrorNoUnicodeTranslation);
  }
}

// A name read from a folder, for a failure's text only: bytes that are not
// UTF-8 are left out.
std::u16string DisplayName(const char* name) {
  return boost::locale::conv::utf_to_utf<char16_t>(name, boost::locale::conv::skip);
}

uint32_t ReportPath(const std::string& host, uint32_t size, char16_t* buffer) {
  std::u16string path;
  if (!WideFromHost(host, path)) return 0;
  if (path.size() + 1 > size || buffer == nullptr) return static_cast<uint32_t>(path.size() + 1);
  std::memcpy(buffer, path.data(), path.size() * sizeof(char16_t));
  buffer[path.size()] = u'\0';
  return static_cast<uint32_t>(path.size());
}

bool FailErrnoIn() { return Fail(ErrorFromErrnoIn(errno)); }

// A name that is being made has no entry yet: "not found" means that the
// folder it is made in is gone, as Windows says of a missing folder.
bool FailCreate() { return Fail(errno == ENOENT ? kErrorPathNotFound : ErrorFromErrnoIn(errno)); }

// One element of a name as the host names it: UTF-8, with no separator, not
// empty and not "." or "..", so that it can only name an entry of the folder
// it is looked up in.
bool HostName(const std::u16string& name, std::string& host) {
  if (name.empty() || name == u"." || name == u".." ||
      name.find_first_of(std::u16string(u"/\\\0", 3)) != std::u16string::npos) {
    return Fail(kErrorInvalidName);
  }
  try {
    host = boost::locale::conv::utf_to_utf<char>(name, boost::locale::conv::stop);
  } catch (const boost::locale::conv::conversion_error&) {
    return Fail(kErrorInvalidName);
  }
  return true;
}

FileIdentity IdentityOf(const struct stat& info) {
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

bool IsTrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

EntryKind KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::kLink;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISREG(mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

// The file system's handle for `name` in `at` (with AT_EMPTY_PATH and "",
// for `at` itself), not following a link, as 64 bits: it holds the inode's
// generation beside its number, so a file made where a removed one stood
// has another one even when it got the removed one's inode number. 0 where
// the file system gives no handles.
uint64_t GenerationAt(int at, const char* name, int flags) {
#ifdef MAX_HANDLE_SZ
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount;
  if (::name_to_handle_at(at, name, handle, &mount, flags) != 0) return 0;
  uint64_t hash = 14695981039346656037u;
  const auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 1099511628211u; };
  for (size_t i = 0; i < sizeof handle->handle_type; ++i) {
    mix(static_cast<unsigned char>(static_cast<unsigned>(handle->handle_type) >> (8 * i)));
  }
  // The handle's bytes follow its header in the buffer.
  const unsigned char* bytes = buffer + offsetof(file_handle, f_handle);
  for (unsigned i = 0; i < handle->handle_bytes && i < MAX_HANDLE_SZ; ++i) mix(bytes[i]);
  return hash != 0 ? hash : 1;
#else
  (void)at, (void)name, (void)flags;
  return 0;
#endif
}

// Whether the folder open at `descriptor`, found in `parent`, is the root of
// a mount: a file system mounted there, or a folder bound there.
bool IsMountRoot(int descriptor, int parent, const struct stat& info) {
  struct statx extended;
  if (::statx(descriptor, "", AT_EMPTY_PATH, 0, &extended) == 0 &&
      (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Before Linux 5.8: another device. A folder of the same file system bound
  // there goes unseen.
  struct stat above;
  return ::fstat(parent, &above) == 0 && above.st_dev != info.st_dev;
}

// Files the log may be opened in: a regular file with no other name.
bool IsLoneRegularFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// How a folder is opened for `use`: to pass through, with O_PATH, which
// asks for no right on the folder itself, only to search the folders above.
int FolderOpenFlags(FolderUse use) {
#ifdef O_PATH
  if (use == FolderUse::kPassThrough) return O_PATH;
#else
  static_cast<void>(use);
#endif
  return O_RDONLY;
}

// What OpenRegular found.
enum class Opened {
  kFile,     // a regular file, opened
  kFailed,   // nothing opened: errno says why
  kNotFile,  // something else stands there, not opened: `info` says what
};

// Opens `name` in the folder `at` (a path with AT_FDCWD) with `flags` once
// it is seen to be a regular file: opening a device or a FIFO does something
// of its own (a watchdog starts, a tape rewinds, a writer waiting at a FIFO
// goes on), so nothing else is opened at all. The file seen is then opened
// through its descriptor, never by the name again; only where no /proc
// shows the descriptors is the name opened again, and what that opens must
// be the file seen.
Opened OpenRegular(int at, const std::string& name, int flags, int& descriptor, struct stat& info) {
  info = {};
#ifdef O_PATH
  const int seen = ::openat(at, name.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
  if (seen < 0) return Opened::kFailed;
  if (::fstat(seen, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(seen);
    return Opened::kNotFile;
  }
  const FileIdentity identity = IdentityOf(info);
  // The descriptor's /proc entry is a link to the file itself. Its name is
  // made without an allocation, which could throw past the close below.
  char through_proc[32];
  std::snprintf(through_proc, sizeof through_proc, "/proc/self/fd/%d", seen);
  descriptor = ::open(through_proc, flags & ~O_NOFOLLOW);
  const int error = errno;
  ::close(seen);
  if (descriptor < 0 && error == ENOENT) descriptor = ::openat(at, name.c_str(), flags);
  if (descriptor < 0) {
    if (error != ENOENT) errno = error;
    return Opened::kFailed;
  }
  if (::fstat(descriptor, &info) != 0 || IdentityOf(info) != identity) {
    ::close(descriptor);
    descriptor = -1;
    info = {};
    return Opened::kNotFile;
  }
  return Opened::kFile;
#else
  descriptor = ::openat(at, name.c_str(), flags);
  if (descriptor < 0) return Opened::kFailed;
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(descriptor);
    descriptor = -1;
    return Opened::kNotFile;
  }
  return Opened::kFile;
#endif
}

}  // namespace

// The walk's calls (remove_tree.h): a folder's descriptor is held only while
// the walk stands in it, and the walk climbs back through "..".
class TreeWalkOps : public internal::TreeOps {
 public:
  bool HoldsAncestors() const override { return false; }

  bool List(const Folder& folder, std::vector<Child>& children, uint32_t& error) override {
    // A descriptor of its own for the stream, read from the start whatever
    // was read through the folder's before.
    const int descriptor = ::fcntl(folder.descriptor_, F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) return Failed(error);
    // Closed however the listing ends: a name that memory cannot be had for
    // throws out of the loop.
    const std::unique_ptr<DIR, int (*)(DIR*)> held(::fdopendir(descriptor), &::closedir);
    DIR* stream = held.get();
    if (stream == nullptr) {
      const int saved = errno;
      ::close(descriptor);
      errno = saved;
      return Failed(error);
    }
    ::rewinddir(stream);
    errno = 0;
    while (const dirent* child = ::readdir(stream)) {
      const char* name = child->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool is_folder = child->d_type == DT_DIR;
      if (child->d_type == DT_UNKNOWN) {
        struct stat info;
        is_folder = ::fstatat(folder.descriptor_, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(info.st_mode);
      }
      children.push_back({name, is_folder});
      errno = 0;
    }
    const int read_error = errno;
    if (read_error != 0) {
      errno = read_error;
      return Failed(error);
    }
    return true;
  }

  Outcome OpenFolder(const Folder& parent, const NativeString& name, Folder& folder,
                     FileIdentity& identity, uint32_t& error) override {
    const int descriptor =
        ::openat(parent.descriptor_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
      if (errno == ENOENT) return Outcome::kGone;
      if (errno == ELOOP || errno == ENOTDIR) return Outcome::kNotFolder;
      Failed(error);
      return Outcome::kFailed;
    }
    folder.Close();
    folder.descriptor_ = descriptor;
    struct stat info;
    if (::fstat(descriptor, &info) != 0) {
      Failed(error);
      folder.Close();
      return Outcome::kFailed;
    }
    // Another volume, mounted in the folder: never entered, as Windows never
    // enters a volume mounted in a folder, and not removable (rmdir says
    // EBUSY), so it stays, whole, as a failure.
    if (IsMountRoot(descriptor, parent.descriptor_, info)) {
      errno = EBUSY;
      Failed(error);
      folder.Close();
      return Outcome::kFailed;
    }
    // A read-only folder of this process's own is emptied as Windows empties
    // one: it is going, and only its own descriptor is changed (a folder has
    // no other link). Root needs no write permission.
    constexpr mode_t kEmptiable = S_IWUSR | S_IXUSR;
    if ((info.st_mode & kEmptiable) != kEmptiable && info.st_uid == ::geteuid()) {
      ::fchmod(descriptor, (info.st_mode & 07777) | kEmptiable);
    }
    identity = IdentityOf(info);
    return Outcome::kDone;
  }

  bool OpenParent(const Folder& folder, const FileIdentity& expected, Folder& parent,
                  uint32_t& error) override {
    const int descriptor =
        ::openat(folder.descriptor_, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return Failed(error);
    struct stat info;
    if (::fstat(descriptor, &info) != 0 || IdentityOf(info) != expected) {
      ::close(descriptor);
      error = kErrorCantAccessFile;
      return false;
    }
    parent.Close();
    parent.descriptor_ = descriptor;
    return true;
  }

  Outcome RemoveEntry(const Folder& parent, const NativeString& name, uint32_t& error) override {
    if (::unlinkat(parent.descriptor_, name.c_str(), 0) == 0) return Outcome::kDone;
    if (errno == ENOENT) return Outcome::kGone;
    if (errno == EISDIR) return Outcome::kIsFolder;
    Failed(error);
    return Outcome::kFailed;
  }

  bool RemoveFolder(const Folder& parent, const NativeString& name, Folder& folder,
                    uint32_t& error) override {
    folder.Close();
    if (::unlinkat(parent.descriptor_, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      return true;
    }
    return Failed(error);
  }

  bool Share(const Folder& folder, Folder& copy, uint32_t& error) override {
    const int descriptor = ::fcntl(folder.descriptor_, F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) return Failed(error);
    copy.Close();
    copy.descriptor_ = descriptor;
    return true;
  }

  std::u16string Text(const NativeString& name) const override { return DisplayName(name.c_str()); }

 private:
  static bool Failed(uint32_t& error) {
    error = ErrorFromErrnoIn(errno);
    return false;
  }
};

internal::TreeOps& internal::HostTreeOps() {
  static TreeWalkOps ops;
  return ops;
}

const char kLineEnd[] = "\n";

void PrepareProcess() {
  // A parent may close the standard descriptors before it starts the
  // helper: the files the run opens (the log, the data root, a staged file)
  // would take their numbers, and what a library writes to standard error
  // on a fault would be written there. Each one closed is /dev/null (or, on
  // a system without it, a descriptor of / that takes no writes).
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (held == -1) held = ::open("/", O_PATH);
    if (held != -1 && held != fd) ::close(held);  // a number below was free after all
  }
  // A file-size limit (RLIMIT_FSIZE) would end the process with SIGXFSZ in
  // the middle of a file, before it could say why; ignored, the write fails
  // with EFBIG and the run reports it like a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  // Whatever the parent's umask, what the run makes gets the modes it asks
  // for: 0755 for folders, 0644 for files.
  ::umask(022);
  InstallInterruptHandlers();
}

uint32_t LastError() { return last_error; }
void SetLastError(uint32_t code) { last_error = code; }

std::string SystemMessage(uint32_t code) {
  struct Entry {
    uint32_t code;
    const char* text;
  };
  static constexpr Entry kMessages[] = {
      {kErrorSuccess, "The operation completed successfully."},
      {kErrorFileNotFound, "The system cannot find the file specified."},
      {kErrorPathNotFound, "The system cannot find the path specified."},
      {kErrorTooManyOpenFiles, "The system cannot open the file."},
      {kErrorAccessDenied, "Access is denied."},
      {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
      {kErrorNotSameDevice, "The system cannot move the file to a different disk drive."},
      {kErrorWriteProtect, "The media is write protected."},
      {kErrorGenFailure, "A device attached to the system is not functioning."},
      {kErrorSharingViolation,
       "The process cannot access the file because it is being used by another process."},
      {kErrorHandleDiskFull, "The disk is full."},
      {kErrorNotSupported, "The request is not supported."},
      {kErrorFileExists, "The file exists."},
      {kErrorInvalidParameter, "The parameter is incorrect."},
      {kErrorDiskFull, "There is not enough space on the disk."},
      {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
      {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
      {kErrorDirNotEmpty, "The directory is not empty."},
      {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
      {kErrorEnvvarNotFound, "The system could not find the environment option that was entered."},
      {kErrorFilenameExcedRange, "The filename or extension is too long."},
      {kErrorFileTooLarge, "The file size exceeds the limit allowed and cannot be saved."},
      {kErrorDirectory, "The directory name is invalid."},
      {kErrorIoDevice, "The request could not be performed because of an I/O device error."},
      {kErrorNoUnicodeTranslation,
       "No mapping for the Unicode character exists in the target multi-byte code page."},
      {kErrorCantAccessFile, "The file cannot be accessed by the system."},
      {kErrorCantResolveFilename, "The name of the file cannot be resolved by the system."},
  };
  for (const Entry& entry : kMessages) {
    if (entry.code == code) return entry.text;
  }
  return std::string();
}

uint32_t GetTempPathW(uint32_t size, char16_t* buffer) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string folder = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder != "/") folder += '/';
  return ReportPath(folder, size, buffer);
}

uint32_t GetCurrentDirectoryW(uint32_t size, char16_t* buffer) {
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      Fail(ErrorFromErrno(errno, "."));
      return 0;
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return ReportPath(cwd, size, buffer);
}

unsigned AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

bool MemoryLimited() {
  struct rlimit limit;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

bool ResourcesLimited() {
  struct rlimit limit;
  return MemoryLimited() || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 1024;
}

bool GetEnvironmentVariableW(const std::u16string& name, std::u16string& value) {
  std::string host_name;
  if (!HostPath(name, host_name)) return false;
  const char* text = std::getenv(host_name.c_str());
  if (text == nullptr) return Fail(kErrorEnvvarNotFound);
  return WideFromHost(text, value);
}

bool IsTransientError(uint32_t) { return false; }

bool LocalTime(std::time_t time, std::tm& local) { return localtime_r(&time, &local) != nullptr; }

bool HostPath(const std::u16string& path, NativeString& host) {
  if (path.find(u'\0') != std::u16string::npos) return Fail(kErrorInvalidName);
  try {
    host = boost::locale::conv::utf_to_utf<char>(path, boost::locale::conv::stop);
  } catch (const boost::locale::conv::conversion_error&) {
    return Fail(kErrorInvalidName);
  }
  for (char& c : host) {
    if (c == '\\') c = '/';
  }
  return true;
}

std::u16string FoldCase(std::u16string_view text) {
  // Unit by unit, as the file system compares names: a surrogate stays as it
  // is, and so does a letter whose upper case lies outside the BMP. A letter
  // that shares its upper case with another stays too (dotless i and i, long
  // s and s, final and medial sigma), as in Windows' table: folded, two names
  // the file system keeps apart would be taken for one.
  static const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::u16string folded(text);
  for (char16_t& unit : folded) {
    if (unit < 0x80) {
      if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 0x20);
    } else if ((unit < 0xD800 || unit > 0xDFFF) && utf8_locale != nullptr) {
      const wint_t upper = ::towupper_l(unit, utf8_locale);
      if (upper <= 0xFFFF && ::towlower_l(upper, utf8_locale) == unit) {
        unit = static_cast<char16_t>(upper);
      }
    }
  }
  return folded;
}

Folder::~Folder() { Close(); }

Folder::Folder(Folder&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Close();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

bool Folder::Open(const std::u16string& path, FolderUse use) {
  Close();
  std::string host;
  if (!HostPath(path, host)) return false;
  const int descriptor = ::open(host.c_str(), FolderOpenFlags(use) | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENOTDIR && ParentExists(host)) return Fail(kErrorDirectory);
    return FailErrno(host);
  }
  descriptor_ = descriptor;
  internal::CallTestHook(TestPoint::kFolderOpened, path);
  return true;
}

bool Folder::OpenIn(const Folder& parent, const std::u16string& name, FolderUse use) {
  Close();
  std::string host;
  if (!HostName(name, host)) return false;
  const int descriptor = ::openat(parent.descriptor_, host.c_str(),
                                  FolderOpenFlags(use) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat info;
      const bool link =
          ::fstatat(parent.descriptor_, host.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode);
      return Fail(link || errno == ELOOP ? kErrorCantAccessFile : kErrorDirectory);
    }
    return FailErrnoIn();
  }
  descriptor_ = descriptor;
  internal::CallTestHook(TestPoint::kFolderOpened, name);
  return true;
}

bool Folder::CreateIn(const Folder& parent, const std::u16string& name, FolderAccess) {
  Close();
  std::string host;
  if (!HostName(name, host)) return false;
  internal::CallTestHook(TestPoint::kBeforeCreate, name);
  if (::mkdirat(parent.descriptor_, host.c_str(), 0755) != 0) {
    return errno == EEXIST ? Fail(kErrorAlreadyExists) : FailCreate();
  }
  // Made and opened in two steps: what is opened must be a folder of this
  // process's own, which nobody else can have put there in between. A name
  // gone, or naming no folder, is what another put there; an open that
  // fails for a reason of its own (no descriptor left) says so.
  const int descriptor =
      ::openat(parent.descriptor_, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Fail(kErrorAlreadyExists);
    return FailErrnoIn();
  }
  struct stat info;
  if (::fstat(descriptor, &info) != 0) {
    const int saved = errno;
    ::close(descriptor);
    errno = saved;
    return FailErrnoIn();
  }
  if (info.st_uid != ::geteuid()) {
    ::close(descriptor);
    return Fail(kErrorAlreadyExists);
  }
  // The umask of a process that did not prepare itself (tests) may differ.
  if ((info.st_mode & 07777) != 0755 && ::fchmod(descriptor, 0755) != 0) {
    const int saved = errno;
    ::close(descriptor);
    errno = saved;
    return FailErrnoIn();
  }
  descriptor_ = descriptor;
  internal::CallTestHook(TestPoint::kFolderOpened, name);
  return true;
}

bool Folder::IsOpen() const { return descriptor_ >= 0; }

void Folder::Close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

bool Folder::GetIdentity(FileIdentity& identity) const {
  struct stat info;
  if (::fstat(descriptor_, &info) != 0) return FailErrnoIn();
  identity = IdentityOf(info);
  return true;
}

bool Folder::HasTrustedOwner() const {
  struct stat info;
  if (::fstat(descriptor_, &info) != 0) return FailErrnoIn();
  return IsTrustedOwner(info.st_uid) || Fail(kErrorAccessDenied);
}

bool Folder::CloseToOthers() const {
  struct stat info;
  if (::fstat(descriptor_, &info) != 0) return FailErrnoIn();
  constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
  if ((info.st_mode & kOthersWrite) == 0) return true;
  return ::fchmod(descriptor_, info.st_mode & 07777 & ~kOthersWrite) == 0 || FailErrnoIn();
}

bool Folder::Stat(const std::u16string& name, EntryStatus& status) const {
  std::string host;
  if (!HostName(name, host)) return false;
  struct stat info;
  status = EntryStatus();
  if (::fstatat(descriptor_, host.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || FailErrnoIn();
  }
  status.kind = KindOf(info.st_mode);
  status.identity = IdentityOf(info);
  status.size = static_cast<uint64_t>(info.st_size);
  // Looked up by the name once more, which needs no descriptor: a file
  // that showed the identity then and shows the generation now was the
  // same file at both moments, since a removed file's generation does not
  // come back.
  if (status.kind == EntryKind::kFile)
    status.generation = GenerationAt(descriptor_, host.c_str(), 0);
  return true;
}

bool Folder::RemoveFile(const std::u16string& name, const FileIdentity& identity) const {
  std::string host;
  if (!HostName(name, host)) return false;
  struct stat info;
  if (::fstatat(descriptor_, host.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return FailErrnoIn();
  if (!S_ISREG(info.st_mode) || IdentityOf(info) != identity) return Fail(kErrorCantAccessFile);
  return ::unlinkat(descriptor_, host.c_str(), 0) == 0 || FailErrnoIn();
}

bool Folder::FreeSpace(uint64_t& bytes, uint64_t& files) const {
  struct statvfs info;
  if (::fstatvfs(descriptor_, &info) != 0) return FailErrnoIn();
  bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  // Btrfs and others make inodes as they go and report none.
  files = info.f_files == 0 ? UINT64_MAX : static_cast<uint64_t>(info.f_favail);
  return true;
}

bool Folder::CommitFileSystem() const {
  if (::syncfs(descriptor_) != 0) return FailErrnoIn();
  internal::CallTestHook(TestPoint::kCommitted, std::u16string());
  return true;
}

std::optional<RemoveFailure> RemoveTree(const Folder& parent, const std::u16string& parent_path,
                                        const std::u16string& name, base::WorkPool* helpers) {
  std::string host;
  if (!HostName(name, host)) return RemoveFailure{parent_path + u'\\' + name, LastError(), name};
  return internal::RemoveNamed(internal::HostTreeOps(), parent, parent_path, host, helpers);
}

File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

bool File::OpenToRead(const std::u16string& path) {
  Close();
  std::string host;
  if (!HostPath(path, host)) return false;
  // Without waiting: a FIFO planted at the path must not hold the run. A
  // regular file only: a folder is refused as CreateFileW refuses one,
  // anything else (a FIFO, a device, a socket) as a file the system cannot
  // access.
  int descriptor = -1;
  struct stat info;
  switch (OpenRegular(AT_FDCWD, host, O_RDONLY | O_NONBLOCK | O_CLOEXEC, descriptor, info)) {
    case Opened::kFailed:
      return FailErrno(host);
    case Opened::kNotFile:
      return Fail(S_ISDIR(info.st_mode) ? kErrorAccessDenied : kErrorCantAccessFile);
    case Opened::kFile:
      break;
  }
  // Reads of a regular file never wait; the flag goes all the same.
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  descriptor_ = descriptor;
  if (internal::HasTestHook()) name_ = path;
  return true;
}

bool File::CreateIn(const Folder& folder, const std::u16string& name) {
  Close();
  std::string host;
  if (!HostName(name, host)) return false;
  internal::CallTestHook(TestPoint::kBeforeCreate, name);
  // O_EXCL: a link, a folder or a file standing there is never written
  // through; it fails as an existing file.
  const int descriptor = ::openat(folder.descriptor_, host.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (descriptor < 0) return errno == EEXIST ? Fail(kErrorFileExists) : FailCreate();
  // 0644 whatever the umask of a process that did not prepare itself (tests);
  // a file system that keeps no modes keeps its own.
  ::fchmod(descriptor, 0644);
  descriptor_ = descriptor;
  if (internal::HasTestHook()) name_ = name;
  return true;
}

bool File::OpenLogIn(const Folder& folder, const std::u16string& name) {
  Close();
  std::string host;
  if (!HostName(name, host)) return false;
  if (!folder.HasTrustedOwner()) return Fail(kErrorCantAccessFile);
  // Without waiting, so that a FIFO planted there cannot hold the run; a log
  // that was there already must be one the run may trust.
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  int descriptor = ::openat(folder.descriptor_, host.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  struct stat info;
  if (descriptor < 0 && errno == EEXIST) {
    created = false;
    Opened opened = OpenRegular(folder.descriptor_, host, kFlags, descriptor, info);
    // A log the process may write but not read is appended to all the same.
    if (opened == Opened::kFailed && errno == EACCES) {
      opened =
          OpenRegular(folder.descriptor_, host, (kFlags & ~O_RDWR) | O_WRONLY, descriptor, info);
    }
    // A folder as Windows answers for one.
    if (opened == Opened::kNotFile) {
      return Fail(S_ISDIR(info.st_mode) ? kErrorAccessDenied : kErrorCantAccessFile);
    }
  }
  if (descriptor < 0) {
    return errno == ELOOP ? Fail(kErrorCantAccessFile) : FailErrnoIn();
  }
  if (::fstat(descriptor, &info) != 0 || !IsLoneRegularFile(info) ||
      (!created && !IsTrustedOwner(info.st_uid)) ||
      ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(descriptor);
    return Fail(kErrorCantAccessFile);
  }
  descriptor_ = descriptor;
  return true;
}

bool File::IsOpen() const { return descriptor_ >= 0; }

bool File::Write(const void* data, size_t size) {
  if (descriptor_ < 0) return Fail(kErrorInvalidParameter);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(descriptor_, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return FailErrno("");
    if (put == 0) return Fail(kErrorDiskFull);
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool File::WriteAt(uint64_t offset, const void* data, size_t size) const {
  if (descriptor_ < 0) return Fail(kErrorInvalidParameter);
  if (offset > static_cast<uint64_t>(INT64_MAX) - size) return Fail(kErrorInvalidParameter);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::pwrite(descriptor_, bytes, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return FailErrno("");
    if (put == 0) return Fail(kErrorDiskFull);
    bytes += put;
    offset += static_cast<uint64_t>(put);
    size -= static_cast<size_t>(put);
  }
  return true;
}

int64_t File::Read(void* data, size_t size) {
  if (descriptor_ < 0) return Fail(kErrorInvalidParameter), -1;
  for (;;) {
    const ssize_t got = ::read(descriptor_, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FailErrno(""), -1;
    return got;
  }
}

int64_t File::ReadAt(uint64_t offset, void* data, size_t size) const {
  if (descriptor_ < 0) return Fail(kErrorInvalidParameter), -1;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  for (;;) {
    const ssize_t got = ::pread(descriptor_, data, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FailErrno(""), -1;
    return got;
  }
}

int64_t File::Size() const {
  if (descriptor_ < 0) return Fail(kErrorInvalidParameter), -1;
  struct stat info;
  if (::fstat(descriptor_, &info) != 0) return FailErrno(""), -1;
  return info.st_size;
}

bool File::GetIdentity(FileIdentity& identity) const {
  struct stat info;
  if (::fstat(descriptor_, &info) != 0) return FailErrnoIn();
  identity = IdentityOf(info);
  return true;
}

uint64_t File::Generation() const {
  return descriptor_ < 0 ? 0 : GenerationAt(descriptor_, "", AT_EMPTY_PATH);
}

bool File::CopyPermissionsFrom(const File& source) {
  struct stat info;
  if (::fstat(source.descriptor_, &info) != 0) return FailErrnoIn();
  // A copy is plain and writable: no setuid, setgid or sticky bit, and the
  // owner may write it, so that the next clean-out or an entry of the same
  // name can replace it. Nobody else may: the source may be anyone's, the
  // copy is staged.
  if (::fchmod(descriptor_, (info.st_mode & 0755) | S_IWUSR) == 0) return true;
  // A file system that cannot hold modes (FAT through FUSE) keeps its own.
  if (errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP) return true;
  return FailErrnoIn();
}

void File::StartWriteBack(uint64_t offset, uint64_t size) const {
#ifdef __linux__
  // Only starts the write-out: the final syncfs waits for it and reports
  // what failed, so the result here says nothing the run needs.
  if (descriptor_ >= 0 && offset <= static_cast<uint64_t>(INT64_MAX) &&
      size <= static_cast<uint64_t>(INT64_MAX) - offset) {
    (void)::sync_file_range(descriptor_, static_cast<off_t>(offset), static_cast<off_t>(size),
                            SYNC_FILE_RANGE_WRITE);
  }
#else
  (void)offset;
  (void)size;
#endif
}

bool File::Commit() { return descriptor_ >= 0 || Fail(kErrorInvalidParameter); }

bool File::Remove(const Folder& folder, const std::u16string& name) {
  FileIdentity identity;
  const bool known = GetIdentity(identity);
  Close();
  return known && folder.RemoveFile(name, identity);
}

bool File::Close() {
  if (descriptor_ < 0) return true;
  const int result = ::close(descriptor_);
  descriptor_ = -1;
  if (result != 0 && errno != EINTR) return FailErrno("");
  if (!name_.empty()) {
    internal::CallTestHook(TestPoint::kFileClosed, name_);
    name_.clear();
  }
  return true;
}

uint32_t internal::ErrorOfErrno(int error, const std::string& host_path) {
  return ErrorFromErrno(error, host_path);
}

}  // namespace ombrel::platform
