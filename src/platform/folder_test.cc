// Tests of folders and files held by handle (Folder, File), run against both
// bodies: the real Win32 calls (under Wine) and the POSIX stand-in must give
// the same results and the same Windows error codes. The attacks are those of
// a local user who can write where the helper works: something planted at a
// name before it is created, a held folder swapped for a link, a hard link
// to a file elsewhere, a log that someone else made.
#include "platform/win32.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows_api.h"

#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "testing/folder_fixture.h"
#include "testing/test_hook.h"
#include "text/text.h"

namespace ombrel::platform {
namespace {

using ombrel::testing::ScopedTestHook;
using ombrel::testing::TempDir;

class FolderTest : public ombrel::testing::FolderFixture {
 protected:
  std::string Read(File& file) const {
    std::string content;
    char buffer[256];
    for (int64_t got; (got = file.Read(buffer, sizeof buffer)) > 0;) {
      content.append(buffer, static_cast<size_t>(got));
    }
    return content;
  }
};

// A name given to a call, and the code it fails with (0: it succeeds).
struct NameCase {
  std::u16string name;
  uint32_t code;
};

// Runs `call` on the name of each case, and on the names that every *In
// call refuses whatever stands in the folder (anything that is not one
// element of it), and checks the results and codes.
template <typename Call>
void ExpectCodes(std::vector<NameCase> cases, Call call) {
  for (const char16_t* name : {u"", u".", u"..", u"a\\b", u"a/b"}) {
    cases.push_back({name, kErrorInvalidName});
  }
  for (const NameCase& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    SetLastError(0);
    EXPECT_EQ(call(c.name), c.code == 0);
    if (c.code != 0) {
      EXPECT_EQ(LastError(), c.code);
    }
  }
}

TEST_F(FolderTest, OpenCodes) {
  dir_.WriteFile("file", "x");
  dir_.MakeFolder("folder/inner");
  const struct {
    const char* path;
    uint32_t code;  // 0: opened
  } cases[] = {
      {"folder", 0},
      {"folder/../folder/./inner", 0},  // resolved as the system resolves paths
      {"gone", kErrorFileNotFound},
      {"missing/gone", kErrorPathNotFound},
      {"file", kErrorDirectory},
      {"file/child", kErrorPathNotFound},  // a file where a folder should be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Folder folder;
    SetLastError(0);
    EXPECT_EQ(folder.Open(Path(c.path)), c.code == 0);
    EXPECT_EQ(folder.IsOpen(), c.code == 0);
    if (c.code != 0) {
      EXPECT_EQ(LastError(), c.code);
    }
  }
  Folder folder;
  EXPECT_FALSE(folder.Open(Path("folder") + std::u16string(1, u'\0') + u"x"));
  EXPECT_EQ(LastError(), kErrorInvalidName);
}

TEST_F(FolderTest, OpenInCodes) {
  dir_.WriteFile("file", "x");
  dir_.MakeFolder("folder");
  const Folder top = Top();
  ExpectCodes(
      {
          {u"folder", 0},
#ifdef _WIN32
          {u"FOLDER", 0},                       // Windows compares names without case
          {u"file:stream", kErrorInvalidName},  // a stream of "file", not a name of the folder
#else
          {u"FOLDER", kErrorFileNotFound},
#endif
          {u"gone", kErrorFileNotFound},
          {u"file", kErrorDirectory},
      },
      [&](const std::u16string& name) { return Folder().OpenIn(top, name); });
}

// A link where a real folder is expected is refused, never followed: the
// folder it points at may be anywhere.
TEST_F(FolderTest, OpenInRefusesLinks) {
  dir_.MakeFolder("outside");
  dir_.WriteFile("outside.txt", "x");
  for (const char* target : {"outside", "outside.txt", "nowhere"}) {
    const std::string link = std::string("link-to-") + target;
    const std::string why = dir_.MakeLink(target, link);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  const Folder top = Top();
  for (const char16_t* name : {u"link-to-outside", u"link-to-outside.txt", u"link-to-nowhere"}) {
    SCOPED_TRACE(WideToUtf8(name));
    Folder folder;
    EXPECT_FALSE(folder.OpenIn(top, name));
    EXPECT_EQ(LastError(), kErrorCantAccessFile);
    EXPECT_FALSE(folder.CreateIn(top, name, FolderAccess::kInherited));
    EXPECT_EQ(LastError(), kErrorAlreadyExists);
    File file;
    EXPECT_FALSE(file.CreateIn(top, name));
    EXPECT_EQ(LastError(), kErrorFileExists);
  }
  EXPECT_FALSE(dir_.Exists("nowhere"));  // a dangling link is never written through
  EXPECT_EQ(dir_.ListTree("outside"), std::vector<std::string>{});
  EXPECT_EQ(dir_.ReadFile("outside.txt"), "x");
}

TEST_F(FolderTest, CreateInMakesOnlyNewFolders) {
  dir_.WriteFile("file", "x");
  dir_.MakeFolder("folder");
  dir_.WriteFile("folder/kept", "kept");
  const Folder top = Top();
  ExpectCodes(
      {
          {u"new", 0},
          {u"new", kErrorAlreadyExists},  // the one just made
          {u"folder", kErrorAlreadyExists},
          {u"file", kErrorAlreadyExists},  // a file there: the same code as a folder
      },
      [&](const std::u16string& name) {
        return Folder().CreateIn(top, name, FolderAccess::kInherited);
      });
  // Below a new folder, through its handle alone.
  Folder made;
  ASSERT_TRUE(made.OpenIn(top, u"new"));
  Folder inner;
  ASSERT_TRUE(inner.CreateIn(made, u"inner", FolderAccess::kProtected));
  File file;
  ASSERT_TRUE(file.CreateIn(inner, u"file.txt"));
  EXPECT_TRUE(file.Write("bytes", 5));
  EXPECT_TRUE(file.Commit());
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(dir_.ReadFile("new/inner/file.txt"), "bytes");
  EXPECT_EQ(dir_.ListTree(), (std::vector<std::string>{"file", "folder/", "folder/kept", "new/",
                                                       "new/inner/", "new/inner/file.txt"}));
}

TEST_F(FolderTest, StatTellsKindsAndIdentities) {
  dir_.WriteFile("file", "12345");
  dir_.MakeFolder("folder");
  ASSERT_EQ(dir_.MakeHardLink("file", "hard"), "");
  const Folder top = Top();
  EntryStatus status;
  ASSERT_TRUE(top.Stat(u"gone", status));
  EXPECT_EQ(status.kind, EntryKind::kNone);
  ASSERT_TRUE(top.Stat(u"folder", status));
  EXPECT_EQ(status.kind, EntryKind::kFolder);
  Folder folder;
  ASSERT_TRUE(folder.OpenIn(top, u"folder"));
  FileIdentity identity;
  ASSERT_TRUE(folder.GetIdentity(identity));
  EXPECT_EQ(status.identity, identity);

  ASSERT_TRUE(top.Stat(u"file", status));
  EXPECT_EQ(status.kind, EntryKind::kFile);
  EXPECT_EQ(status.size, 5u);
  File file;
  ASSERT_TRUE(file.OpenToRead(Path("file")));
  ASSERT_TRUE(file.GetIdentity(identity));
  EXPECT_EQ(status.identity, identity);
  EXPECT_NE(status.identity, EntryStatus().identity);
  // Another name of the same file has its identity; another file has not.
  EntryStatus other;
  ASSERT_TRUE(top.Stat(u"hard", other));
  EXPECT_EQ(other.identity, identity);
  ASSERT_TRUE(top.Stat(u"folder", other));
  EXPECT_NE(other.identity, identity);

  ExpectCodes({}, [&](const std::u16string& name) { return top.Stat(name, status); });
}

TEST_F(FolderTest, StatTellsALinkFromItsTarget) {
  dir_.WriteFile("file", "12345");
  if (const std::string why = dir_.MakeLink("file", "link"); !why.empty()) GTEST_SKIP() << why;
  const Folder top = Top();
  EntryStatus file;
  ASSERT_TRUE(top.Stat(u"file", file));
  EntryStatus link;
  ASSERT_TRUE(top.Stat(u"link", link));
  EXPECT_EQ(link.kind, EntryKind::kLink);
  EXPECT_NE(link.identity, file.identity);  // the link itself, not its target
}

// Nothing that stands at a name is opened for writing: not a file, not a
// folder, and not a hard link to a file elsewhere, which keeps its bytes and
// its attributes.
TEST_F(FolderTest, FilesAreCreatedOnlyWhereNothingStands) {
  dir_.WriteFile("existing", "old");
  dir_.MakeFolder("folder");
  dir_.WriteFile("outside/target", "outside bytes");
  dir_.SetReadOnly("outside/target", true);
  dir_.MakeFolder("staging");
  ASSERT_EQ(dir_.MakeHardLink("outside/target", "staging/hard"), "");
  const Folder top = Top();
  Folder staging;
  ASSERT_TRUE(staging.OpenIn(top, u"staging"));
  const struct {
    const Folder& folder;
    const char16_t* name;
  } taken[] = {{top, u"existing"}, {top, u"folder"}, {staging, u"hard"}};
  for (const auto& c : taken) {
    SCOPED_TRACE(WideToUtf8(c.name));
    File file;
    SetLastError(0);
    EXPECT_FALSE(file.CreateIn(c.folder, c.name));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(LastError(), kErrorFileExists);
  }
  ExpectCodes({}, [&](const std::u16string& name) { return File().CreateIn(top, name); });
  EXPECT_EQ(dir_.ReadFile("existing"), "old");
  EXPECT_EQ(dir_.ReadFile("outside/target"), "outside bytes");
  EXPECT_TRUE(dir_.IsReadOnly("outside/target"));

  File file;
  ASSERT_TRUE(file.CreateIn(staging, u"new"));
  EXPECT_TRUE(file.WriteAt(3, "def", 3));
  EXPECT_TRUE(file.WriteAt(0, "abc", 3));
  EXPECT_EQ(file.Size(), 6);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(dir_.ReadFile("staging/new"), "abcdef");
  EXPECT_FALSE(dir_.IsReadOnly("staging/new"));
  dir_.SetReadOnly("outside/target", false);
}

// Names that Win32 would change on the way (a trailing dot or blank
// dropped, a device name turned into the device) are made and found as they
// are.
TEST_F(FolderTest, NamesAreTakenAsTheyAre) {
  const Folder top = Top();
  const std::u16string names[] = {u"x.", u"x ", u"CON", u"nul.txt", u"aux"};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(WideToUtf8(name));
    File file;
    ASSERT_TRUE(file.CreateIn(top, name)) << LastError();
    EXPECT_TRUE(file.Write("n", 1));
    EXPECT_TRUE(file.Close());
    EntryStatus status;
    ASSERT_TRUE(top.Stat(name, status));
    EXPECT_EQ(status.kind, EntryKind::kFile);
    EXPECT_EQ(status.size, 1u);
    Folder folder;
    ASSERT_TRUE(folder.CreateIn(top, name + u"d.", FolderAccess::kInherited)) << LastError();
  }
  // Listed by name alone: a look at what stands there would go through Win32
  // names again.
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    listed.push_back(entry.path().filename().u8string());
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"CON", "CONd.", "aux", "auxd.", "nul.txt",
                                              "nul.txtd.", "x ", "x d.", "x.", "x.d."}));
  for (const std::u16string& name : names) {
    EntryStatus status;
    ASSERT_TRUE(top.Stat(name + u"d.", status));
    EXPECT_EQ(status.kind, EntryKind::kFolder);
  }
}

TEST_F(FolderTest, OpenToReadCodes) {
  dir_.WriteFile("file", "content");
  dir_.MakeFolder("folder");
  const struct {
    const char* path;
    uint32_t code;
  } cases[] = {
      {"gone", kErrorFileNotFound},
      {"missing/gone", kErrorPathNotFound},
      {"folder", kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    File file;
    SetLastError(0);
    EXPECT_FALSE(file.OpenToRead(Path(c.path)));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(LastError(), c.code);
  }
  File file;
  ASSERT_TRUE(file.OpenToRead(Path("folder/../file")));
  EXPECT_EQ(file.Size(), 7);
  EXPECT_EQ(Read(file), "content");
  char buffer[4];
  EXPECT_EQ(file.ReadAt(3, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "tent");
  EXPECT_EQ(file.ReadAt(7, buffer, sizeof buffer), 0);
}

// A file is removed only as the one this run wrote: anything else that has
// come to stand at its name stays.
TEST_F(FolderTest, RemovesOnlyTheFileItWrote) {
  const Folder top = Top();
  File file;
  ASSERT_TRUE(file.CreateIn(top, u"written"));
  FileIdentity written;
  ASSERT_TRUE(file.GetIdentity(written));
  dir_.WriteFile("other", "other");
  dir_.MakeFolder("folder");
  const struct {
    const char16_t* name;
    uint32_t code;
  } cases[] = {
      {u"other", kErrorCantAccessFile},  // another file
      {u"folder", kErrorCantAccessFile},
      {u"gone", kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    EXPECT_FALSE(top.RemoveFile(c.name, written));
    EXPECT_EQ(LastError(), c.code);
  }
  EXPECT_EQ(dir_.ReadFile("other"), "other");
  EntryStatus status;
  ASSERT_TRUE(top.Stat(u"other", status));
  EXPECT_TRUE(top.RemoveFile(u"other", status.identity));

  EXPECT_TRUE(file.Remove(top, u"written"));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(dir_.ListTree(), std::vector<std::string>{"folder/"});
  EXPECT_TRUE(top.CommitFileSystem());

  // The room left on the volume moves with what is written there; it is a
  // reading of the volume the handle is on, not a number made up.
  uint64_t before = 0;
  uint64_t files = 0;
  ASSERT_TRUE(top.FreeSpace(before, files));
  EXPECT_GT(files, 0u);
  const std::filesystem::space_info space = std::filesystem::space(dir_.path());
  EXPECT_GT(before, 0u);
  EXPECT_LE(before, space.capacity);
  const uint64_t difference =
      before > space.available ? before - space.available : space.available - before;
  EXPECT_LT(difference, uint64_t{1} << 30) << before << " against " << space.available;
}

// The run log's contract: every write lands at the end, also from a second
// handle, and the file stays open to readers and to deletion meanwhile.
TEST_F(FolderTest, LogsAppendAndStayShared) {
  dir_.WriteFile("logs/log", "earlier\n");
  const Folder top = Top();
  Folder logs;
  ASSERT_TRUE(logs.OpenIn(top, u"logs"));
  File first;
  File second;
  ASSERT_TRUE(first.OpenLogIn(logs, u"log"));
  ASSERT_TRUE(second.OpenLogIn(logs, u"log"));
  EXPECT_TRUE(first.Write("one\n", 4));
  EXPECT_TRUE(second.Write("two\n", 4));
  EXPECT_TRUE(first.Write("three\n", 6));

  File reader;
  ASSERT_TRUE(reader.OpenToRead(Path("logs/log")));
  EXPECT_EQ(Read(reader), "earlier\none\ntwo\nthree\n");
  EXPECT_TRUE(reader.Close());

  EXPECT_TRUE(std::filesystem::remove(dir_.path() / "logs" / "log"));
  EXPECT_TRUE(first.Close());
  EXPECT_TRUE(second.Close());
  EXPECT_FALSE(dir_.Exists("logs/log"));

  // A missing log is made, its folder never.
  ASSERT_TRUE(first.OpenLogIn(logs, u"new.log"));
  EXPECT_TRUE(first.Write("x", 1));
  EXPECT_TRUE(first.Close());
  EXPECT_EQ(dir_.ReadFile("logs/new.log"), "x");
}

// What a log must not be: another name of a file elsewhere, which would be
// written through and could be read by whoever made it, a folder, a link
// (below).
TEST_F(FolderTest, LogsAreNeverWrittenThrough) {
  dir_.WriteFile("outside", "outside bytes");
  dir_.MakeFolder("logs/folder.log");
  ASSERT_EQ(dir_.MakeHardLink("outside", "logs/hard.log"), "");
  const Folder top = Top();
  Folder logs;
  ASSERT_TRUE(logs.OpenIn(top, u"logs"));
  const struct {
    const char16_t* name;
    uint32_t code;
  } cases[] = {
      {u"hard.log", kErrorCantAccessFile},
      {u"folder.log", kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    File log;
    EXPECT_FALSE(log.OpenLogIn(logs, c.name));
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(LastError(), c.code);
  }
  EXPECT_EQ(dir_.ReadFile("outside"), "outside bytes");
}

TEST_F(FolderTest, LogsAreNeverLinks) {
  dir_.WriteFile("outside", "outside bytes");
  dir_.MakeFolder("logs");
  if (const std::string why = dir_.MakeLink("outside", "logs/link.log"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(dir_.MakeLink("nowhere", "logs/dangling.log"), "");
  const Folder top = Top();
  Folder logs;
  ASSERT_TRUE(logs.OpenIn(top, u"logs"));
  for (const char16_t* name : {u"link.log", u"dangling.log"}) {
    SCOPED_TRACE(WideToUtf8(name));
    File log;
    EXPECT_FALSE(log.OpenLogIn(logs, name));
    EXPECT_EQ(LastError(), kErrorCantAccessFile);
  }
  EXPECT_EQ(dir_.ReadFile("outside"), "outside bytes");
  EXPECT_FALSE(dir_.Exists("nowhere"));
}

// Gives `relative` an owner this process does not trust; empty when done,
// else why it cannot be here.
std::string GiveToAnotherOwner(const TempDir& dir, const std::string& relative) {
#ifdef _WIN32
  // Everyone, which no file of the system's own ever has as its owner.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(WinWorldSid, nullptr, sid, &size)) return "no SID for Everyone";
  std::wstring path = (dir.path() / std::filesystem::u8path(relative)).wstring();
  const DWORD result = ::SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr, nullptr);
  if (result != ERROR_SUCCESS) return "cannot give a file away: error " + std::to_string(result);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "cannot read an owner back";
  }
  const bool given = ::EqualSid(owner, sid);
  ::LocalFree(descriptor);
  return given ? "" : "this system keeps no owner that it is given";
#else
  if (::geteuid() != 0) return "only root can give a file to another user";
  const std::string path = dir.Join(relative);
  if (::lchown(path.c_str(), 65534, 65534) != 0) return std::string("lchown: ") + strerror(errno);
  return "";
#endif
}

// A folder or a log that someone else made is not the run's: a user who made
// OmbrelLogs, or the log in it, could read every run or hand it a file.
TEST_F(FolderTest, OnlyTrustedOwnersHoldTheLog) {
  dir_.MakeFolder("logs");
  dir_.WriteFile("logs/theirs.log", "theirs");
  dir_.MakeFolder("their-logs");
  const Folder top = Top();
  EXPECT_TRUE(top.HasTrustedOwner());
  if (const std::string why = GiveToAnotherOwner(dir_, "logs/theirs.log"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(GiveToAnotherOwner(dir_, "their-logs"), "");
  Folder logs;
  ASSERT_TRUE(logs.OpenIn(top, u"logs"));
  EXPECT_TRUE(logs.HasTrustedOwner());
  File log;
  EXPECT_FALSE(log.OpenLogIn(logs, u"theirs.log"));
  EXPECT_EQ(LastError(), kErrorCantAccessFile);
  EXPECT_EQ(dir_.ReadFile("logs/theirs.log"), "theirs");
  // A log this run makes is its own.
  ASSERT_TRUE(log.OpenLogIn(logs, u"mine.log"));
  EXPECT_TRUE(log.Close());

  Folder theirs;
  ASSERT_TRUE(theirs.OpenIn(top, u"their-logs"));
  EXPECT_FALSE(theirs.HasTrustedOwner());
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  EXPECT_FALSE(log.OpenLogIn(theirs, u"mine.log"));
  EXPECT_EQ(LastError(), kErrorCantAccessFile);
  EXPECT_FALSE(dir_.Exists("their-logs/mine.log"));
}

// A held folder stays the folder that was checked: swapped for a link after
// its check (POSIX lets the swap happen, Windows refuses it while the folder
// is held), it still gets what is created through it, and the link's
// target nothing.
TEST_F(FolderTest, AHeldFolderCannotBeRedirected) {
  dir_.MakeFolder("staging");
  dir_.MakeFolder("outside");
  const Folder top = Top();
  std::error_code renamed;
  std::string link_made = "not tried";
  {
    const ScopedTestHook hook([&](TestPoint point, const std::u16string& name) {
      if (point != TestPoint::kFolderOpened || name != u"staging") return;
      std::filesystem::rename(dir_.path() / "staging", dir_.path() / "moved", renamed);
      if (!renamed) link_made = dir_.MakeLink("outside", "staging");
    });
    Folder staging;
    ASSERT_TRUE(staging.OpenIn(top, u"staging"));
    File file;
    ASSERT_TRUE(file.CreateIn(staging, u"file"));
    EXPECT_TRUE(file.Write("bytes", 5));
    EXPECT_TRUE(file.Close());
    Folder inner;
    EXPECT_TRUE(inner.CreateIn(staging, u"inner", FolderAccess::kInherited));
  }
  EXPECT_EQ(dir_.ListTree("outside"), std::vector<std::string>{});
#ifdef _WIN32
  // Held without FILE_SHARE_DELETE: the folder cannot be renamed (Windows
  // answers with a sharing violation, Wine with access denied).
  EXPECT_TRUE(renamed.value() == static_cast<int>(kErrorSharingViolation) ||
              renamed.value() == static_cast<int>(kErrorAccessDenied))
      << renamed.message();
  EXPECT_EQ(dir_.ListTree("staging"), (std::vector<std::string>{"file", "inner/"}));
#else
  ASSERT_FALSE(renamed) << renamed.message();
  EXPECT_EQ(link_made, "");
  EXPECT_EQ(dir_.ListTree("moved"), (std::vector<std::string>{"file", "inner/"}));
#endif
}

// Something planted at a name between the folder's open and the creation
// of the file or folder there: the creation fails, nothing is written
// through, and the folder elsewhere is not made.
class PlantedBeforeCreationTest : public FolderTest {
 protected:
  using Plant = std::string (*)(const TempDir& dir, const std::string& at);
  void ExpectRefused(const char16_t* name, Plant plant) {
    SCOPED_TRACE(WideToUtf8(name));
    const Folder top = Top();
    Folder staging;
    ASSERT_TRUE(
        staging.CreateIn(top, std::u16string(u"staging-") + name, FolderAccess::kInherited));
    const std::string at = "staging-" + WideToUtf8(name) + "/" + WideToUtf8(name);
    for (const bool folder : {false, true}) {
      std::string planted = "not planted";
      const ScopedTestHook hook([&](TestPoint point, const std::u16string& hooked) {
        if (point == TestPoint::kBeforeCreate && hooked == name) planted = plant(dir_, at);
      });
      if (folder) {
        Folder made;
        EXPECT_FALSE(made.CreateIn(staging, name, FolderAccess::kInherited));
        EXPECT_EQ(LastError(), kErrorAlreadyExists);
      } else {
        File file;
        EXPECT_FALSE(file.CreateIn(staging, name));
        EXPECT_EQ(LastError(), kErrorFileExists);
      }
      EXPECT_EQ(planted, "");
      std::filesystem::remove(dir_.path() / std::filesystem::u8path(at));
    }
    EXPECT_EQ(dir_.ReadFile("outside"), "outside bytes");
    EXPECT_FALSE(dir_.IsReadOnly("outside"));
    EXPECT_FALSE(dir_.Exists("nowhere"));
  }
};

TEST_F(PlantedBeforeCreationTest, AHardLinkToAFileElsewhere) {
  dir_.WriteFile("outside", "outside bytes");
  ExpectRefused(u"hard", [](const TempDir& dir, const std::string& at) {
    return dir.MakeHardLink("outside", at);
  });
}

TEST_F(PlantedBeforeCreationTest, ALinkOrADanglingLink) {
  dir_.WriteFile("outside", "outside bytes");
  if (const std::string why = dir_.MakeLink("outside", "probe"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ExpectRefused(u"link", [](const TempDir& dir, const std::string& at) {
    return dir.MakeLink("outside", at);
  });
  ExpectRefused(u"dangling", [](const TempDir& dir, const std::string& at) {
    return dir.MakeLink("nowhere", at);
  });
}

#ifndef _WIN32
// Every descriptor the process may have taken (RLIMIT_NOFILE, lowered for
// the test), and given back with the limit at the end.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int descriptor; (descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken_.push_back(descriptor);
    }
    error_ = errno;
  }
  ~DescriptorsTaken() {
    for (const int descriptor : taken_) ::close(descriptor);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  /// Why the last open failed: EMFILE once all are taken.
  int error() const { return error_; }

 private:
  struct rlimit saved_ = {};
  std::vector<int> taken_;
  int error_ = 0;
};

// Out of descriptors, every call that opens something says so, with the
// code that tells a caller to give some back and try again: a folder made
// but not opened for want of one is not one that "already exists".
TEST_F(FolderTest, NoDescriptorLeftIsSaidAsSuch) {
  dir_.MakeFolder("folder");
  dir_.WriteFile("file", "x");
  const Folder top = Top();
  const struct {
    const char* call;
    std::function<bool()> open;
  } cases[] = {
      {"Folder::CreateIn",
       [&] { return Folder().CreateIn(top, u"new", FolderAccess::kInherited); }},
      {"Folder::OpenIn", [&] { return Folder().OpenIn(top, u"folder"); }},
      {"Folder::Open", [&] { return Folder().Open(Path("folder")); }},
      {"File::CreateIn", [&] { return File().CreateIn(top, u"new.txt"); }},
      {"File::OpenToRead", [&] { return File().OpenToRead(Path("file")); }},
      {"File::OpenLogIn", [&] { return File().OpenLogIn(top, u"new.log"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const DescriptorsTaken taken;
    ASSERT_EQ(taken.error(), EMFILE);
    SetLastError(0);
    EXPECT_FALSE(c.open());
    EXPECT_EQ(LastError(), kErrorTooManyOpenFiles);
  }
}

// Whatever the umask of the process, folders are made 0755 and files 0644:
// nobody else may add to them or change them. (Windows: the protected DACL,
// security-win32_test.cc.)
TEST_F(FolderTest, FoldersAndFilesGetTheirModesWhateverTheUmask) {
  const mode_t umask = ::umask(077);
  const Folder top = Top();
  Folder folder;
  ASSERT_TRUE(folder.CreateIn(top, u"protected", FolderAccess::kProtected));
  Folder inner;
  ASSERT_TRUE(inner.CreateIn(folder, u"inner", FolderAccess::kInherited));
  File file;
  ASSERT_TRUE(file.CreateIn(inner, u"file"));
  EXPECT_TRUE(file.Close());
  ::umask(umask);
  EXPECT_EQ(std::filesystem::status(dir_.path() / "protected").permissions(),
            std::filesystem::perms(0755));
  EXPECT_EQ(std::filesystem::status(dir_.path() / "protected/inner").permissions(),
            std::filesystem::perms(0755));
  EXPECT_EQ(std::filesystem::status(dir_.path() / "protected/inner/file").permissions(),
            std::filesystem::perms(0644));
}
#endif

#ifdef _WIN32
// A path is opened through its \\?\ form, made from the path as the paths
// joined below it name it.
TEST_F(FolderTest, FullPathsAreReachedThroughTheirLongForm) {
  dir_.MakeFolder("a/b");
  Folder plain;
  ASSERT_TRUE(plain.Open(Path("a/b")));
  FileIdentity expected;
  ASSERT_TRUE(plain.GetIdentity(expected));
  // The \\?\ form itself, with what a canonical path has not: "." and empty
  // elements, "..".
  const std::u16string extended = u"\\\\?\\" + Path("a") + u"\\.\\\\x\\..\\b\\";
  Folder folder;
  ASSERT_TRUE(folder.Open(extended)) << LastError();
  FileIdentity identity;
  ASSERT_TRUE(folder.GetIdentity(identity));
  EXPECT_EQ(identity, expected);

  // A drive alone is its root, as "D:\update" joined to it names it; not the
  // drive's current folder.
  const std::u16string drive = Path("").substr(0, 2);
  ASSERT_EQ(drive[1], u':');
  Folder root;
  ASSERT_TRUE(root.Open(drive + u"\\"));
  ASSERT_TRUE(root.GetIdentity(expected));
  const std::filesystem::path working = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path() / "a");
  ASSERT_TRUE(folder.Open(drive));
  ASSERT_TRUE(folder.GetIdentity(identity));
  EXPECT_EQ(identity, expected);
  // And a relative path is resolved from the current folder.
  ASSERT_TRUE(folder.Open(u"b"));
  ASSERT_TRUE(folder.GetIdentity(identity));
  ASSERT_TRUE(plain.GetIdentity(expected));
  EXPECT_EQ(identity, expected);
  std::filesystem::current_path(working);
}
#endif

}  // namespace
}  // namespace ombrel::platform
