// The Win32 body of win32.h: each call goes to the real API, and every
// failure leaves the system's own error code for LastError(). Wide text is
// UTF-16 on both sides of the calls, so char16_t and wchar_t buffers are
// handed over as they are.
//
// Handles. A full path is opened once, with CreateFileW on its \\?\ form;
// everything below a held folder is opened relative to its handle with
// NtCreateFile (OBJECT_ATTRIBUTES.RootDirectory), one name per call and
// FILE_OPEN_REPARSE_POINT, so that no link, junction or mount point met on
// the way is followed and no name is rewritten (Win32 would strip "x." to
// "x" and turn "CON" into the console). What stands there is checked on the
// handle, and used through it: listed (GetFileInformationByHandleEx), its
// attributes changed, deleted (SetFileInformationByHandle). Folders are held
// without FILE_SHARE_DELETE: nobody can rename or replace them meanwhile.
//
// Statuses. NtCreateFile answers with NTSTATUS codes, turned into the Win32
// codes that CreateFileW would leave (RtlNtStatusToDosError), except where
// the contract names its own: an existing file for File::CreateIn is 80, as
// CreateFileW gives it for CREATE_NEW, and a folder where a file is opened
// for writing 5, as CreateFileW gives it.
//
// ntdll: NtCreateFile and RtlNtStatusToDosError come from its import
// library (-lntdll), so that the binary's import table names what it calls.
#include "platform/win32.h"

#include <memory>
#include <utility>

#include "platform/interrupt.h"
#include "platform/remove_tree.h"
#include "platform/security-win32.h"
#include "platform/windows_api.h"

#include <winternl.h>

namespace ombrel::platform {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

// The statuses of NtCreateFile that decide a result (ntstatus.h, which
// cannot be included beside windows.h).
constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kStatusNameTooLong = static_cast<NTSTATUS>(0xC0000106);

// FileDispositionInfoEx (Windows 10 1607). mingw-w64 10 declares it only
// for a _WIN32_WINNT of 0x0A000002, which no build reaches, and gives its
// number to FileCaseSensitiveInfo instead: the documented value is 21.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
// FILE_DISPOSITION_INFO_EX's flags (winbase.h).
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;  // Windows 10 1809

// The attributes FILE_BASIC_INFO may set (FILE_ATTRIBUTE_VALID_SET_FLAGS).
constexpr DWORD kSettableAttributes = 0x31A7;

// Every right a folder is held with: list it, reach through it, read its
// attributes and owner. Relative opens and creations need no right on the
// handle they start from: the system checks the folder's own ACL.
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
// What a folder held only to pass through (FolderUse::kPassThrough) is held
// with: all but the right to list it.
constexpr ACCESS_MASK kPassThroughAccess =
    FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
ACCESS_MASK FolderAccessFor(FolderUse use) {
  return use == FolderUse::kPassThrough ? kPassThroughAccess : kFolderAccess;
}
// What the removal walk takes on an entry it removes: the right to delete it
// and, for a read-only entry where the system cannot ignore the attribute,
// to clear it (asked for first, and left out where the ACL refuses it).
constexpr ACCESS_MASK kRemoveAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
constexpr ACCESS_MASK kRemoveAccessWithoutAttributes = DELETE | FILE_READ_ATTRIBUTES;
// Held folders are shared for reading and writing, never for deletion.
constexpr ULONG kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::wstring WideString(const std::u16string& text) {
  return std::wstring(text.begin(), text.end());
}

HANDLE Handle(void* handle) { return static_cast<HANDLE>(handle); }

bool Fail(DWORD code) {
  ::SetLastError(code);
  return false;
}

// A path the system would cut short at a NUL names another file.
bool IsNameable(const std::u16string& path) {
  return path.find(u'\0') == std::u16string::npos || Fail(ERROR_INVALID_NAME);
}

// One element of a name, as the *In calls take it: nothing that could reach
// out of the folder (a separator, "." or ".."), and no ':', which would name
// a stream of another file.
bool IsOneName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u".." ||
      name.find_first_of(std::u16string(u"\\/:\0", 4)) != std::u16string::npos) {
    return Fail(ERROR_INVALID_NAME);
  }
  return true;
}

std::string Utf8(const wchar_t* text, int length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

EntryKind KindOf(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kFolder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::kOther;
  return EntryKind::kFile;
}

bool IsRealFolder(DWORD attributes) { return KindOf(attributes) == EntryKind::kFolder; }

uint32_t ErrorOf(NTSTATUS status) {
  switch (status) {
    case kStatusObjectNameCollision:
      return ERROR_ALREADY_EXISTS;
    case kStatusFileIsADirectory:
      return ERROR_ACCESS_DENIED;
    case kStatusNotADirectory:
      return ERROR_DIRECTORY;
    default:
      return ::RtlNtStatusToDosError(status);
  }
}

bool FailStatus(NTSTATUS status) { return Fail(ErrorOf(status)); }

// Closes a handle when it goes out of scope, unless released.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Opens `name` in the folder `root` with NtCreateFile: one element, never a
// reparse point followed, synchronous I/O. `created` learns whether the call
// made the file (FILE_OPEN_IF).
NTSTATUS OpenRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, ULONG options, ScopedHandle& handle,
                      PSECURITY_DESCRIPTOR security = nullptr, bool* created = nullptr) {
  if (root == nullptr) return kStatusInvalidHandle;
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return kStatusNameTooLong;
  UNICODE_STRING object_name;
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  object_name.Buffer = const_cast<wchar_t*>(name.data());
  OBJECT_ATTRIBUTES attributes;
  // Names compare as Win32 compares them, without regard to case.
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, root, security);
  IO_STATUS_BLOCK status_block = {};
  HANDLE opened = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &status_block, nullptr,
                     FILE_ATTRIBUTE_NORMAL, share, disposition,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                         FILE_OPEN_FOR_BACKUP_INTENT,
                     nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  handle.reset(opened);
  if (created != nullptr) *created = status_block.Information == FILE_CREATED;
  return status;
}

// Opens `name` in `root` for its removal, with `access` and kRemoveAccess,
// or without the right to change attributes where the entry's ACL refuses
// that but grants the deletion.
NTSTATUS OpenToRemove(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share,
                      ULONG options, ScopedHandle& handle) {
  NTSTATUS status =
      OpenRelative(root, name, access | kRemoveAccess, share, FILE_OPEN, options, handle);
  if (status == kStatusAccessDenied) {
    status = OpenRelative(root, name, access | kRemoveAccessWithoutAttributes, share, FILE_OPEN,
                          options, handle);
  }
  return status;
}

bool Query(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileInformationByHandle(handle, &info) != FALSE;
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber,
                      (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool SetAttributes(HANDLE handle, DWORD attributes) {
  // Times left at zero stay as they are; attributes of zero would too, so
  // plain is said as FILE_ATTRIBUTE_NORMAL.
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = attributes & kSettableAttributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

// Deletes what `handle` holds (a file, a folder, a link itself), whose
// attributes are `attributes`. Where the system can, with POSIX semantics
// (the name goes at once, also while others hold the file open) and ignoring
// the read-only attribute. Where it cannot (before Windows 10 1809, file
// systems other than NTFS, Wine), the read-only attribute, which every hard
// link of a file shares, is cleared on this handle only for the deletion and
// set again before the handle is closed, so that a link elsewhere keeps it.
bool DeleteByHandle(HANDLE handle, DWORD attributes) {
  FILE_DISPOSITION_INFO_EX disposition_ex = {};
  disposition_ex.Flags =
      kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
  if (::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &disposition_ex,
                                   sizeof disposition_ex)) {
    return true;
  }
  const DWORD ex_error = ::GetLastError();
  if (ex_error != ERROR_INVALID_PARAMETER && ex_error != ERROR_NOT_SUPPORTED &&
      ex_error != ERROR_INVALID_FUNCTION) {
    return false;
  }
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only && !SetAttributes(handle, attributes & ~FILE_ATTRIBUTE_READONLY)) return false;
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  const bool deleted =
      ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
  const DWORD error = ::GetLastError();
  // The link goes when the handle closes; the file's attribute stays as it was.
  if (read_only) SetAttributes(handle, attributes);
  ::SetLastError(error);
  return deleted;
}

// GetFullPathNameW of `path`, as long as it is.
bool FullPathName(const std::u16string& path, std::u16string& full) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(Wide(path), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return false;
    if (length < buffer.size()) {
      full.assign(buffer.data(), buffer.data() + length);
      return true;
    }
    buffer.resize(length);
  }
}

// The \\?\ form of the full path that `path` names.
bool ExtendedPath(const std::u16string& path, std::u16string& extended) {
  std::u16string full;
  if (!IsNameable(path) || !FullPathName(path, full)) return false;
  extended = LongPath(full);
  return !extended.empty() || Fail(ERROR_INVALID_NAME);
}

}  // namespace

// The walk's calls (remove_tree.h): the walk holds every folder from the top
// down to the one it stands in, and each handle keeps its folder in place.
class TreeWalkOps : public internal::TreeOps {
 public:
  bool HoldsAncestors() const override { return true; }

  bool List(const Folder& folder, std::vector<Child>& children, uint32_t& error) override {
    // 64 KiB, aligned for the entries' 64-bit fields.
    std::vector<LONGLONG> buffer(8192);
    const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
    // From the start, whatever was read through the handle before.
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    for (bool first = true;; first = false) {
      if (!::GetFileInformationByHandleEx(Handle(folder.handle_), request, buffer.data(), size)) {
        const DWORD code = ::GetLastError();
        // The end; or, on a file system that lists no "." and "..", a
        // folder without entries.
        if (code == ERROR_NO_MORE_FILES || (first && code == ERROR_FILE_NOT_FOUND)) return true;
        error = code;
        return false;
      }
      request = FileIdBothDirectoryInfo;
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
      for (size_t offset = 0;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
        NativeString name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") {
          children.push_back({std::move(name), IsRealFolder(entry->FileAttributes)});
        }
        if (entry->NextEntryOffset == 0) break;
        offset += entry->NextEntryOffset;
      }
    }
  }

  Outcome OpenFolder(const Folder& parent, const NativeString& name, Folder& folder,
                     FileIdentity& identity, uint32_t& error) override {
    ScopedHandle handle;
    BY_HANDLE_FILE_INFORMATION info;
    const Outcome opened = OpenEntry(parent, name, kFolderAccess, kShareHeld, FILE_DIRECTORY_FILE,
                                     handle, info, error);
    if (opened != Outcome::kDone) return opened;
    // A junction or a folder's symbolic link: removed itself, never entered.
    if (!IsRealFolder(info.dwFileAttributes)) return Outcome::kNotFolder;
    // Where the attribute counts for the entries too (Wine keeps it as the
    // Unix folder's write permission), the folder is emptied without it; it
    // is going, and a folder has no other link that could keep it.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      SetAttributes(handle.get(), info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
    }
    folder.Close();
    folder.handle_ = handle.release();
    identity = IdentityOf(info);
    return Outcome::kDone;
  }

  bool OpenParent(const Folder&, const FileIdentity&, Folder&, uint32_t& error) override {
    error = ERROR_NOT_SUPPORTED;  // the walk holds its folders here
    return false;
  }

  Outcome RemoveEntry(const Folder& parent, const NativeString& name, uint32_t& error) override {
    ScopedHandle handle;
    BY_HANDLE_FILE_INFORMATION info;
    const Outcome opened = OpenEntry(parent, name, 0, kShareAll, 0, handle, info, error);
    if (opened != Outcome::kDone) return opened;
    if (IsRealFolder(info.dwFileAttributes)) return Outcome::kIsFolder;
    if (!DeleteByHandle(handle.get(), info.dwFileAttributes)) {
      error = ::GetLastError();
      return Outcome::kFailed;
    }
    return Outcome::kDone;
  }

  bool RemoveFolder(const Folder& parent, const NativeString& name, Folder& folder,
                    uint32_t& error) override {
    ScopedHandle handle(std::exchange(folder.handle_, nullptr));
    if (handle.get() == nullptr) {
      const NTSTATUS status =
          OpenToRemove(Handle(parent.handle_), name, 0, kShareHeld, FILE_DIRECTORY_FILE, handle);
      if (status == kStatusObjectNameNotFound) return true;
      if (!NT_SUCCESS(status)) {
        error = ErrorOf(status);
        return false;
      }
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!Query(handle.get(), info) || !DeleteByHandle(handle.get(), info.dwFileAttributes)) {
      error = ::GetLastError();
      return false;
    }
    return true;
  }

  bool Share(const Folder& folder, Folder& copy, uint32_t& error) override {
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), Handle(folder.handle_), ::GetCurrentProcess(),
                           &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      error = ::GetLastError();
      return false;
    }
    copy.Close();
    copy.handle_ = duplicate;
    return true;
  }

  std::u16string Text(const NativeString& name) const override {
    return std::u16string(name.begin(), name.end());
  }

 private:
  // Opens `name` in `parent` to remove it (OpenToRemove) and reads what it
  // is: kDone with `info`, kGone when nothing stands there, kNotFolder when
  // `options` ask for a folder and something else stands there, kFailed with
  // `error`.
  static Outcome OpenEntry(const Folder& parent, const NativeString& name, ACCESS_MASK access,
                           ULONG share, ULONG options, ScopedHandle& handle,
                           BY_HANDLE_FILE_INFORMATION& info, uint32_t& error) {
    const NTSTATUS status =
        OpenToRemove(Handle(parent.handle_), name, access, share, options, handle);
    if (status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound) {
      return Outcome::kGone;
    }
    if (status == kStatusNotADirectory) return Outcome::kNotFolder;
    if (!NT_SUCCESS(status)) {
      error = ErrorOf(status);
      return Outcome::kFailed;
    }
    if (!Query(handle.get(), info)) {
      error = ::GetLastError();
      return Outcome::kFailed;
    }
    return Outcome::kDone;
  }
};

internal::TreeOps& internal::HostTreeOps() {
  static TreeWalkOps ops;
  return ops;
}

const char kLineEnd[] = "\r\n";

void PrepareProcess() {
  // DLLs only from System32: a DLL planted in the working folder, the
  // program's own folder or a folder of PATH is never loaded, whatever the
  // installer started the process from.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // An unattended install has nobody to close a dialog: a fault ends the
  // process, and a missing drive or medium fails the call that touched it.
  // Added to what the parent handed down (a child inherits the error mode),
  // so that a dialog the installer turned off stays off.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  InstallInterruptHandlers();
}

uint32_t LastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

std::string SystemMessage(uint32_t code) {
  // The system's language first; where its messages are not installed the
  // call fails, so US English and then whatever the system has come next.
  const DWORD languages[] = {::GetSystemDefaultLangID(),
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  std::string text;
  for (const DWORD language : languages) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length != 0 && buffer != nullptr) text = Utf8(buffer, static_cast<int>(length));
    if (buffer != nullptr) ::LocalFree(buffer);
    if (!text.empty()) break;
  }
  // The table's texts end with CR LF, some with a blank before it.
  const size_t end = text.find_last_not_of(std::string("\0\t\n\r ", 5));
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

uint32_t GetTempPathW(uint32_t size, char16_t* buffer) {
  return ::GetTempPathW(size, reinterpret_cast<wchar_t*>(buffer));
}

uint32_t GetCurrentDirectoryW(uint32_t size, char16_t* buffer) {
  return ::GetCurrentDirectoryW(size, reinterpret_cast<wchar_t*>(buffer));
}

unsigned AvailableProcessors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    unsigned count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

bool ResourcesLimited() { return MemoryLimited(); }

bool MemoryLimited() {
  // Outside any job the query fails or names no limit.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits, nullptr)) {
    return false;
  }
  return (limits.BasicLimitInformation.LimitFlags &
          (JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_JOB_MEMORY)) != 0;
}

bool GetEnvironmentVariableW(const std::u16string& name, std::u16string& value) {
  if (!IsNameable(name)) return false;
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);  // an empty value returns 0 too
    const DWORD length =
        ::GetEnvironmentVariableW(Wide(name), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (length < buffer.size()) {
      value.assign(reinterpret_cast<const char16_t*>(buffer.data()), length);
      return true;
    }
    buffer.resize(length);
  }
}

bool IsTransientError(uint32_t code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_DIR_NOT_EMPTY;
}

bool LocalTime(std::time_t time, std::tm& local) { return localtime_s(&local, &time) == 0; }

bool HostPath(const std::u16string& path, NativeString& host) {
  if (!IsNameable(path)) return false;
  host.assign(path.begin(), path.end());
  return true;
}

std::u16string FoldCase(std::u16string_view text) {
  if (text.empty()) return std::u16string();
  std::u16string folded(text);
  // The invariant locale's upper case of each unit, the table that NTFS's own
  // comparison of names is made from; a length it cannot keep leaves the
  // text as it is.
  const int length = static_cast<int>(folded.size());
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE,
                      reinterpret_cast<const wchar_t*>(text.data()), length,
                      reinterpret_cast<wchar_t*>(folded.data()), length, nullptr, nullptr,
                      0) != length) {
    return std::u16string(text);
  }
  // NTFS's table holds one entry per unit: the locale's upper case of a
  // letter beyond U+FFFF, a surrogate pair, is no name the file system takes
  // for the same.
  for (size_t i = 0; i < folded.size(); ++i) {
    if (text[i] >= 0xD800 && text[i] <= 0xDFFF) folded[i] = text[i];
  }
  return folded;
}

Folder::~Folder() { Close(); }

Folder::Folder(Folder&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// A full path may pass through folders others can write to, where a
// junction and an object-manager link can lead the open to a named pipe;
// its server may then learn who connected, never act as this process (which
// it could at the default level of impersonation, as SYSTEM).
constexpr DWORD kIdentifyOnly = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

bool Folder::Open(const std::u16string& path, FolderUse use) {
  Close();
  // The folder as the paths joined below it name it: "D:" + "\update" is
  // D:\update, at the root of the drive.
  // An empty path names nothing (with the separator it would be the root of
  // the current drive).
  if (path.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  std::u16string extended;
  if (!IsNameable(path) || !ExtendedPath(path + u'\\', extended)) return false;
  ScopedHandle handle(::CreateFileW(Wide(extended), FolderAccessFor(use), kShareHeld, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | kIdentifyOnly,
                                    nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    handle.release();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!Query(handle.get(), info)) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(ERROR_DIRECTORY);
  handle_ = handle.release();
  internal::CallTestHook(TestPoint::kFolderOpened, path);
  return true;
}

bool Folder::OpenIn(const Folder& parent, const std::u16string& name, FolderUse use) {
  Close();
  if (!IsOneName(name)) return false;
  const std::wstring wide = WideString(name);
  ScopedHandle handle;
  const NTSTATUS status = OpenRelative(Handle(parent.handle_), wide, FolderAccessFor(use),
                                       kShareHeld, FILE_OPEN, FILE_DIRECTORY_FILE, handle);
  if (status == kStatusNotADirectory) {
    // A file, or a file's symbolic link: only the code differs.
    ScopedHandle probe;
    BY_HANDLE_FILE_INFORMATION info;
    const bool link = NT_SUCCESS(OpenRelative(Handle(parent.handle_), wide, FILE_READ_ATTRIBUTES,
                                              kShareAll, FILE_OPEN, 0, probe)) &&
                      Query(probe.get(), info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return Fail(link ? ERROR_CANT_ACCESS_FILE : ERROR_DIRECTORY);
  }
  if (!NT_SUCCESS(status)) return FailStatus(status);
  BY_HANDLE_FILE_INFORMATION info;
  if (!Query(handle.get(), info)) return false;
  if (!IsRealFolder(info.dwFileAttributes)) return Fail(ERROR_CANT_ACCESS_FILE);
  handle_ = handle.release();
  internal::CallTestHook(TestPoint::kFolderOpened, name);
  return true;
}

bool Folder::CreateIn(const Folder& parent, const std::u16string& name, FolderAccess access) {
  Close();
  if (!IsOneName(name)) return false;
  internal::ProtectedSecurity security;
  if (access == FolderAccess::kProtected && !security.Build(Handle(parent.handle_))) return false;
  internal::CallTestHook(TestPoint::kBeforeCreate, name);
  // Made and opened in one call: nothing else can be opened in its place.
  ScopedHandle handle;
  const NTSTATUS status = OpenRelative(
      Handle(parent.handle_), WideString(name), kFolderAccess, kShareHeld, FILE_CREATE,
      FILE_DIRECTORY_FILE, handle, access == FolderAccess::kProtected ? security.get() : nullptr);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  handle_ = handle.release();
  internal::CallTestHook(TestPoint::kFolderOpened, name);
  return true;
}

bool Folder::IsOpen() const { return handle_ != nullptr; }

void Folder::Close() {
  if (handle_ != nullptr) ::CloseHandle(Handle(handle_));
  handle_ = nullptr;
}

bool Folder::GetIdentity(FileIdentity& identity) const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!Query(Handle(handle_), info)) return false;
  identity = IdentityOf(info);
  return true;
}

bool Folder::HasTrustedOwner() const { return internal::HasTrustedOwner(Handle(handle_)); }

bool Folder::CloseToOthers() const { return true; }

bool Folder::Stat(const std::u16string& name, EntryStatus& status) const {
  if (!IsOneName(name)) return false;
  status = EntryStatus();
  ScopedHandle handle;
  const NTSTATUS opened = OpenRelative(Handle(handle_), WideString(name), FILE_READ_ATTRIBUTES,
                                       kShareAll, FILE_OPEN, 0, handle);
  if (opened == kStatusObjectNameNotFound) return true;
  if (!NT_SUCCESS(opened)) return FailStatus(opened);
  BY_HANDLE_FILE_INFORMATION info;
  if (!Query(handle.get(), info)) return false;
  status.kind = KindOf(info.dwFileAttributes);
  status.identity = IdentityOf(info);
  if (status.kind == EntryKind::kFile) {
    status.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  }
  return true;
}

bool Folder::RemoveFile(const std::u16string& name, const FileIdentity& identity) const {
  if (!IsOneName(name)) return false;
  ScopedHandle handle;
  const NTSTATUS status =
      OpenRelative(Handle(handle_), WideString(name), DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                   FILE_OPEN, FILE_NON_DIRECTORY_FILE, handle);
  if (status == kStatusFileIsADirectory) return Fail(ERROR_CANT_ACCESS_FILE);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  BY_HANDLE_FILE_INFORMATION info;
  if (!Query(handle.get(), info)) return false;
  if (KindOf(info.dwFileAttributes) != EntryKind::kFile || IdentityOf(info) != identity) {
    return Fail(ERROR_CANT_ACCESS_FILE);
  }
  return DeleteByHandle(handle.get(), info.dwFileAttributes);
}

bool Folder::FreeSpace(uint64_t& bytes, uint64_t& files) const {
  FILE_FS_FULL_SIZE_INFORMATION info;
  IO_STATUS_BLOCK status_block;
  const NTSTATUS status = ::NtQueryVolumeInformationFile(Handle(handle_), &status_block, &info,
                                                         sizeof info, FileFsFullSizeInformation);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  bytes = static_cast<uint64_t>(info.CallerAvailableAllocationUnits.QuadPart) *
          info.SectorsPerAllocationUnit * info.BytesPerSector;
  files = UINT64_MAX;  // NTFS and ReFS have no fixed number of files
  return true;
}

bool Folder::CommitFileSystem() const {
  // Each file was flushed as it was written (File::Commit).
  if (handle_ == nullptr) return Fail(ERROR_INVALID_HANDLE);
  internal::CallTestHook(TestPoint::kCommitted, std::u16string());
  return true;
}

std::optional<RemoveFailure> RemoveTree(const Folder& parent, const std::u16string& parent_path,
                                        const std::u16string& name, base::WorkPool* helpers) {
  if (!IsOneName(name)) return RemoveFailure{parent_path + u'\\' + name, LastError(), name};
  return internal::RemoveNamed(internal::HostTreeOps(), parent, parent_path, WideString(name),
                               helpers);
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

bool File::OpenToRead(const std::u16string& path) {
  Close();
  std::u16string extended;
  if (!ExtendedPath(path, extended)) return false;
  ScopedHandle handle(::CreateFileW(Wide(extended), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | kIdentifyOnly, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    handle.release();
    return false;
  }
  // A file on a disk: not a pipe, a console or another device that the path
  // may name, which the system cannot read as a file.
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK || !Query(handle.get(), info)) {
    return Fail(ERROR_CANT_ACCESS_FILE);
  }
  if (KindOf(info.dwFileAttributes) == EntryKind::kFolder) return Fail(ERROR_ACCESS_DENIED);
  handle_ = handle.release();
  if (internal::HasTestHook()) name_ = path;
  return true;
}

bool File::CreateIn(const Folder& folder, const std::u16string& name) {
  Close();
  if (!IsOneName(name)) return false;
  internal::CallTestHook(TestPoint::kBeforeCreate, name);
  // FILE_CREATE: a file, a hard link, a link or a folder standing there is
  // never opened, let alone written through. Shared for reading only, so
  // that nobody writes into it or moves it while it is being written.
  ScopedHandle handle;
  const NTSTATUS status = OpenRelative(
      Handle(folder.handle_), WideString(name), FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE,
      FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, handle);
  if (status == kStatusObjectNameCollision) return Fail(ERROR_FILE_EXISTS);
  if (!NT_SUCCESS(status)) return FailStatus(status);
  handle_ = handle.release();
  if (internal::HasTestHook()) name_ = name;
  return true;
}

bool File::OpenLogIn(const Folder& folder, const std::u16string& name) {
  Close();
  if (!IsOneName(name)) return false;
  if (!folder.HasTrustedOwner()) return Fail(ERROR_CANT_ACCESS_FILE);
  // Append-only access: the system puts every write at the end of the file,
  // also when other processes append to it at the same time; and read, for
  // the end of the last run's lines (run_log.cc), where the ACL grants it:
  // a log the process may only append to is appended to all the same.
  // Shared with everyone, as a log is: readers, other runs, a clean-up that
  // deletes it.
  constexpr ACCESS_MASK kAppend = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL;
  ScopedHandle handle;
  bool created = false;
  NTSTATUS status =
      OpenRelative(Handle(folder.handle_), WideString(name), kAppend | FILE_READ_DATA, kShareAll,
                   FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, handle, nullptr, &created);
  if (status == kStatusAccessDenied) {
    status = OpenRelative(Handle(folder.handle_), WideString(name), kAppend, kShareAll,
                          FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, handle, nullptr, &created);
  }
  if (!NT_SUCCESS(status)) return FailStatus(status);
  BY_HANDLE_FILE_INFORMATION info;
  if (!Query(handle.get(), info) || KindOf(info.dwFileAttributes) != EntryKind::kFile ||
      info.nNumberOfLinks != 1 || (!created && !internal::HasTrustedOwner(handle.get()))) {
    return Fail(ERROR_CANT_ACCESS_FILE);
  }
  handle_ = handle.release();
  return true;
}

bool File::IsOpen() const { return handle_ != nullptr; }

bool File::Write(const void* data, size_t size) {
  if (handle_ == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(Handle(handle_), bytes, chunk, &written, nullptr)) return false;
    if (written == 0) return Fail(ERROR_DISK_FULL);
    bytes += written;
    size -= written;
  }
  return true;
}

bool File::WriteAt(uint64_t offset, const void* data, size_t size) const {
  if (handle_ == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    // As in ReadAt: the offset in OVERLAPPED makes the write positional.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!::WriteFile(Handle(handle_), bytes, chunk, &written, &at)) return false;
    if (written == 0) return Fail(ERROR_DISK_FULL);
    bytes += written;
    offset += written;
    size -= written;
  }
  return true;
}

int64_t File::Read(void* data, size_t size) {
  if (handle_ == nullptr) return Fail(ERROR_INVALID_PARAMETER), -1;
  const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(Handle(handle_), data, chunk, &got, nullptr)) return -1;
  return got;
}

int64_t File::ReadAt(uint64_t offset, void* data, size_t size) const {
  if (handle_ == nullptr) return Fail(ERROR_INVALID_PARAMETER), -1;
  const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  // On a handle opened for synchronous access the offset in OVERLAPPED makes
  // the read positional; the handle's own position is not relied on.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(Handle(handle_), data, chunk, &got, &at)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

int64_t File::Size() const {
  if (handle_ == nullptr) return Fail(ERROR_INVALID_PARAMETER), -1;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(Handle(handle_), &size)) return -1;
  return size.QuadPart;
}

bool File::GetIdentity(FileIdentity& identity) const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!Query(Handle(handle_), info)) return false;
  identity = IdentityOf(info);
  return true;
}

uint64_t File::Generation() const { return 0; }

bool File::CopyPermissionsFrom(const File& source) {
  // A new file's attributes are plain and its ACL the folder's: nothing of
  // the source's is taken over.
  return (handle_ != nullptr && source.handle_ != nullptr) || Fail(ERROR_INVALID_HANDLE);
}

void File::StartWriteBack(uint64_t, uint64_t) const {
  // Each file is flushed by the worker that wrote it (Commit), in parallel
  // with the others: nothing is left for a final flush to wait for.
}

bool File::Commit() {
  if (handle_ == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return ::FlushFileBuffers(Handle(handle_)) != FALSE;
}

bool File::Remove(const Folder&, const std::u16string&) {
  // By the handle this object created the file with: whatever stands at the
  // name meanwhile, only that file goes.
  if (handle_ == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  BY_HANDLE_FILE_INFORMATION info;
  const bool removed =
      Query(Handle(handle_), info) && DeleteByHandle(Handle(handle_), info.dwFileAttributes);
  const DWORD error = ::GetLastError();
  const bool closed = Close();
  if (!removed) return Fail(error);
  return closed;
}

bool File::Close() {
  if (handle_ == nullptr) return true;
  const BOOL closed = ::CloseHandle(Handle(handle_));
  handle_ = nullptr;
  if (closed == FALSE) return false;
  if (!name_.empty()) {
    internal::CallTestHook(TestPoint::kFileClosed, name_);
    name_.clear();
  }
  return true;
}

}  // namespace ombrel::platform
