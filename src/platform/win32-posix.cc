// The POSIX stand-in for the Win32 calls of win32.h.
//
// Error codes. Every failing call maps errno to the code the Win32 call gives
// for the same situation, written down once in ErrorFromErrno:
//   ENOENT        2 (file not found) when the parent folder exists, else
//                 3 (path not found), as Windows tells the two apart
//   ENOTDIR       3        EACCES, EPERM, EISDIR   5
//   EEXIST      183 (mkdir), 80 for a file that must not exist (copy)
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

#include "platform/tree_removal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <sys/stat.h>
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

// RemoveTree's calls (tree_removal.h). Entries are named by their host
// paths; the wide path of a failure is the top's with the names below it
// as far as they are UTF-8.
class TreeOps {
 public:
  struct Entry {
    std::string host;
    bool is_folder = false;
  };
  // The folder's descriptor, so that each removal in it is one lookup of a
  // name, not of the whole path (and a folder swapped for a link meanwhile
  // is not followed); -1 when it cannot be opened, and paths are used.
  class Place {
   public:
    Place() = default;
    explicit Place(int descriptor) : descriptor_(descriptor) {}
    Place(Place&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Place& operator=(Place&& other) noexcept {
      std::swap(descriptor_, other.descriptor_);
      return *this;
    }
    ~Place() {
      if (descriptor_ >= 0) ::close(descriptor_);
    }
    int descriptor() const { return descriptor_; }

   private:
    int descriptor_ = -1;
  };

  TreeOps(const std::string& top_host, const std::u16string& top_wide)
      : top_host_size_(top_host.size()), top_wide_(top_wide) {}

  bool IsRealFolder(const Entry& entry) const { return entry.is_folder; }
  bool Prepare(const Entry&, uint32_t&) { return true; }

  // The names are read whole before any is removed, so that no folder stays
  // open while the walk goes deeper.
  bool List(const Entry& entry, std::vector<Entry>& children, uint32_t& error) {
    const int descriptor =
        ::open(entry.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return Failed(entry, error);
    DIR* folder = ::fdopendir(descriptor);
    if (folder == nullptr) {
      const int saved = errno;
      ::close(descriptor);
      errno = saved;
      return Failed(entry, error);
    }
    errno = 0;
    while (const dirent* child = ::readdir(folder)) {
      const char* name = child->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool child_is_folder = child->d_type == DT_DIR;
      if (child->d_type == DT_UNKNOWN) {
        struct stat info;
        child_is_folder =
            ::fstatat(descriptor, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      }
      children.push_back({entry.host + '/' + name, child_is_folder});
      errno = 0;
    }
    const int read_error = errno;
    ::closedir(folder);
    if (read_error != 0) {
      errno = read_error;
      return Failed(entry, error);
    }
    return true;
  }

  bool Remove(const Entry& entry, uint32_t& error) {
    const int removed =
        entry.is_folder ? ::rmdir(entry.host.c_str()) : ::unlink(entry.host.c_str());
    return removed == 0 || Failed(entry, error);
  }

  Place Enter(const Entry& folder) {
    return Place(::open(folder.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  bool RemoveIn(const Place& place, const Entry& entry, uint32_t& error) {
    if (place.descriptor() < 0) return Remove(entry, error);
    const char* name = entry.host.c_str() + entry.host.rfind('/') + 1;
    return ::unlinkat(place.descriptor(), name, 0) == 0 || Failed(entry, error);
  }

  std::u16string Describe(const Entry& entry) const {
    std::u16string below = DisplayName(entry.host.c_str() + top_host_size_);
    for (char16_t& unit : below) {
      if (unit == u'/') unit = u'\\';
    }
    return top_wide_ + below;
  }

 private:
  static bool Failed(const Entry& entry, uint32_t& error) {
    error = ErrorFromErrno(errno, entry.host);
    return false;
  }

  size_t top_host_size_;
  std::u16string top_wide_;
};

// What stands at the top of a tree to remove, looked at without following a
// link; false with `result` filled in when nothing can be removed there.
bool TreeTop(const std::u16string& path, TreeOps::Entry& top, RemoveTreeResult& result) {
  if (!HostPath(path, top.host)) {
    result.error = LastError();
    result.failed_path = path;
    return false;
  }
  struct stat info;
  if (::lstat(top.host.c_str(), &info) != 0) {
    // Nothing there: no entry, or a file where a folder of the path should be.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    result.error = ErrorFromErrno(errno, top.host);
    result.failed_path = path;
    return false;
  }
  top.is_folder = S_ISDIR(info.st_mode);
  return true;
}

// Files the log may be opened in: a regular file with no other name.
bool IsLoneRegularFile(int descriptor) {
  struct stat info;
  if (::fstat(descriptor, &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

int OpenLog(const std::string& host) {
  // The folder without a trailing '/', which would make open() follow a link.
  size_t slash = host.rfind('/');
  const std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
  while (slash != std::string::npos && slash > 0 && host[slash - 1] == '/') --slash;
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : host.substr(0, slash);
  // The folder is opened without following a link, and the file inside that
  // very folder, so that neither can be swapped for a link in between.
  const int folder_descriptor =
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_descriptor < 0) return FailErrno(host), -1;
  // Non-blocking, so that a FIFO planted there cannot hold the run.
  const int descriptor =
      ::openat(folder_descriptor, name.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  const int error = errno;
  ::close(folder_descriptor);
  if (descriptor < 0) {
    errno = error;
    return FailErrno(host), -1;
  }
  if (!IsLoneRegularFile(descriptor) ||
      ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(descriptor);
    return Fail(kErrorCantAccessFile), -1;
  }
  return descriptor;
}

}  // namespace

const char kLineEnd[] = "\n";

void PrepareProcess() {
  // A file-size limit (RLIMIT_FSIZE) would end the process with SIGXFSZ in
  // the middle of a file, before it could say why; ignored, the write fails
  // with EFBIG and the run reports it like a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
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

bool CreateDirectoryW(const std::u16string& path) {
  std::string host;
  if (!HostPath(path, host)) return false;
  if (::mkdir(host.c_str(), 0777) == 0) return true;
  return FailErrno(host);
}

EntryKind GetEntryKind(const std::u16string& path) {
  std::string host;
  if (!HostPath(path, host)) return EntryKind::kNone;
  struct stat info;
  if (::lstat(host.c_str(), &info) != 0) return FailErrno(host), EntryKind::kNone;
  if (S_ISLNK(info.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(info.st_mode)) return EntryKind::kFolder;
  if (S_ISREG(info.st_mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

bool IsEmptyFolder(const std::u16string& path) {
  std::string host;
  if (!HostPath(path, host)) return false;
  const int descriptor = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return FailErrno(host);
  DIR* folder = ::fdopendir(descriptor);
  if (folder == nullptr) {
    ::close(descriptor);
    return FailErrno(host);
  }
  bool empty = true;
  while (const dirent* child = ::readdir(folder)) {
    if (std::strcmp(child->d_name, ".") != 0 && std::strcmp(child->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(folder);
  return empty ? true : Fail(kErrorDirNotEmpty);
}

bool CopyFileW(const std::u16string& from, const std::u16string& to, bool fail_if_exists) {
  std::string source_path;
  std::string target_path;
  if (!HostPath(from, source_path) || !HostPath(to, target_path)) return false;
  const int source = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return FailErrno(source_path);
  struct stat info;
  const bool stated = ::fstat(source, &info) == 0;
  if (!stated || S_ISDIR(info.st_mode)) {
    const uint32_t code = stated ? kErrorAccessDenied : ErrorFromErrno(errno, "");
    ::close(source);
    return Fail(code);
  }
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fail_if_exists ? O_EXCL : O_TRUNC);
  const int target = ::open(target_path.c_str(), flags, info.st_mode & 07777);
  if (target < 0) {
    const uint32_t code = errno == EEXIST ? kErrorFileExists : ErrorFromErrno(errno, target_path);
    ::close(source);
    return Fail(code);
  }
  uint32_t code = kErrorSuccess;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(source, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      code = ErrorFromErrno(errno, "");
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(target, chunk + done, got - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        code = ErrorFromErrno(errno, "");
        break;
      }
      done += put;
    }
    if (code != kErrorSuccess) break;
  }
  // The mode given to open() is cut by the umask; the copy keeps the source's.
  if (code == kErrorSuccess && ::fchmod(target, info.st_mode & 07777) != 0) {
    code = ErrorFromErrno(errno, "");
  }
  if (::close(target) != 0 && code == kErrorSuccess) code = ErrorFromErrno(errno, "");
  ::close(source);
  if (code != kErrorSuccess) {
    // CopyFileW leaves no partial target behind.
    ::unlink(target_path.c_str());
    return Fail(code);
  }
  return true;
}

bool MakeWritable(const std::u16string& path) {
  std::string host;
  if (!HostPath(path, host)) return false;
  struct stat info;
  if (::lstat(host.c_str(), &info) != 0) return FailErrno(host);
  if ((info.st_mode & S_IWUSR) != 0) return true;
  if (::chmod(host.c_str(), (info.st_mode & 07777) | S_IWUSR) != 0) return FailErrno(host);
  return true;
}

RemoveTreeResult internal::RemoveTreeWith(const std::u16string& path, WorkPool* helpers) {
  RemoveTreeResult result;
  TreeOps::Entry top;
  if (!TreeTop(path, top, result)) return result;
  TreeOps ops(top.host, path);
  return internal::RemoveWith(ops, std::move(top), helpers);
}

bool DeleteFileW(const std::u16string& path) {
  std::string host;
  if (!HostPath(path, host)) return false;
  struct stat info;
  // DeleteFileW refuses a folder, with access denied.
  if (::lstat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Fail(kErrorAccessDenied);
  return ::unlink(host.c_str()) == 0 || FailErrno(host);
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
  // is, and so does a letter whose upper case lies outside the BMP.
  static const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::u16string folded(text);
  for (char16_t& unit : folded) {
    if (unit < 0x80) {
      if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 0x20);
    } else if ((unit < 0xD800 || unit > 0xDFFF) && utf8_locale != nullptr) {
      const wint_t upper = ::towupper_l(unit, utf8_locale);
      if (upper <= 0xFFFF) unit = static_cast<char16_t>(upper);
    }
  }
  return folded;
}

bool File::Open(const std::u16string& path, Mode mode) {
  Close();
  RememberPathForHook(path);
  std::string host;
  if (!HostPath(path, host)) return false;
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kReadRegular:
      // Without blocking: opening a FIFO for reading would wait for a writer.
      flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY;
      break;
    case Mode::kCreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
      break;
    case Mode::kAppendLog:
      descriptor_ = OpenLog(host);
      return descriptor_ >= 0;
  }
  descriptor_ = ::open(host.c_str(), flags, 0666);
  if (descriptor_ < 0) return FailErrno(host);
  if (mode == Mode::kRead) {
    struct stat info;
    if (::fstat(descriptor_, &info) == 0 && S_ISDIR(info.st_mode)) {
      Close();
      return Fail(kErrorAccessDenied);
    }
  } else if (mode == Mode::kReadRegular) {
    // A regular file, as the descriptor says; a folder is refused as
    // CreateFileW refuses one, anything else (a FIFO, a device, a socket)
    // as a file the system cannot access. Reads then block as usual.
    struct stat info;
    const bool known = ::fstat(descriptor_, &info) == 0;
    if (!known || !S_ISREG(info.st_mode)) {
      Close();
      return Fail(known && S_ISDIR(info.st_mode) ? kErrorAccessDenied : kErrorCantAccessFile);
    }
    const int status = ::fcntl(descriptor_, F_GETFL);
    if (status < 0 || ::fcntl(descriptor_, F_SETFL, status & ~O_NONBLOCK) != 0) {
      const int saved = errno;
      Close();
      errno = saved;
      return FailErrno(host);
    }
  }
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

bool File::Close() {
  if (descriptor_ < 0) return true;
  const int result = ::close(descriptor_);
  descriptor_ = -1;
  if (result != 0 && errno != EINTR) return FailErrno("");
  NotifyClosedHook();
  return true;
}

}  // namespace ombrel::platform
