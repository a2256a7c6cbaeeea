// The Win32 calls the helper is built on, behind one contract with two bodies:
// win32-win32.cc calls the real API, win32-posix.cc stands in for it on POSIX
// systems with the same results and the same Windows error codes, so that the
// code above this folder reads the same on both. Every open, read, write,
// copy, removal and folder walk of the helper goes through here.
//
// Handles, not names: a path is opened once, where a caller named it (the
// data root, the temp folder, the package, the manifests); everything below
// is reached through a held Folder, one name at a time, without following a
// link, so that a check and its use are always on the same object. Paths
// composed for the log are only text.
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
//   upper case of each UTF-16 unit, a surrogate left as it is (FoldCase):
//   the system's own upper-casing on Windows, the C library's towupper of the
//   C.UTF-8 locale on POSIX, there only for a letter whose upper case is its
//   own alone, as in Windows' table (the two tables can differ for a few
//   letters outside the Latin, Greek and Cyrillic scripts).
// - Files held open: on Windows a file another process holds (an antivirus
//   scanner, an indexer) cannot be removed for a moment; IsTransientError
//   says which codes are worth a retry. POSIX has no such state.
// - Durability: Windows flushes each written file on the thread that wrote it
//   (File::Commit: FlushFileBuffers); POSIX flushes the file system once at
//   the end (Folder::CommitFileSystem: syncfs), which costs far less than an
//   fsync per file and covers the folders too.
// - Long paths: Windows reaches a full path through its \\?\ form
//   (LongPath), so that no MAX_PATH limit applies whatever LongPathsEnabled
//   says; names below a Folder are relative to its handle and have no such
//   limit on either.
// - Names: a name below a Folder is one element on both. Windows refuses a
//   ':' in it too (kErrorInvalidName), since "a:b" would name a stream of the
//   file "a", which may be a file elsewhere under another link.
// - Owners: Windows trusts the process's user, SYSTEM, Administrators and
//   TrustedInstaller; POSIX the process's effective user and root.
// - Exit codes: a POSIX parent sees the exit code modulo 256 (1603 as 67).
// - Temp folder: when none is reported, C:\Windows\Temp on Windows and /tmp
//   on POSIX (kFallbackTempFolder).
#ifndef OMBREL_PLATFORM_WIN32_H_
#define OMBREL_PLATFORM_WIN32_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::base {
class WorkPool;
}

namespace ombrel::platform {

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

/// Prepares the process for an unattended run; the entry point calls it first.
/// Windows: SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX added to the
/// inherited error mode, so that no dialog waits for a user on a fault; DLLs
/// loaded only from System32 (SetDefaultDllDirectories), never from the
/// working folder or PATH. POSIX: the standard descriptors that were closed
/// opened on /dev/null, so that no file the run opens takes their numbers;
/// SIGXFSZ ignored, so that a file-size limit fails a write instead of ending
/// the process; the umask set to 022, so that what the run makes has the
/// modes it asks for (0755, 0644). Both: the handlers of interrupt.h
/// installed.
void PrepareProcess();

/// The program's own entry, which the platform's entry point calls after
/// PrepareProcess(). The arguments are UTF-8 on Windows (taken from the UTF-16
/// command line; an unpaired surrogate stays as its three-byte form, which
/// no later conversion accepts), the bytes as received on POSIX.
int ProgramMain(const std::vector<std::string>& arguments);

/// The temp folder when the system reports none that fits: the system's
/// own on Windows, /tmp on POSIX (never a Windows path read as relative).
#ifdef _WIN32
inline constexpr char16_t kFallbackTempFolder[] = u"C:\\Windows\\Temp";
#else
inline constexpr char16_t kFallbackTempFolder[] = u"/tmp";
#endif

/// GetTempPathW into `buffer` of `size` units: the length without the
/// terminating zero when it fits, the size needed when it does not, 0 on failure.
/// POSIX: $TMPDIR when set and not empty, else /tmp, with one trailing '/';
/// a folder whose name is not UTF-8 fails with kErrorNoUnicodeTranslation.
uint32_t GetTempPathW(uint32_t size, char16_t* buffer);

/// GetCurrentDirectoryW: as GetTempPathW, for the working directory.
uint32_t GetCurrentDirectoryW(uint32_t size, char16_t* buffer);

/// What identifies a file or folder while it exists, read from an open
/// handle: the volume's serial number and the file's index on Windows, the
/// device and the inode on POSIX. Two handles with one identity hold the
/// same object, whatever names led to it.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t file = 0;
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && file == other.file;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

/// What stands at a name, looked at without following a link.
enum class EntryKind {
  kNone,    // nothing
  kFile,    // a regular file
  kFolder,  // a real folder: not a link, junction or other reparse point
  kLink,    // a symbolic link, junction or other reparse point
  kOther,   // a device, pipe or socket
};

/// What Folder::Stat finds at a name.
struct EntryStatus {
  EntryKind kind = EntryKind::kNone;
  FileIdentity identity;
  /// The size in bytes of a file.
  uint64_t size = 0;
  /// A file's generation (File::Generation), read from the same object.
  uint64_t generation = 0;
};

/// Who else may use a folder this run makes.
enum class FolderAccess {
  /// What the system gives a new folder in its parent. Windows: the ACL the
  /// parent hands down. POSIX: mode 0755.
  kInherited,
  /// Nobody but the system's own accounts may add to it or change it.
  /// Windows: a protected DACL, SYSTEM, Administrators and the process's own
  /// user (who must be able to fill it) with full control and every other
  /// principal of the parent's DACL with read and execute rights only; the
  /// folders and files made in it inherit that. POSIX: mode 0755 (the
  /// process's umask is 022, see PrepareProcess).
  kProtected,
};

/// What a folder is held for.
enum class FolderUse {
  /// Everything a Folder can do: list it, lock it, remove and make in it.
  kWhole,
  /// Only reaching a file or folder in it by name, and reading its owner
  /// (the run log's folders): the right to list it is not asked for, so
  /// that a folder the process may pass through and write but not list (a
  /// drop box, as shared temp folders can be) serves too. Such a folder
  /// cannot be listed, locked or walked.
  kPassThrough,
};

/// A folder held open. Everything the helper does below a folder it did not
/// name itself goes through a Folder: each child is reached by one name
/// relative to its parent's handle, never by a path again, so that nothing
/// swapped in between a check and its use can send the use elsewhere.
///
/// Windows: a handle opened with FILE_FLAG_BACKUP_SEMANTICS and
/// FILE_FLAG_OPEN_REPARSE_POINT, with the rights to list, traverse and read
/// its owner (the removal walk's own handles may delete too), shared for
/// reading and writing but not for deletion, so that the folder cannot be
/// renamed or replaced while it is held; children are opened relative to it
/// (NtCreateFile with a root directory). POSIX: an O_DIRECTORY descriptor;
/// children are reached with the *at calls and O_NOFOLLOW.
///
/// Names given to the *In calls are one element: no separator, not "." or
/// "..", not empty; Windows does not rewrite them ("x." stays "x.").
/// Failing calls leave a Windows error code for LastError(): a link,
/// junction or other reparse point where a folder is opened gives
/// kErrorCantAccessFile, a file there kErrorDirectory.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  /// Opens the folder that the full path `path` names, as a caller gave it:
  /// the system resolves the path as it always does, links on the way
  /// included. Windows: the folder that the paths joined below it name (the
  /// path, '\' and a name), resolved by GetFullPathNameW and reached through
  /// its \\?\ form (LongPath), so that no MAX_PATH limit applies: "D:" is the
  /// root of drive D, as in D:\update, not the drive's current folder.
  bool Open(const std::u16string& path, FolderUse use = FolderUse::kWhole);
  /// Opens the real folder `name` in `parent`; never follows a link.
  bool OpenIn(const Folder& parent, const std::u16string& name, FolderUse use = FolderUse::kWhole);
  /// Makes `name` in `parent` a new, empty folder and opens it; anything
  /// standing there already fails with kErrorAlreadyExists.
  bool CreateIn(const Folder& parent, const std::u16string& name, FolderAccess access);
  bool IsOpen() const;
  void Close();

  bool GetIdentity(FileIdentity& identity) const;
  /// True when the folder belongs to an owner this run may trust with what
  /// it writes: Windows: the process's own user, SYSTEM, Administrators or
  /// TrustedInstaller; POSIX: the process's effective user or root. False
  /// with an error code when the owner cannot be read.
  bool HasTrustedOwner() const;
  /// Takes from everyone but the owner the right to add, remove or rename
  /// what the folder holds, where its mode grants it: POSIX clears the
  /// group's and others' write bits. Windows leaves the folder's ACL as it
  /// is. False with an error code when the mode cannot be read or changed.
  bool CloseToOthers() const;
  /// What stands at `name` in the folder, not following a link; kind kNone
  /// when nothing does (then no error is left).
  bool Stat(const std::u16string& name, EntryStatus& status) const;
  /// Removes the file `name` only if it is the one `identity` names (a file
  /// this run wrote); anything else standing there is left, and the call
  /// fails with kErrorCantAccessFile.
  bool RemoveFile(const std::u16string& name, const FileIdentity& identity) const;
  /// The bytes the process may still write on the folder's volume, and the
  /// files it may still make there, as the system counts them now (others
  /// may write meanwhile). POSIX: fstatvfs's blocks and inodes for
  /// unprivileged users (UINT64_MAX files where the file system keeps no
  /// count); Windows: the caller's allocation units, and UINT64_MAX files.
  bool FreeSpace(uint64_t& bytes, uint64_t& files) const;
  /// Makes every file written on the folder's file system so far durable.
  /// POSIX: syncfs (Linux 5.8 and later report write-back errors through
  /// it). Windows: nothing, since File::Commit flushed each file.
  bool CommitFileSystem() const;

 private:
  friend class File;
  friend class RunLock;
  friend class TreeWalkOps;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int descriptor_ = -1;
#endif
};

/// The first entry that RemoveTree or RemoveContents could not remove.
struct RemoveFailure {
  /// The entry's path: the `path` given, '\' and the names below it (as far
  /// as they are text: POSIX names that are not UTF-8 lose those bytes).
  std::u16string path;
  uint32_t error = kErrorSuccess;
  /// The name, in the folder the removal started from, of the entry that
  /// holds it (or is it).
  std::u16string top;
};

/// Removes `name` in `parent` with everything below it, walking by handle: a
/// link, junction or other reparse point is removed itself, never entered; a
/// volume mounted in a folder is never entered either (Windows: a reparse
/// point, removed itself; POSIX: a mount point, which stays, whole, a failure
/// with code 32, what rmdir gives for it); a read-only entry is removed as
/// any other (its attribute is cleared only on the handle of the entry being
/// removed, and set again when the removal fails). The walk goes on past what
/// it cannot remove and removes a folder only when everything in it was; the
/// first failure in the walk's order (the order in which folders list their
/// entries) is returned, the same with any number of helper threads.
/// `parent_path` names `parent` in the failure's path. Nothing at `name` is
/// no failure. `helpers` may be null, else parts of the tree are removed on
/// its threads; it must not be called from one of them.
std::optional<RemoveFailure> RemoveTree(const Folder& parent, const std::u16string& parent_path,
                                        const std::u16string& name, base::WorkPool* helpers);

/// Removes everything in `folder` (named `path` in failures) but the entry
/// named `keep` (none when empty), each entry as RemoveTree removes it. Every
/// entry that could not be removed whole has one failure, its first, in the
/// order the folder lists its entries.
std::vector<RemoveFailure> RemoveContents(const Folder& folder, const std::u16string& path,
                                          base::WorkPool* helpers,
                                          const std::u16string& keep = std::u16string());

/// The \\?\ form of the full Windows path `full_path` (a drive path C:\a, a
/// UNC path \\server\share\a, or a \\?\ or \\.\ form already), canonical:
/// \\?\C:\a, \\?\UNC\server\share\a; '/' read as '\', no empty or "."
/// element, ".." taken back (never above the drive or the share), a root
/// with its separator (\\?\C:\ for C:). Empty for a path that is not full.
/// Only text: the Win32 body gives it what GetFullPathNameW made.
std::u16string LongPath(std::u16string_view full_path);

/// True for the codes that a file another process holds open gives for a
/// moment (Windows: a sharing violation, access denied for a file whose
/// removal is pending, a folder not yet empty); a retry may succeed.
bool IsTransientError(uint32_t code);

/// The number of processors this process may run on (its affinity mask),
/// at least 1.
unsigned AvailableProcessors();

/// True when the process runs under a limit on its memory: POSIX: on its
/// address space or data (which every thread's stack counts against);
/// Windows: a job's limit on its memory.
bool MemoryLimited();

/// True when the process runs under a limit that work beside the run's own
/// could take from it: MemoryLimited, or (POSIX) fewer than 1,024
/// descriptors.
bool ResourcesLimited();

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

/// Tests only: the moments at which another process could act between two
/// steps of this layer, for tests that must act at exactly that moment.
enum class TestPoint {
  kFileClosed,    // a File was closed; `name`: the path it was opened by, or its name
  kFolderOpened,  // a Folder was opened and checked; `name`: its path or name
  kFolderListed,  // a removal read a folder's names; `name`: the folder's name
  kBeforeCreate,  // a File or Folder is about to be created; `name`: its name
  kCommitted,     // Folder::CommitFileSystem made the writes durable; `name` empty
};
using TestHook = void (*)(TestPoint point, const std::u16string& name);
/// Null (the default) turns the hook off.
void SetTestHookForTesting(TestHook hook);

/// A file, written with unbuffered calls. Every failing call leaves its code
/// for LastError().
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// Opens the file that the full path `path` names, read only and shared
  /// with other processes; the system resolves the path as it always does.
  /// The open never waits (a FIFO planted there cannot hold the run), and
  /// what it opened must be a regular file, as the handle shows: a folder
  /// fails with kErrorAccessDenied, as Windows answers for one, anything
  /// else (a FIFO, a pipe, a device) with kErrorCantAccessFile. POSIX: that
  /// is seen before anything is opened for reading (an O_PATH descriptor),
  /// so that no device or FIFO is opened only to be refused.
  bool OpenToRead(const std::u16string& path);
  /// Creates `name` in `folder` for writing, only if nothing stands there
  /// (kErrorFileExists otherwise, also for a link or a folder). POSIX: mode
  /// 0644. Windows: opened with the right to delete it (Remove).
  bool CreateIn(const Folder& folder, const std::u16string& name);
  /// Opens the run log `name` in `folder` for appending (and reading, for
  /// how the last run's lines end, where the file may be read: one the
  /// process may only write is opened to append alone, and reads of it
  /// fail), creating it when missing: every write goes to the end, also
  /// when other processes append at the same time. The folder must belong
  /// to a trusted owner (as Folder::HasTrustedOwner), and the file must be a
  /// regular file with no other hard link, not a link, and, when it was
  /// there already, belong to a trusted owner too; otherwise the open fails
  /// with kErrorCantAccessFile and nothing is created where a link points.
  /// POSIX: as for OpenToRead, what is no regular file is never opened.
  bool OpenLogIn(const Folder& folder, const std::u16string& name);
  bool IsOpen() const;

  /// Writes all `size` bytes, as one call where the system allows it.
  bool Write(const void* data, size_t size);
  /// Writes all `size` bytes at `offset`, leaving no position behind, so that
  /// several threads may write parts of one file at once. Windows: the
  /// position that Write and Read use moves all the same (a synchronous
  /// handle's does), so one File is used with either kind of call, not both.
  bool WriteAt(uint64_t offset, const void* data, size_t size) const;
  /// Reads up to `size` bytes; returns the count, 0 at the end, -1 on failure.
  int64_t Read(void* data, size_t size);
  /// Reads up to `size` bytes at `offset`, leaving no position behind, so
  /// that several threads may read one file at once; as Read otherwise.
  int64_t ReadAt(uint64_t offset, void* data, size_t size) const;
  /// The file's size in bytes, or -1 on failure.
  int64_t Size() const;
  bool GetIdentity(FileIdentity& identity) const;
  /// What tells apart two files that held one identity one after the other:
  /// POSIX hands a removed file's inode number to the next file made at
  /// once, and the file system's handle for the file (its inode's
  /// generation) differs; 0 where the system gives none. Windows: 0, as a
  /// file index there counts its reuses itself.
  uint64_t Generation() const;
  /// Gives a file this run created the permissions of `source`, as a copy
  /// keeps them: POSIX: its permission bits, without setuid, setgid and
  /// sticky, writable by the owner and by nobody else (a file system that
  /// cannot store modes is no failure); Windows: nothing (the new file's
  /// attributes are plain).
  bool CopyPermissionsFrom(const File& source);
  /// Starts writing `size` bytes from `offset` out to the disk and returns
  /// without waiting for them, so that a large file's bytes travel to the
  /// disk while the rest of it is still being made, not all at the final
  /// flush. A hint: it fails nothing and reports nothing. Linux:
  /// sync_file_range; elsewhere nothing (Windows flushes each file as it is
  /// committed, Commit).
  void StartWriteBack(uint64_t offset, uint64_t size) const;
  /// Makes what was written durable, on the thread that wrote it. Windows:
  /// FlushFileBuffers. POSIX: nothing, since Folder::CommitFileSystem flushes
  /// the whole file system once at the end.
  bool Commit();
  /// Removes the file this object created as `name` in `folder` and closes
  /// it; nothing else that stands at that name is removed.
  bool Remove(const Folder& folder, const std::u16string& name);
  /// Closes the file; false when the close reported an error (for instance
  /// a write that the system could only report then).
  bool Close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int descriptor_ = -1;
#endif
  std::u16string name_;  // only while a test hook is set
};

}  // namespace ombrel::platform

#endif  // OMBREL_PLATFORM_WIN32_H_
