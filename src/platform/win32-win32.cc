// The Win32 body of win32.h: each call goes to the real API with the
// arguments it is given, and every failure leaves the system's own error code
// for LastError(). Wide text is UTF-16 on both sides of the calls, so
// char16_t and wchar_t buffers are handed over as they are.
#include "platform/win32.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <locale.h>

#include <boost/filesystem/path.hpp>

namespace ombrel::platform {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

HANDLE Handle(void* handle) { return static_cast<HANDLE>(handle); }

// The language of the system's default locale, as the runtime's system error
// category asks for it; 0 lets the system choose when it cannot be told.
DWORD SystemDefaultLanguage() {
  DWORD language = 0;
  if (::GetLocaleInfoEx(LOCALE_NAME_SYSTEM_DEFAULT, LOCALE_ILANGUAGE | LOCALE_RETURN_NUMBER,
                        reinterpret_cast<LPWSTR>(&language),
                        sizeof(language) / sizeof(wchar_t)) == 0) {
    return 0;
  }
  return language;
}

}  // namespace

uint32_t LastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

uint32_t GetTempPathW(uint32_t size, char16_t* buffer) {
  return ::GetTempPathW(size, reinterpret_cast<wchar_t*>(buffer));
}

uint32_t GetCurrentDirectoryW(uint32_t size, char16_t* buffer) {
  return ::GetCurrentDirectoryW(size, reinterpret_cast<wchar_t*>(buffer));
}

bool CreateDirectoryW(const std::u16string& path) {
  return ::CreateDirectoryW(Wide(path), nullptr) != FALSE;
}

bool IsFile(const std::u16string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool CopyFileW(const std::u16string& from, const std::u16string& to, bool fail_if_exists) {
  return ::CopyFileW(Wide(from), Wide(to), fail_if_exists ? TRUE : FALSE) != FALSE;
}

uint32_t ProcessCodePage() {
  // The C runtime's locale decides first: a program that set a UTF-8 locale
  // wants its narrow paths read as UTF-8. In the default "C" locale the
  // runtime reports 0 and the file APIs' code page applies.
  if (::___lc_codepage_func() == CP_UTF8) return CP_UTF8;
  return ::AreFileApisANSI() ? ::GetACP() : ::GetOEMCP();
}

int MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* in, int in_length,
                        char16_t* out, int out_size) {
  return ::MultiByteToWideChar(code_page, flags, in, in_length, reinterpret_cast<wchar_t*>(out),
                               out_size);
}

int WideCharToMultiByte(uint32_t code_page, uint32_t flags, const char16_t* in, int in_length,
                        char* out, int out_size, bool* used_default) {
  BOOL used = FALSE;
  // The system refuses the question for UTF-8 (and a few other code pages)
  // with ERROR_INVALID_PARAMETER: ask it only when the caller does.
  const int length =
      ::WideCharToMultiByte(code_page, flags, reinterpret_cast<const wchar_t*>(in), in_length, out,
                            out_size, nullptr, used_default != nullptr ? &used : nullptr);
  if (used_default != nullptr) *used_default = used != FALSE;
  return length;
}

std::string FormatMessageA(uint32_t code) {
  char* buffer = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, SystemDefaultLanguage(), reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  // The table's texts end with CR LF, some with a blank before it.
  const size_t end = text.find_last_not_of(std::string("\0\t\n\r ", 5));
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

bool LocalTime(std::time_t time, std::tm& local) { return localtime_s(&local, &time) == 0; }

std::string HostPath(const std::string& path) { return path; }

NativeString NativePath(const std::u16string& path) {
  return NativeString(path.begin(), path.end());
}

std::string WindowsParentPath(const std::string& name) {
  // Narrow in and narrow out through the library's own conversion (the file
  // APIs' code page); a conversion the system refuses throws
  // boost::system::system_error.
  return boost::filesystem::path(name).parent_path().string();
}

bool File::Open(const std::u16string& path, Mode mode) {
  Close();
  RememberPathForHook(path);
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::kRead:
      break;
    case Mode::kCreateTruncate:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::kAppend:
      // Append-only access: the system puts every write at the end of the
      // file, also when other processes append to it at the same time.
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
  }
  const HANDLE handle =
      ::CreateFileW(Wide(path), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  handle_ = handle;
  return true;
}

bool File::IsOpen() const { return handle_ != nullptr; }

bool File::Write(const void* data, size_t size) {
  if (handle_ == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(Handle(handle_), bytes, chunk, &written, nullptr)) return false;
    if (written == 0) {
      ::SetLastError(ERROR_DISK_FULL);
      return false;
    }
    bytes += written;
    size -= written;
  }
  return true;
}

int64_t File::Read(void* data, size_t size) {
  if (handle_ == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(Handle(handle_), data, chunk, &got, nullptr)) return -1;
  return got;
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
