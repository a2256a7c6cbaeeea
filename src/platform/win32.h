// The Win32 calls the helper is built on, behind one contract with two bodies:
// win32-win32.cc calls the real API, win32-posix.cc stands in for it on POSIX
// systems with the same results and the same Windows error codes, so that the
// code above this folder reads the same on both.
//
// Error rule: a call that fails returns false (or 0) and leaves a Windows error
// code for LastError(), exactly like GetLastError() after the Win32 call.
//
// Where the two bodies must differ, the difference is written down here once:
// - Paths: the system composes Windows paths with '\'. On POSIX every '\'
//   becomes '/' where a path reaches the host file system (HostPath); the text
//   that is composed, joined and logged is unchanged.
// - Code pages: POSIX has none; its process code page is UTF-8 (65001).
// - Exit codes: a POSIX parent sees the exit code modulo 256 (1603 as 67).
#ifndef OMBREL_PLATFORM_WIN32_H_
#define OMBREL_PLATFORM_WIN32_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace ombrel::platform {

/// Windows error codes, the same values on every platform.
enum ErrorCode : uint32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorNotEnoughMemory = 8,
  kErrorWriteProtect = 19,
  kErrorSharingViolation = 32,
  kErrorHandleDiskFull = 39,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorDirectory = 267,
  kErrorInvalidFlags = 1004,
  kErrorNoUnicodeTranslation = 1113,
  kErrorCantResolveFilename = 1921,
};

/// Code page numbers and the flags of the conversion calls, as Win32 defines them.
constexpr uint32_t kCodePageUtf8 = 65001;
constexpr uint32_t kMbErrInvalidChars = 0x00000008;
constexpr uint32_t kWcNoBestFitChars = 0x00000400;
constexpr uint32_t kWcErrInvalidChars = 0x00000080;

/// The platform's wide path characters: wchar_t on Windows, UTF-8 bytes on POSIX.
#ifdef _WIN32
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif
using NativeString = std::basic_string<NativeChar>;

/// GetLastError(): the code left by the last failing call of this layer.
uint32_t LastError();
/// SetLastError().
void SetLastError(uint32_t code);

/// GetTempPathW into `buffer` of `size` units: the length without the
/// terminating zero when it fits, the size needed when it does not, 0 on failure.
/// POSIX: $TMPDIR when set and not empty, else /tmp, with one trailing '/'.
uint32_t GetTempPathW(uint32_t size, char16_t* buffer);

/// GetCurrentDirectoryW: as GetTempPathW, for the working directory.
uint32_t GetCurrentDirectoryW(uint32_t size, char16_t* buffer);

/// CreateDirectoryW with default security: one level only.
bool CreateDirectoryW(const std::u16string& path);

/// GetFileAttributesW: true when a file (not a folder) stands at `path`.
bool IsFile(const std::u16string& path);

/// CopyFileW: contents and attributes (POSIX: permission bits). With
/// `fail_if_exists` an existing target fails with kErrorFileExists.
bool CopyFileW(const std::u16string& from, const std::u16string& to, bool fail_if_exists);

/// The process code page: 65001 when the C runtime's locale uses it, else the
/// ANSI code page when AreFileApisANSI(), else the OEM code page. POSIX: 65001.
uint32_t ProcessCodePage();

/// MultiByteToWideChar: with a null `out` returns the units needed; 0 on failure.
int MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* in, int in_length,
                        char16_t* out, int out_size);

/// WideCharToMultiByte with the default default-character. `used_default`,
/// when not null, tells whether an unmappable character was replaced.
int WideCharToMultiByte(uint32_t code_page, uint32_t flags, const char16_t* in, int in_length,
                        char* out, int out_size, bool* used_default);

/// FormatMessageA from the system message table, without inserts, in the
/// default language, trailing zero, tab, CR, LF and blanks removed; empty when
/// the system has no text. POSIX: a table of the codes that this layer gives.
std::string FormatMessageA(uint32_t code);

/// The narrow path as the host's narrow file calls take it.
std::string HostPath(const std::string& path);

/// The C runtime's local-time conversion of `time` (localtime_s on Windows,
/// localtime_r on POSIX); false when it fails.
bool LocalTime(std::time_t time, std::tm& local);

/// The wide path in the platform's native form (for std:: and boost:: paths).
/// POSIX: UTF-8 (unpaired surrogates as three bytes each), '\' turned into '/'.
NativeString NativePath(const std::u16string& path);

/// The parent of an archive entry name under the Windows path grammar
/// (boost::filesystem::path(name).parent_path() on Windows).
std::string WindowsParentPath(const std::string& name);

/// Tests only: called with the path of every File that was written and
/// closed, right after the close, to provoke what another process could do
/// between two steps. Null (the default) turns it off.
using FileClosedHook = void (*)(const std::u16string& path);
void SetFileClosedHookForTesting(FileClosedHook hook);

/// A file opened by its wide name, written with unbuffered calls. Every
/// failing call leaves its code for LastError().
class File {
 public:
  enum class Mode {
    kRead,            // existing file, read only
    kCreateTruncate,  // created, or emptied when it exists
    kAppend,          // created when missing; every write goes to the end
  };
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// Opens `path`; shared for reading and writing with other processes.
  bool Open(const std::u16string& path, Mode mode);
  bool IsOpen() const;
  /// Writes all `size` bytes, as one call where the system allows it.
  bool Write(const void* data, size_t size);
  /// Reads up to `size` bytes; returns the count, 0 at the end, -1 on failure.
  int64_t Read(void* data, size_t size);
  /// Closes the file; false when the close reported an error (for instance
  /// a write that the system could only report then).
  bool Close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int descriptor_ = -1;
#endif
  // The file-closed test hook, shared by both bodies (win32.cc).
  void RememberPathForHook(const std::u16string& path);
  void NotifyClosedHook() const;
  std::u16string path_;  // only while a hook is set
};

}  // namespace ombrel::platform

#endif  // OMBREL_PLATFORM_WIN32_H_
