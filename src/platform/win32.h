// The Win32 calls the helper is built on, behind one contract with two bodies:
// win32-win32.cc calls the real API, win32-posix.cc stands in for it on POSIX
// systems with the same results and the same Windows error codes, so that the
// code above this folder reads the same on both. Every open, read, write,
// copy, removal and folder walk of the helper goes through here.
//
// Error rule: a call that fails returns false (or 0, or -1) and leaves a
// Windows error code for LastError(), exactly like GetLastError() after the
// Win32 call.
//
// Where the two bodies must differ, the difference is written down here once:
// - Paths: the system composes Windows paths with '\'. On POSIX every '\'
//   becomes '/' where a path reaches the host file system (HostPath); the text
//   that is composed, joined and logged is unchanged. A path that the host
//   cannot name as given (a NUL inside it, an unpaired surrogate on POSIX)
//   fails with kErrorInvalidName, never reaching another file.
// - Text: narrow path text is UTF-8 on both. On Windows the program takes its
//   arguments as UTF-16 and hands them on as UTF-8, so that no ANSI code page
//   ever stands between a path it was given and the file it opens.
// - Line ends: text files end their lines with kLineEnd, CR LF on Windows.
// - Case: names are compared as Windows' file systems compare them, by the
//   upper case of each UTF-16 unit (FoldCase): the system's own upper-casing
//   on Windows, the C library's towupper of the C.UTF-8 locale on POSIX (the
//   two tables can differ for a few letters outside the Latin, Greek and
//   Cyrillic scripts).
// - Files held open: on Windows a file another process holds (an antivirus
//   scanner, an indexer) cannot be removed for a moment; IsTransientError
//   says which codes are worth a retry. POSIX has no such state.
// - Exit codes: a POSIX parent sees the exit code modulo 256 (1603 as 67).
#ifndef OMBREL_PLATFORM_WIN32_H_
#define OMBREL_PLATFORM_WIN32_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ombrel::platform {

class WorkPool;

/// Windows error codes, the same values on every platform.
enum ErrorCode : uint32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorNotEnoughMemory = 8,
  kErrorNotSameDevice = 17,
  kErrorWriteProtect = 19,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorHandleDiskFull = 39,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorEnvvarNotFound = 203,
  kErrorFilenameExcedRange = 206,
  kErrorFileTooLarge = 223,
  kErrorDirectory = 267,
  kErrorNoUnicodeTranslation = 1113,
  kErrorIoDevice = 1117,
  kErrorCantAccessFile = 1920,
  kErrorCantResolveFilename = 1921,
};

/// The line end of text files.
extern const char kLineEnd[];

/// GetLastError(): the code left by the last failing call of this layer, on
/// the calling thread.
uint32_t LastError();
/// SetLastError().
void SetLastError(uint32_t code);

/// The system's message text for `code` (FormatMessageW in the system's
/// language, else US English, else the default; as UTF-8, inserts not
/// expanded, trailing zero, tab, CR, LF and blanks removed); empty when the
/// system has none. POSIX: a table of the codes that this layer gives.
std::string SystemMessage(uint32_t code);

/// The error category whose values are Windows error codes: name() "system",
/// message() SystemMessage, or "unknown error " and the code when there is none.
const std::error_category& WindowsCategory();
/// std::system_error for a Windows error code; what() is the code's message.
std::system_error WindowsError(uint32_t code);

/// Prepares the process for an unattended run; the entry point calls it first.
/// Windows: SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX added to the
/// inherited error mode, so that no dialog waits for a user on a fault.
/// POSIX: SIGXFSZ ignored, so that a file-size limit fails a write instead of
/// ending the process.
void PrepareProcess();

/// The program's own entry, which the platform's entry point calls after
/// PrepareProcess(). The arguments are UTF-8 on Windows (taken from the UTF-16
/// command line; an unpaired surrogate stays as its three-byte form, which
/// no later conversion accepts), the bytes as received on POSIX.
int ProgramMain(const std::vector<std::string>& arguments);

/// GetTempPathW into `buffer` of `size` units: the length without the
/// terminating zero when it fits, the size needed when it does not, 0 on failure.
/// POSIX: $TMPDIR when set and not empty, else /tmp, with one trailing '/';
/// a folder whose name is not UTF-8 fails with kErrorNoUnicodeTranslation.
uint32_t GetTempPathW(uint32_t size, char16_t* buffer);

/// GetCurrentDirectoryW: as GetTempPathW, for the working directory.
uint32_t GetCurrentDirectoryW(uint32_t size, char16_t* buffer);

/// CreateDirectoryW with default security: one level only. A link standing
/// at the path is never followed: the call fails with kErrorAlreadyExists.
bool CreateDirectoryW(const std::u16string& path);

/// What stands at a path, looked at without following a link.
enum class EntryKind {
  kNone,    // nothing (or the path cannot be looked at: see LastError())
  kFile,    // a regular file
  kFolder,  // a real folder: not a link, junction or other reparse point
  kLink,    // a symbolic link, junction or other reparse point
  kOther,   // a device, pipe or socket
};
EntryKind GetEntryKind(const std::u16string& path);

/// True when `path` is a folder with nothing in it.
bool IsEmptyFolder(const std::u16string& path);

/// CopyFileW: contents and attributes (POSIX: permission bits). With
/// `fail_if_exists` an existing target fails with kErrorFileExists.
bool CopyFileW(const std::u16string& from, const std::u16string& to, bool fail_if_exists);

/// Leaves the file at `path` writable and plain: the read-only, hidden and
/// system attributes are cleared (POSIX: the owner's write bit is set).
bool MakeWritable(const std::u16string& path);

/// DeleteFileW: removes the file at `path` (not a folder; a link itself).
bool DeleteFileW(const std::u16string& path);

/// What RemoveTree did: remove_all's count, and where it stopped.
struct RemoveTreeResult {
  /// Entries removed, the path's own included.
  uint64_t removed = 0;
  /// kErrorSuccess, or the code of the removal that failed.
  uint32_t error = kErrorSuccess;
  /// The path that could not be removed (or looked at), when `error` is set.
  std::u16string failed_path;
};

/// Removes whatever stands at `path` with everything below it, as
/// remove_all does, stopping at the first entry that cannot be removed. A
/// link, junction or reparse point is removed itself, never what it points
/// to; a read-only entry is made writable first. Nothing at the path is no
/// error (nothing removed).
RemoveTreeResult RemoveTree(const std::u16string& path);

/// RemoveTree with the removal of independent parts of the tree (folders,
/// and runs of files in one folder) handed to `helpers`' threads. On success
/// the same entries are removed; on a failure the same one is reported (the
/// first in the walk's order), though parts after it may be gone too. Must
/// not be called from one of the pool's workers.
RemoveTreeResult RemoveTree(const std::u16string& path, WorkPool& helpers);

/// True for the codes that a file another process holds open gives for a
/// moment (Windows: a sharing violation, access denied for a file whose
/// removal is pending, a folder not yet empty); a retry may succeed.
bool IsTransientError(uint32_t code);

/// The number of processors this process may run on (its affinity mask),
/// at least 1.
unsigned AvailableProcessors();

/// GetEnvironmentVariableW: the variable's value; false when it is not set
/// (POSIX: the bytes of getenv as UTF-8, false for bytes that are not).
bool GetEnvironmentVariableW(const std::u16string& name, std::u16string& value);

/// The C runtime's local-time conversion of `time` (localtime_s on Windows,
/// localtime_r on POSIX); false when it fails.
bool LocalTime(std::time_t time, std::tm& local);

/// The platform's native path characters: wchar_t on Windows, bytes on POSIX.
#ifdef _WIN32
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif
using NativeString = std::basic_string<NativeChar>;

/// The wide path as the host's file calls take it (for std:: paths too).
/// POSIX: UTF-8 with every '\' turned into '/'; false (kErrorInvalidName) for
/// text the host cannot name: a NUL inside it, an unpaired surrogate.
bool HostPath(const std::u16string& path, NativeString& host);

/// `text` with every unit in upper case as the file system compares names.
std::u16string FoldCase(std::u16string_view text);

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
    /// An existing file, read only.
    kRead,
    /// An existing regular file, read only, as the opened handle says;
    /// opened without waiting, so that a FIFO (which would wait for a
    /// writer), a pipe or a device fails at once (kErrorCantAccessFile; a
    /// folder as with kRead). For the package, which a run reads after its
    /// clean-out. kRead stays for the version gate's manifests, which may
    /// come through a FIFO.
    kReadRegular,
    /// Created, or emptied when it exists. A link at the path is not
    /// followed: the open fails.
    kCreateTruncate,
    /// A log in a folder that others may write: created when missing, every
    /// write goes to the end. Neither the file nor its folder may be a link
    /// or junction, and the file may have no other hard link; otherwise the
    /// open fails and nothing is created where a link points.
    kAppendLog,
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
  /// Writes all `size` bytes at `offset`, leaving no position behind, so that
  /// several threads may write parts of one file at once.
  bool WriteAt(uint64_t offset, const void* data, size_t size) const;
  /// Reads up to `size` bytes; returns the count, 0 at the end, -1 on failure.
  int64_t Read(void* data, size_t size);
  /// Reads up to `size` bytes at `offset`, leaving no position behind, so
  /// that several threads may read one file at once; as Read otherwise.
  int64_t ReadAt(uint64_t offset, void* data, size_t size) const;
  /// The file's size in bytes, or -1 on failure.
  int64_t Size() const;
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
