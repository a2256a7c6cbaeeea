/*
 * Decides whether the owner of a file or folder is one of the accepted accounts, and derives a
 * protected folder's security descriptor from its parent's DACL. Both halves compare SIDs against
 * one set of accounts, looked up on first use and then kept. SIDs are held as byte copies, so they
 * outlive the token or system allocation they came from. An account that cannot be looked up
 * becomes an empty Sid, which matches nothing.
 */
#include "platform/security-win32.h"

#include <memory>
#include <utility>

#include <aclapi.h>

namespace ombrel::platform::internal {
namespace {

bool Fail(DWORD code) {
  ::SetLastError(code);
  return false;
}

// A security identifier, as bytes.
class Sid {
 public:
  Sid() = default;
  explicit Sid(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid)) return;
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    bytes_.assign(bytes, bytes + ::GetLengthSid(sid));
  }
  static Sid WellKnown(WELL_KNOWN_SID_TYPE type) {
    Sid sid;
    DWORD size = SECURITY_MAX_SID_SIZE;
    sid.bytes_.resize(size);
    // The call sets size to the length really used, and the second resize trims to it: SYSTEM,
    // with one subauthority, takes 12 bytes.
    if (!::CreateWellKnownSid(type, nullptr, sid.bytes_.data(), &size)) return Sid();
    sid.bytes_.resize(size);
    return sid;
  }
  PSID get() const { return bytes_.empty() ? nullptr : const_cast<BYTE*>(bytes_.data()); }
  // An empty Sid does not even match a null or another empty one, so two failed lookups never
  // count as the same account.
  bool Matches(PSID other) const {
    return get() != nullptr && other != nullptr && ::EqualSid(get(), other);
  }

 private:
  std::vector<BYTE> bytes_;
};

Sid ProcessUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return Sid();
  const std::unique_ptr<void, decltype(&::CloseHandle)> owned(token, &::CloseHandle);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // LONGLONG elements align the buffer for the pointer inside TOKEN_USER. The extra element covers
  // the remainder: 44 bytes give 44 / 8 + 1 = 6 elements, or 48 bytes.
  std::vector<LONGLONG> buffer(size / sizeof(LONGLONG) + 1);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)), &size)) {
    return Sid();
  }
  // User.Sid points into the buffer, so the copy must be made before this returns.
  return Sid(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

// NT SERVICE\TrustedInstaller, which owns the system's own files.
Sid TrustedInstaller() {
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  // Six subauthorities count, 80 and the five after it; the two trailing zeros only fill unused
  // parameters.
  if (!::AllocateAndInitializeSid(&nt_authority, 6, 80, 956008885, 3418522649, 1831038044,
                                  1853292631, 2271478464, 0, 0, &sid)) {
    return Sid();
  }
  Sid copy(sid);
  ::FreeSid(sid);
  return copy;
}

// The accounts this run trusts, and those that get full control of a
// protected folder.
struct Accounts {
  Sid user = ProcessUser();
  Sid system = Sid::WellKnown(WinLocalSystemSid);
  Sid administrators = Sid::WellKnown(WinBuiltinAdministratorsSid);
  Sid trusted_installer = TrustedInstaller();
  // Stand-ins that an inheritable ACE names, replaced by the creator in
  // what inherits it: no principal of their own.
  Sid creator_owner = Sid::WellKnown(WinCreatorOwnerSid);
  Sid creator_group = Sid::WellKnown(WinCreatorGroupSid);

  // TrustedInstaller is left out: it is accepted as an owner, but a grant to it in a parent's DACL
  // makes it a reader.
  bool HasFullControl(PSID sid) const {
    return user.Matches(sid) || system.Matches(sid) || administrators.Matches(sid);
  }
};

const Accounts& TheAccounts() {
  static const Accounts accounts;
  return accounts;
}

}  // namespace

bool IsTrustedOwner(PSID owner) {
  const Accounts& accounts = TheAccounts();
  return accounts.HasFullControl(owner) || accounts.trusted_installer.Matches(owner);
}

bool HasTrustedOwner(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) return Fail(result);
  // The owner points into the descriptor, so it is compared before the descriptor is freed.
  const bool trusted = IsTrustedOwner(owner);
  ::LocalFree(descriptor);
  return trusted || Fail(ERROR_ACCESS_DENIED);
}

// Collects the readers, lists the grants, sizes the ACL, then fills it. The grants borrow their
// SID pointers from readers and the shared accounts, so readers must not change once they are
// listed.
bool ProtectedSecurity::Build(HANDLE parent) {
  PACL parent_acl = nullptr;
  PSECURITY_DESCRIPTOR parent_descriptor = nullptr;
  const DWORD result = ::GetSecurityInfo(parent, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &parent_acl, nullptr, &parent_descriptor);
  if (result != ERROR_SUCCESS) return Fail(result);
  const std::unique_ptr<void, decltype(&::LocalFree)> owned(parent_descriptor, &::LocalFree);
  const Accounts& accounts = TheAccounts();
  std::vector<Sid> readers;
  const auto add_reader = [&](PSID sid) {
    if (accounts.HasFullControl(sid) || accounts.creator_owner.Matches(sid) ||
        accounts.creator_group.Matches(sid)) {
      return;
    }
    for (const Sid& reader : readers) {
      if (reader.Matches(sid)) return;
    }
    readers.emplace_back(sid);
  };
  if (parent_acl == nullptr) {
    // No DACL lets everyone do everything: everyone may read.
    add_reader(Sid::WellKnown(WinWorldSid).get());
  } else {
    for (DWORD i = 0; i < parent_acl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(parent_acl, i, &ace)) return false;
      // Deny entries are passed over, and the mask of an allow entry is not looked at: a grant of
      // any right yields read and execute. An empty DACL adds no readers, unlike a missing one.
      if (static_cast<const ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      add_reader(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    }
  }
  std::vector<std::pair<PSID, ACCESS_MASK>> grants;
  for (const Sid* full : {&accounts.system, &accounts.administrators, &accounts.user}) {
    if (full->get() == nullptr) continue;
    bool seen = false;
    // A process running as SYSTEM has the same SID as user and system, and gets one entry for
    // both.
    for (const auto& grant : grants) seen = seen || full->Matches(grant.first);
    if (!seen) grants.emplace_back(full->get(), FILE_ALL_ACCESS);
  }
  for (const Sid& reader : readers) {
    grants.emplace_back(reader.get(), FILE_GENERIC_READ | FILE_GENERIC_EXECUTE);
  }
  DWORD size = sizeof(ACL);
  for (const auto& grant : grants) {
    // SidStart is already the first DWORD of the SID, so it is subtracted once. SYSTEM's entry
    // takes 12 - 4 + 12 = 20 bytes.
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(grant.first);
  }
  // Rounds up to whole elements: 52 bytes become (52 + 7) / 8 = 7. The pointer below is taken only
  // after this, as assign may move the storage.
  acl_.assign((size + sizeof(LONGLONG) - 1) / sizeof(LONGLONG), 0);
  const PACL acl = reinterpret_cast<PACL>(acl_.data());
  if (!::InitializeAcl(acl, size, ACL_REVISION)) return false;
  for (const auto& grant : grants) {
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                 grant.second, grant.first)) {
      return false;
    }
  }
  // The descriptor keeps a pointer to the ACL, not a copy, so acl_ must stay unchanged while the
  // descriptor is in use.
  return ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
         ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
         ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

}  // namespace ombrel::platform::internal
