// The Win32 body of run_lock.h: a mutex in the global namespace, named after
// the folder's identity.
#include "platform/run_lock.h"

#include <cstring>

#include "platform/windows_api.h"

namespace ombrel::platform {
namespace {

// The folder's identity: its volume serial number and its file ID, from
// FileIdInfo where the system and the file system give it (ReFS's IDs take
// 128 bits), else from GetFileInformationByHandle, whose 64-bit index NTFS
// also gives as the first half of the 128-bit ID: one folder gets one name
// either way.
bool FolderIdentity(HANDLE folder, FILE_ID_INFO& identity) {
  if (::GetFileInformationByHandleEx(folder, FileIdInfo, &identity, sizeof identity)) return true;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(folder, &info)) return false;
  identity = FILE_ID_INFO{};
  identity.VolumeSerialNumber = info.dwVolumeSerialNumber;
  const uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  for (size_t i = 0; i < sizeof index; ++i) {
    identity.FileId.Identifier[i] = static_cast<BYTE>(index >> (8 * i));
  }
  return true;
}

void AppendHex(const BYTE* bytes, size_t count, std::wstring& out) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
}

}  // namespace

RunLock::RunLock(const std::u16string& folder) {
  if (folder.find(u'\0') != std::u16string::npos) {
    error_ = ERROR_INVALID_NAME;
    return;
  }
  // A junction or link at the data root is followed, as every path of the
  // run through it is: the lock is the one of the folder the run stages in.
  const HANDLE handle =
      ::CreateFileW(reinterpret_cast<const wchar_t*>(folder.c_str()), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error_ = ::GetLastError();
    return;
  }
  FILE_ID_INFO identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info) || !FolderIdentity(handle, identity)) {
    error_ = ::GetLastError();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error_ = ERROR_DIRECTORY;
  }
  ::CloseHandle(handle);
  if (error_ != ERROR_SUCCESS) return;
  std::wstring name = L"Global\\OmbrelVoskUpdateRules-";
  AppendHex(reinterpret_cast<const BYTE*>(&identity.VolumeSerialNumber),
            sizeof identity.VolumeSerialNumber, name);
  name += L'-';
  AppendHex(identity.FileId.Identifier, sizeof identity.FileId.Identifier, name);
  // The default security of the process's token: SYSTEM's mutex is open to
  // SYSTEM and the administrators.
  mutex_ = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex_ == nullptr) error_ = ::GetLastError();
}

RunLock::~RunLock() {
  if (taken_) ::ReleaseMutex(mutex_);
  if (mutex_ != nullptr) ::CloseHandle(mutex_);
}

RunLock::Outcome RunLock::TryTake() {
  if (taken_) return Outcome::kTaken;
  if (error_ != ERROR_SUCCESS) {
    ::SetLastError(error_);
    return Outcome::kFailed;
  }
  switch (::WaitForSingleObject(mutex_, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder ended without releasing it
      taken_ = true;
      return Outcome::kTaken;
    case WAIT_TIMEOUT:
      return Outcome::kBusy;
  }
  return Outcome::kFailed;
}

}  // namespace ombrel::platform
