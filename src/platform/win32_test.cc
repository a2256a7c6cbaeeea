// Tests of the platform layer's contract, run against both bodies: the real
// Win32 calls (under Wine) and the POSIX stand-in must give the same results
// and the same Windows error codes for what the system does with them.
#include "platform/win32.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <sys/stat.h>

#include <csignal>
#endif

#include "testing/run_helper.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel::platform {
namespace {

using ombrel::testing::ArgumentPath;
using ombrel::testing::TempDir;

class PlatformTest : public ::testing::Test {
 protected:
  /// `relative` below the test's folder, as a Windows path would name it.
  std::u16string Path(const std::string& relative) const {
    return testing::Utf16(ArgumentPath(dir_.Join(relative)));
  }
  TempDir dir_;
};

// The run log's contract: every write lands at the end, also from a second
// handle, and the file stays open to readers and to deletion meanwhile.
TEST_F(PlatformTest, AppendingFilesAreSharedAndWriteAtTheEnd) {
  dir_.WriteFile("log", "earlier\n");
  Folder folder;
  ASSERT_TRUE(folder.Open(Path("")));
  File first;
  File second;
  ASSERT_TRUE(first.OpenLogIn(folder, u"log"));
  ASSERT_TRUE(second.OpenLogIn(folder, u"log"));
  EXPECT_TRUE(first.Write("one\n", 4));
  EXPECT_TRUE(second.Write("two\n", 4));
  EXPECT_TRUE(first.Write("three\n", 6));

  File reader;
  ASSERT_TRUE(reader.OpenToRead(Path("log")));
  char buffer[64];
  const int64_t got = reader.Read(buffer, sizeof buffer);
  ASSERT_GE(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "earlier\none\ntwo\nthree\n");
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0);
  EXPECT_TRUE(reader.Close());

  EXPECT_TRUE(std::filesystem::remove(dir_.path() / "log"));
  EXPECT_TRUE(first.Close());
  EXPECT_TRUE(second.Close());
  EXPECT_FALSE(dir_.Exists("log"));

  // A missing file is created.
  ASSERT_TRUE(first.OpenLogIn(folder, u"new.log"));
  EXPECT_TRUE(first.Write("x", 1));
  EXPECT_TRUE(first.Close());
  EXPECT_EQ(dir_.ReadFile("new.log"), "x");
}

TEST_F(PlatformTest, FileOpenCodes) {
  dir_.WriteFile("full", "content");
  dir_.MakeFolder("folder");
  Folder folder;
  ASSERT_TRUE(folder.Open(Path("")));
  const struct {
    const char* path;
    uint32_t code;
  } reads[] = {
      {"gone", kErrorFileNotFound},
      {"missing/gone", kErrorPathNotFound},
      {"folder", kErrorAccessDenied},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.path);
    File file;
    SetLastError(0);
    EXPECT_FALSE(file.OpenToRead(Path(c.path)));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(LastError(), c.code);
  }
  const struct {
    const char16_t* name;
    uint32_t code;
  } creates[] = {
      {u"full", kErrorFileExists},  // never emptied or written through
      {u"folder", kErrorFileExists},
      {u"a\\b", kErrorInvalidName},  // one name, no path
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(WideToUtf8(c.name));
    File file;
    SetLastError(0);
    EXPECT_FALSE(file.CreateIn(folder, c.name));
    EXPECT_EQ(LastError(), c.code);
  }
  EXPECT_EQ(dir_.ReadFile("full"), "content");
  File file;
  ASSERT_TRUE(file.CreateIn(folder, u"new"));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(dir_.ReadFile("new"), "");
}

// A file opened as a regular one is one, as the opened handle says: anything
// else fails at once, without waiting for a writer that never comes. Under
// Wine no FIFO or device of the host can be named.
TEST_F(PlatformTest, OpenToReadOpensRegularFilesOnly) {
  dir_.WriteFile("plain", "content");
  dir_.MakeFolder("folder");
  File folder;
  SetLastError(0);
  EXPECT_FALSE(folder.OpenToRead(Path("folder")));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  File plain;
  ASSERT_TRUE(plain.OpenToRead(Path("plain")));
  char buffer[16];
  EXPECT_EQ(plain.Read(buffer, sizeof buffer), 7);
#ifdef _WIN32
  GTEST_SKIP() << "no FIFO or device node can be made for a Windows path here";
#else
  ASSERT_EQ(::mkfifo(dir_.Join("fifo").c_str(), 0600), 0);
  for (const std::u16string& path : {Path("fifo"), std::u16string(u"/dev/null")}) {
    SCOPED_TRACE(WideToUtf8(path));
    File file;
    SetLastError(0);
    EXPECT_FALSE(file.OpenToRead(path));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(LastError(), kErrorCantAccessFile);
  }
#endif
}

// Both calls report the size they need, terminating zero included, when the
// buffer is too small, and the length without it when it fits.
TEST(PlatformFolderTest, BufferSizeProtocol) {
  for (const auto call : {&GetTempPathW, &GetCurrentDirectoryW}) {
    char16_t buffer[1024];
    const uint32_t length = call(1024, buffer);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, 1024u);
    const std::u16string path(buffer, length);
    EXPECT_EQ(call(length, buffer), length + 1);
    EXPECT_EQ(call(0, nullptr), length + 1);
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(call(length + 1, buffer), length);
    EXPECT_EQ(std::u16string(buffer, length), path);
    EXPECT_EQ(buffer[length], u'\0');
  }
  // The temp folder ends with a separator: '\' on Windows, '/' on POSIX.
  char16_t buffer[260];
  const uint32_t length = GetTempPathW(260, buffer);
  ASSERT_GT(length, 0u);
#ifdef _WIN32
  EXPECT_EQ(buffer[length - 1], u'\\');
#else
  EXPECT_EQ(buffer[length - 1], u'/');
#endif
}

// An unattended run must end on a fault, not wait in a dialog (Windows), and
// must be able to say why a write failed (POSIX); on Windows what the parent
// turned off (a child inherits the error mode) stays off.
TEST(PrepareProcessTest, NoDialogOnAFaultAndNoSignalOnAFileSizeLimit) {
#ifdef _WIN32
  const UINT original = ::GetErrorMode();
  for (const UINT inherited : {0u, static_cast<UINT>(SEM_NOOPENFILEERRORBOX)}) {
    SCOPED_TRACE(inherited);
    ::SetErrorMode(inherited);
    PrepareProcess();
    EXPECT_EQ(::GetErrorMode(), inherited | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  }
  ::SetErrorMode(original);
#else
  const auto original = std::signal(SIGXFSZ, SIG_DFL);
  PrepareProcess();
  EXPECT_EQ(std::signal(SIGXFSZ, original), SIG_IGN);
#endif
}

TEST(SystemMessageTest, TextsEndWithoutLineEndOrBlanks) {
  for (const uint32_t code : {2u, 3u, 5u, 32u, 80u, 87u, 145u, 183u, 1113u}) {
    SCOPED_TRACE(code);
    const std::string text = SystemMessage(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_EQ(std::string(" \t\0", 3).find(text.back()), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace ombrel::platform
