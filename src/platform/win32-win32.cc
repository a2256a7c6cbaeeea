// The Win32 body of win32.h: each call goes to the real API with the
// arguments it is given, and every failure leaves the system's own error code
// for LastError(). Wide text is UTF-16 on both sides of the calls, so
// char16_t and wchar_t buffers are handed over as they are.
#include "platform/win32.h"

#include "platform/interrupt.h"
#include "platform/tree_removal.h"
#include "platform/windows_api.h"

namespace ombrel::platform {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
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

// RemoveTree's calls (tree_removal.h). A reparse point (a symbolic link or
// a junction) is removed itself, with RemoveDirectoryW when it stands for a
// folder; a read-only entry loses the attribute first, which DeleteFileW and
// RemoveDirectoryW would otherwise refuse.
class TreeOps {
 public:
  struct Entry {
    std::u16string path;
    DWORD attributes = 0;
  };

  bool IsRealFolder(const Entry& entry) const {
    return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  }

  bool Prepare(const Entry& entry, uint32_t& error) {
    if ((entry.attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        ::SetFileAttributesW(Wide(entry.path), entry.attributes & ~FILE_ATTRIBUTE_READONLY)) {
      return true;
    }
    error = ::GetLastError();
    return false;
  }

  bool List(const Entry& entry, std::vector<Entry>& children, uint32_t& error) {
    WIN32_FIND_DATAW found;
    const std::u16string pattern = entry.path + u"\\*";
    const HANDLE search = ::FindFirstFileExW(Wide(pattern), FindExInfoBasic, &found,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      error = ::GetLastError();
      return false;
    }
    do {
      const std::u16string name(reinterpret_cast<const char16_t*>(found.cFileName));
      if (name != u"." && name != u"..") {
        children.push_back({entry.path + u'\\' + name, found.dwFileAttributes});
      }
    } while (::FindNextFileW(search, &found));
    error = ::GetLastError();
    ::FindClose(search);
    return error == ERROR_NO_MORE_FILES;
  }

  bool Remove(const Entry& entry, uint32_t& error) {
    const BOOL removed = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                             ? ::RemoveDirectoryW(Wide(entry.path))
                             : ::DeleteFileW(Wide(entry.path));
    if (removed) return true;
    error = ::GetLastError();
    return false;
  }

  std::u16string Describe(const Entry& entry) const { return entry.path; }

  // Windows removes by path: a place is only the folder's name.
  struct Place {};
  Place Enter(const Entry&) { return Place(); }
  bool RemoveIn(const Place&, const Entry& entry, uint32_t& error) { return Remove(entry, error); }
};

// What stands at the top of a tree to remove; false with `result` filled in
// when nothing can be removed there.
bool TreeTop(const std::u16string& path, TreeOps::Entry& top, RemoveTreeResult& result) {
  if (!IsNameable(path)) {
    result.error = ERROR_INVALID_NAME;
    result.failed_path = path;
    return false;
  }
  top.path = path;
  top.attributes = ::GetFileAttributesW(Wide(path));
  if (top.attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    result.error = error;
    result.failed_path = path;
    return false;
  }
  return true;
}

// Opens the log: its folder first, without following a reparse point and
// held open without FILE_SHARE_DELETE, so that it cannot be renamed or
// swapped for a junction while the file is opened in it; then the file
// itself, without following a reparse point either. Both are checked by the
// handle they were opened with.
HANDLE OpenLog(const std::u16string& path) {
  const size_t separator = path.find_last_of(u"\\/");
  const std::u16string folder =
      separator == std::u16string::npos ? u"." : path.substr(0, separator);
  const HANDLE folder_handle = ::CreateFileW(
      Wide(folder), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder_handle == INVALID_HANDLE_VALUE) {
    // As CreateFileW itself says of a file whose folder is missing.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) ::SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(folder_handle, &info) ||
      KindOf(info.dwFileAttributes) != EntryKind::kFolder) {
    ::CloseHandle(folder_handle);
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  // Read too, for the end of the last run's lines (run_log.cc).
  HANDLE handle =
      ::CreateFileW(Wide(path), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const DWORD error = ::GetLastError();
  if (handle != INVALID_HANDLE_VALUE &&
      (!::GetFileInformationByHandle(handle, &info) ||
       KindOf(info.dwFileAttributes) != EntryKind::kFile || info.nNumberOfLinks != 1)) {
    ::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    ::CloseHandle(folder_handle);
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return handle;
  }
  ::CloseHandle(folder_handle);
  ::SetLastError(error);
  return handle;
}

}  // namespace

const char kLineEnd[] = "\r\n";

void PrepareProcess() {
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

bool CreateDirectoryW(const std::u16string& path) {
  return IsNameable(path) && ::CreateDirectoryW(Wide(path), nullptr) != FALSE;
}

EntryKind GetEntryKind(const std::u16string& path) {
  if (!IsNameable(path)) return EntryKind::kNone;
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kNone;
  return KindOf(attributes);
}

bool IsEmptyFolder(const std::u16string& path) {
  if (!IsNameable(path)) return false;
  WIN32_FIND_DATAW found;
  const std::u16string pattern = path + u"\\*";
  const HANDLE search =
      ::FindFirstFileExW(Wide(pattern), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    const std::u16string name(reinterpret_cast<const char16_t*>(found.cFileName));
    if (name != u"." && name != u"..") empty = false;
  } while (empty && ::FindNextFileW(search, &found));
  ::FindClose(search);
  return empty || Fail(ERROR_DIR_NOT_EMPTY);
}

bool CopyFileW(const std::u16string& from, const std::u16string& to, bool fail_if_exists) {
  return IsNameable(from) && IsNameable(to) &&
         ::CopyFileW(Wide(from), Wide(to), fail_if_exists ? TRUE : FALSE) != FALSE;
}

bool MakeWritable(const std::u16string& path) {
  if (!IsNameable(path)) return false;
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  constexpr DWORD kCleared =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if ((attributes & kCleared) == 0) return true;
  return ::SetFileAttributesW(Wide(path), attributes & ~kCleared) != FALSE;
}

RemoveTreeResult internal::RemoveTreeWith(const std::u16string& path, WorkPool* helpers) {
  RemoveTreeResult result;
  TreeOps::Entry top;
  if (!TreeTop(path, top, result)) return result;
  TreeOps ops;
  return internal::RemoveWith(ops, std::move(top), helpers);
}

bool DeleteFileW(const std::u16string& path) {
  return IsNameable(path) && ::DeleteFileW(Wide(path)) != FALSE;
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
    folded.assign(text);
  }
  return folded;
}

bool File::Open(const std::u16string& path, Mode mode) {
  Close();
  RememberPathForHook(path);
  if (!IsNameable(path)) return false;
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case Mode::kRead:
    case Mode::kReadRegular:
      break;
    case Mode::kCreateTruncate:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case Mode::kAppendLog: {
      // Append-only access: the system puts every write at the end of the
      // file, also when other processes append to it at the same time.
      const HANDLE handle = OpenLog(path);
      if (handle == INVALID_HANDLE_VALUE) return false;
      handle_ = handle;
      return true;
    }
  }
  HANDLE handle =
      ::CreateFileW(Wide(path), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (mode == Mode::kCreateTruncate) {
    // Opened as it stands: a reparse point there is refused, never written through.
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info) ||
        KindOf(info.dwFileAttributes) != EntryKind::kFile) {
      ::CloseHandle(handle);
      return Fail(ERROR_CANT_ACCESS_FILE);
    }
  } else if (mode == Mode::kReadRegular && ::GetFileType(handle) != FILE_TYPE_DISK) {
    // A file on a disk, as the handle says: a named pipe or a device (which
    // open at once, and whose reads could wait for ever) is refused. A
    // folder does not open without FILE_FLAG_BACKUP_SEMANTICS.
    ::CloseHandle(handle);
    return Fail(ERROR_CANT_ACCESS_FILE);
  }
  handle_ = handle;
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

bool File::Close() {
  if (handle_ == nullptr) return true;
  const BOOL closed = ::CloseHandle(Handle(handle_));
  handle_ = nullptr;
  if (closed == FALSE) return false;
  NotifyClosedHook();
  return true;
}

}  // namespace ombrel::platform
