// The Win32 body of run_lock.h: a mutex in the global namespace, named after
// the folder's identity.
#include "platform/run_lock.h"

#include "platform/windows_api.h"

namespace ombrel::platform {
namespace {

void AppendHex(uint64_t value, std::wstring& out) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0x0F];
}

}  // namespace

RunLock::RunLock(const Folder& folder) {
  // The folder's identity (its volume serial number and file index) names
  // the mutex: every spelling of the folder, a junction to it included,
  // meets the same one.
  FileIdentity identity;
  if (!folder.GetIdentity(identity)) {
    error_ = ::GetLastError();
    return;
  }
  std::wstring name = L"Global\\OmbrelVoskUpdateRules-";
  AppendHex(identity.volume, name);
  name += L'-';
  AppendHex(identity.file, name);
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
