// The security of what the Win32 body makes and trusts: the owners it takes
// as its own, and the DACL of a protected folder. Private to the platform
// layer and its tests; Windows builds only.
#ifndef OMBREL_PLATFORM_SECURITY_WIN32_H_
#define OMBREL_PLATFORM_SECURITY_WIN32_H_

#include <vector>

#include "platform/windows_api.h"

namespace ombrel::platform::internal {

/// True for the owners whose files and folders this run may trust: the
/// process's own user, SYSTEM, Administrators, TrustedInstaller.
bool IsTrustedOwner(PSID owner);

/// True when what `handle` holds has a trusted owner (read from the handle,
/// which needs READ_CONTROL); false with ERROR_ACCESS_DENIED for another
/// owner, or with the reason the owner cannot be read.
bool HasTrustedOwner(HANDLE handle);

/// The security of a protected folder made in a parent folder: a DACL of its
/// own, not inherited (SE_DACL_PROTECTED) and handed down to everything made
/// in it (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE): full control for
/// SYSTEM, Administrators and the process's user; read and execute for
/// every other principal that the parent's DACL grants anything (Everyone
/// for a parent without a DACL).
class ProtectedSecurity {
 public:
  /// Reads the parent's DACL through `parent` (which needs READ_CONTROL) and
  /// builds the descriptor; false with the error code when it cannot.
  bool Build(HANDLE parent);
  /// The descriptor, for OBJECT_ATTRIBUTES; valid while the object lives.
  PSECURITY_DESCRIPTOR get() { return &descriptor_; }

 private:
  std::vector<LONGLONG> acl_;  // aligned as an ACL must be
  SECURITY_DESCRIPTOR descriptor_ = {};
};

}  // namespace ombrel::platform::internal

#endif  // OMBREL_PLATFORM_SECURITY_WIN32_H_
