// Tests of the owners the Win32 body trusts and of the DACL it gives a
// protected folder. Wine keeps neither an owner nor a DACL that a file is
// given (it turns a descriptor into Unix modes): the descriptor is checked as
// it is built, and read back from the disk where the system keeps it.
#include "platform/security-win32.h"

#include <cwchar>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/win32.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel::platform::internal {
namespace {

using ombrel::testing::TempDir;

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "";
  const std::string sddl = WideToUtf8(std::u16string(text, text + std::wcslen(text)));
  ::LocalFree(text);
  return sddl;
}

// A SID from its text; freed with LocalFree.
PSID SidOf(const wchar_t* text) {
  PSID sid = nullptr;
  return ::ConvertStringSidToSidW(text, &sid) ? sid : nullptr;
}

std::string ProcessUser() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<LONGLONG> buffer(64);
  DWORD size = 0;
  std::string text;
  if (::GetTokenInformation(token, TokenUser, buffer.data(), 64 * sizeof(LONGLONG), &size)) {
    text = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }
  ::CloseHandle(token);
  return text;
}

struct Ace {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  std::string sid;
};

std::vector<Ace> AcesOf(PACL dacl) {
  std::vector<Ace> aces;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) break;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    aces.push_back({allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask,
                    SidText(&allowed->SidStart)});
  }
  return aces;
}

const char kSystem[] = "S-1-5-18";
const char kAdministrators[] = "S-1-5-32-544";

TEST(SecurityTest, TrustsTheSystemsAccountsAndTheProcessUserAsOwners) {
  const std::string user = ProcessUser();
  ASSERT_FALSE(user.empty());
  const struct {
    std::string sid;
    bool trusted;
  } cases[] = {
      {kSystem, true},
      {kAdministrators, true},
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},  // TrustedInstaller
      {user, true},
      {"S-1-1-0", false},       // Everyone
      {"S-1-5-32-545", false},  // Users
      {"S-1-5-11", false},      // Authenticated Users
      {"S-1-3-0", false},       // CREATOR OWNER, a stand-in
      {"S-1-5-19", false},      // LOCAL SERVICE
      {"S-1-5-21-1-2-3-1001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    const std::u16string wide = testing::Utf16(c.sid);
    const PSID sid = SidOf(reinterpret_cast<const wchar_t*>(wide.c_str()));
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(IsTrustedOwner(sid), c.trusted);
    ::LocalFree(sid);
  }
  EXPECT_FALSE(IsTrustedOwner(nullptr));
}

// Checks a protected folder's DACL against the parent's: full control for
// the system's accounts and this user, read and execute for every other
// principal the parent grants anything, all handed down, nothing else.
void ExpectProtectedDacl(PACL dacl, PACL parent_dacl) {
  const std::set<std::string> full = {kSystem, kAdministrators, ProcessUser()};
  std::set<std::string> readers;
  for (const Ace& ace : AcesOf(parent_dacl)) {
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE && full.count(ace.sid) == 0 && ace.sid != "S-1-3-0" &&
        ace.sid != "S-1-3-1") {
      readers.insert(ace.sid);
    }
  }
  std::set<std::string> got_full;
  std::set<std::string> got_readers;
  for (const Ace& ace : AcesOf(dacl)) {
    SCOPED_TRACE(ace.sid);
    EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace.flags & ~INHERITED_ACE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    if (ace.mask == static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) {
      EXPECT_TRUE(got_full.insert(ace.sid).second);
    } else {
      EXPECT_EQ(ace.mask, static_cast<ACCESS_MASK>(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE));
      EXPECT_TRUE(got_readers.insert(ace.sid).second);
    }
  }
  EXPECT_EQ(got_full, full);
  EXPECT_EQ(got_readers, readers);
}

TEST(SecurityTest, AProtectedFolderGivesOthersReadAndExecuteOnly) {
  const TempDir dir;
  const HANDLE parent = ::CreateFileW(dir.path().wstring().c_str(), READ_CONTROL, 7, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(parent, INVALID_HANDLE_VALUE);
  PACL parent_dacl = nullptr;
  PSECURITY_DESCRIPTOR parent_descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(parent, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &parent_dacl, nullptr, &parent_descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ProtectedSecurity security;
  ASSERT_TRUE(security.Build(parent)) << ::GetLastError();
  ::CloseHandle(parent);

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(security.get(), &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(security.get(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ExpectProtectedDacl(dacl, parent_dacl);
  ::LocalFree(parent_descriptor);
}

// As the disk keeps it, where it keeps DACLs: the folder's own, and what is
// made in it inherits it.
TEST(SecurityTest, WhatIsMadeInAProtectedFolderInheritsItsDacl) {
  const TempDir dir;
  PACL parent_dacl = nullptr;
  PSECURITY_DESCRIPTOR parent_descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(dir.path().wstring().c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, &parent_dacl,
                                    nullptr, &parent_descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  Folder top;
  ASSERT_TRUE(top.Open(testing::Utf16(dir.Join(""))));
  Folder folder;
  ASSERT_TRUE(folder.CreateIn(top, u"protected", FolderAccess::kProtected));
  Folder inner;
  ASSERT_TRUE(inner.CreateIn(folder, u"inner", FolderAccess::kInherited));
  File file;
  ASSERT_TRUE(file.CreateIn(inner, u"file"));
  EXPECT_TRUE(file.Close());
  for (const char* made : {"protected", "protected/inner", "protected/inner/file"}) {
    SCOPED_TRACE(made);
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW((dir.path() / made).wstring().c_str(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                      &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    if ((control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED)) == 0) {
      ::LocalFree(descriptor);
      ::LocalFree(parent_descriptor);
      GTEST_SKIP() << "this system keeps no DACL that it is given (Wine turns it into Unix modes)";
    }
    // A file inherits the ACEs for files, without the inheritance flags.
    if (std::string(made) == "protected/inner/file") {
      for (const Ace& ace : AcesOf(dacl)) {
        EXPECT_EQ(ace.flags, INHERITED_ACE) << ace.sid;
      }
    } else {
      ExpectProtectedDacl(dacl, parent_dacl);
    }
    ::LocalFree(descriptor);
  }
  ::LocalFree(parent_descriptor);
}

}  // namespace
}  // namespace ombrel::platform::internal
