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
// FormatMessageA answers from a table of these codes' Windows texts.
//
// Code pages. The process code page is UTF-8 (65001). The conversions follow
// Windows' rules for CP_UTF8: MB_ERR_INVALID_CHARS rejects every invalid
// sequence (overlong forms, encoded surrogates, values above 10FFFF);
// WC_ERR_INVALID_CHARS rejects unpaired surrogates; any other flag, or a
// used-default query, is refused with 1004 (invalid flags). Where Windows puts
// U+FFFD for what cannot be converted without flags, this stand-in puts the
// default character '?', as an ANSI code page would.
#include "platform/win32.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel::platform {
namespace {

constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorFileTooLarge = 223;
constexpr uint32_t kErrorIoDevice = 1117;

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

// UTF-8 of one code point; surrogates are encoded on their own (three bytes).
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one strict UTF-8 sequence at `in[i]`; returns its length, or 0 when
// it is invalid (overlong, surrogate, above 10FFFF, cut short).
size_t DecodeUtf8(std::string_view in, size_t i, uint32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  const unsigned char b = byte(i);
  size_t length;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (in.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

std::u16string Utf8ToUtf16Lenient(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    uint32_t cp;
    const size_t length = DecodeUtf8(in, i, cp);
    if (length == 0) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += length;
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// UTF-16 to UTF-8. `lone` says what becomes of an unpaired surrogate: encoded
// on its own (WTF-8, for host paths), '?' or nothing with a failure.
enum class LoneSurrogate { kEncode, kDefaultChar, kFail };
bool Utf16ToUtf8(std::u16string_view in, LoneSurrogate lone, std::string& out, bool* used_default) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t u = in[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((u & 0x3FF) << 10 | (in[i + 1] & 0x3FF)), out);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      switch (lone) {
        case LoneSurrogate::kEncode:
          AppendUtf8(u, out);
          break;
        case LoneSurrogate::kDefaultChar:
          out += '?';
          if (used_default != nullptr) *used_default = true;
          break;
        case LoneSurrogate::kFail:
          return false;
      }
    } else {
      AppendUtf8(u, out);
    }
  }
  return true;
}

std::u16string Utf16FromHost(const std::string& host) { return Utf8ToUtf16Lenient(host); }

uint32_t ReportPath(const std::u16string& path, uint32_t size, char16_t* buffer) {
  if (path.size() + 1 > size || buffer == nullptr) return static_cast<uint32_t>(path.size() + 1);
  std::memcpy(buffer, path.data(), path.size() * sizeof(char16_t));
  buffer[path.size()] = u'\0';
  return static_cast<uint32_t>(path.size());
}

std::string HostPathOf(const std::u16string& path) {
  std::string out;
  Utf16ToUtf8(path, LoneSurrogate::kEncode, out, nullptr);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

uint32_t LastError() { return last_error; }
void SetLastError(uint32_t code) { last_error = code; }

uint32_t GetTempPathW(uint32_t size, char16_t* buffer) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string folder = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder != "/") folder += '/';
  return ReportPath(Utf16FromHost(folder), size, buffer);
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
  return ReportPath(Utf16FromHost(cwd), size, buffer);
}

bool CreateDirectoryW(const std::u16string& path) {
  const std::string host = HostPathOf(path);
  if (::mkdir(host.c_str(), 0777) == 0) return true;
  return FailErrno(host);
}

bool IsFile(const std::u16string& path) {
  const std::string host = HostPathOf(path);
  struct stat info;
  if (::stat(host.c_str(), &info) != 0) return FailErrno(host);
  return !S_ISDIR(info.st_mode);
}

bool CopyFileW(const std::u16string& from, const std::u16string& to, bool fail_if_exists) {
  const std::string source_path = HostPathOf(from);
  const std::string target_path = HostPathOf(to);
  const int source = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return FailErrno(source_path);
  struct stat info;
  const bool stated = ::fstat(source, &info) == 0;
  if (!stated || S_ISDIR(info.st_mode)) {
    const uint32_t code = stated ? kErrorAccessDenied : ErrorFromErrno(errno, "");
    ::close(source);
    return Fail(code);
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC);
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

uint32_t ProcessCodePage() { return kCodePageUtf8; }

int MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* in, int in_length,
                        char16_t* out, int out_size) {
  if (code_page != kCodePageUtf8 || in == nullptr || in_length == 0 || out_size < 0) {
    return Fail(kErrorInvalidParameter), 0;
  }
  if ((flags & ~kMbErrInvalidChars) != 0) return Fail(kErrorInvalidFlags), 0;
  const std::string_view text(in, in_length < 0 ? std::strlen(in) + 1 : in_length);
  std::u16string wide;
  if (flags & kMbErrInvalidChars) {
    wide.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      uint32_t cp;
      const size_t length = DecodeUtf8(text, i, cp);
      if (length == 0) return Fail(kErrorNoUnicodeTranslation), 0;
      i += length;
      if (cp >= 0x10000) {
        wide += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        wide += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        wide += static_cast<char16_t>(cp);
      }
    }
  } else {
    wide = Utf8ToUtf16Lenient(text);
  }
  if (wide.size() > INT_MAX) return Fail(kErrorInvalidParameter), 0;
  if (out_size == 0) return static_cast<int>(wide.size());
  if (out == nullptr) return Fail(kErrorInvalidParameter), 0;
  if (wide.size() > static_cast<size_t>(out_size)) return Fail(kErrorInsufficientBuffer), 0;
  std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(uint32_t code_page, uint32_t flags, const char16_t* in, int in_length,
                        char* out, int out_size, bool* used_default) {
  if (code_page != kCodePageUtf8 || in == nullptr || in_length == 0 || out_size < 0) {
    return Fail(kErrorInvalidParameter), 0;
  }
  if ((flags & ~kWcErrInvalidChars) != 0) return Fail(kErrorInvalidFlags), 0;
  if (used_default != nullptr) return Fail(kErrorInvalidParameter), 0;
  size_t length = in_length;
  if (in_length < 0) {
    length = 0;
    while (in[length] != u'\0') ++length;
    ++length;
  }
  std::string narrow;
  const LoneSurrogate lone =
      (flags & kWcErrInvalidChars) ? LoneSurrogate::kFail : LoneSurrogate::kDefaultChar;
  if (!Utf16ToUtf8(std::u16string_view(in, length), lone, narrow, nullptr)) {
    return Fail(kErrorNoUnicodeTranslation), 0;
  }
  if (narrow.size() > INT_MAX) return Fail(kErrorInvalidParameter), 0;
  if (out_size == 0) return static_cast<int>(narrow.size());
  if (out == nullptr) return Fail(kErrorInvalidParameter), 0;
  if (narrow.size() > static_cast<size_t>(out_size)) return Fail(kErrorInsufficientBuffer), 0;
  std::memcpy(out, narrow.data(), narrow.size());
  return static_cast<int>(narrow.size());
}

std::string FormatMessageA(uint32_t code) {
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
      {kErrorFilenameExcedRange, "The filename or extension is too long."},
      {kErrorFileTooLarge, "The file size exceeds the limit allowed and cannot be saved."},
      {kErrorDirectory, "The directory name is invalid."},
      {kErrorInvalidFlags, "Invalid flags."},
      {kErrorIoDevice, "The request could not be performed because of an I/O device error."},
      {kErrorNoUnicodeTranslation,
       "No mapping for the Unicode character exists in the target multi-byte code page."},
      {kErrorCantResolveFilename, "The name of the file cannot be resolved by the system."},
  };
  for (const Entry& entry : kMessages) {
    if (entry.code == code) return entry.text;
  }
  return std::string();
}

bool LocalTime(std::time_t time, std::tm& local) { return localtime_r(&time, &local) != nullptr; }

std::string HostPath(const std::string& path) {
  std::string host = path;
  for (char& c : host) {
    if (c == '\\') c = '/';
  }
  return host;
}

NativeString NativePath(const std::u16string& path) { return HostPathOf(path); }

// boost::filesystem::path::parent_path() of Boost 1.74 under the Windows
// grammar: both separators, drive prefixes ("C:") and network shares ("//x").
std::string WindowsParentPath(const std::string& name) {
  const size_t size = name.size();
  if (size == 0) return std::string();
  // Start of the last element ("filename_pos").
  size_t end_pos;
  if (size == 2 && IsSeparator(name[0]) && IsSeparator(name[1])) {
    end_pos = 0;
  } else if (IsSeparator(name[size - 1])) {
    end_pos = size - 1;
  } else {
    size_t pos = name.find_last_of("/\\", size - 1);
    if (pos == std::string::npos && size > 1) pos = name.find_last_of(':', size - 2);
    end_pos = (pos == std::string::npos || (pos == 1 && IsSeparator(name[0]))) ? 0 : pos + 1;
  }
  const bool filename_was_separator = end_pos < size && IsSeparator(name[end_pos]);
  // Where the root directory stands, if the name has one ("root_directory_start").
  size_t root_dir_pos = std::string::npos;
  if (end_pos > 2 && name[1] == ':' && IsSeparator(name[2])) {
    root_dir_pos = 2;
  } else if (end_pos == 2 && IsSeparator(name[0]) && IsSeparator(name[1])) {
    root_dir_pos = std::string::npos;
  } else if (end_pos > 4 && IsSeparator(name[0]) && IsSeparator(name[1]) && name[2] == '?' &&
             IsSeparator(name[3])) {
    const size_t pos = name.find_first_of("/\\", 4);
    root_dir_pos = pos < end_pos ? pos : std::string::npos;
  } else if (end_pos > 3 && IsSeparator(name[0]) && IsSeparator(name[1]) && !IsSeparator(name[2])) {
    const size_t pos = name.find_first_of("/\\", 2);
    root_dir_pos = pos < end_pos ? pos : std::string::npos;
  } else if (end_pos > 0 && IsSeparator(name[0])) {
    root_dir_pos = 0;
  }
  // Drop the separators before the last element, unless they are the root.
  while (end_pos > 0 && end_pos - 1 != root_dir_pos && IsSeparator(name[end_pos - 1])) {
    --end_pos;
  }
  if (end_pos == 1 && root_dir_pos == 0 && filename_was_separator) return std::string();
  return name.substr(0, end_pos);
}

bool File::Open(const std::u16string& path, Mode mode) {
  Close();
  RememberPathForHook(path);
  const std::string host = HostPathOf(path);
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kCreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  descriptor_ = ::open(host.c_str(), flags, 0666);
  if (descriptor_ < 0) return FailErrno(host);
  if (mode == Mode::kRead) {
    struct stat info;
    if (::fstat(descriptor_, &info) == 0 && S_ISDIR(info.st_mode)) {
      Close();
      return Fail(kErrorAccessDenied);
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

int64_t File::Read(void* data, size_t size) {
  if (descriptor_ < 0) return Fail(kErrorInvalidParameter), -1;
  for (;;) {
    const ssize_t got = ::read(descriptor_, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FailErrno(""), -1;
    return got;
  }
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
