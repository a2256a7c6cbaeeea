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
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#endif

#include "testing/folder_fixture.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel::platform {
namespace {

using PlatformTest = ombrel::testing::FolderFixture;

// The \\?\ form that every full path takes on Windows, so that no MAX_PATH
// limit applies: canonical, since \\?\ hands the path to the file system as
// it is, where "." or an empty element is no name.
TEST(LongPathTest, FullPathsTakeTheirCanonicalLongForm) {
  const struct {
    const char16_t* full;
    const char16_t* expected;  // empty: not a full path
  } cases[] = {
      {u"C:\\data\\update", u"\\\\?\\C:\\data\\update"},
      {u"C:\\", u"\\\\?\\C:\\"},  // a root keeps its separator: \\?\C: is the volume
      {u"c:/data//./update/", u"\\\\?\\c:\\data\\update"},
      {u"C:\\a\\..\\..\\b", u"\\\\?\\C:\\b"},       // never above the drive
      {u"C:\\a\\...\\b", u"\\\\?\\C:\\a\\...\\b"},  // three dots are a name
      {u"C:\\x.\\y ", u"\\\\?\\C:\\x.\\y "},        // names stay as they are
      {u"\\\\server\\share\\a", u"\\\\?\\UNC\\server\\share\\a"},
      {u"\\\\server\\share", u"\\\\?\\UNC\\server\\share\\"},
      {u"\\\\server\\share\\..\\..\\a", u"\\\\?\\UNC\\server\\share\\a"},  // nor above the share
      {u"\\\\?\\C:\\a\\.\\b\\\\c\\..", u"\\\\?\\C:\\a\\b"},
      {u"\\\\?\\C:", u"\\\\?\\C:\\"},
      {u"\\\\?\\UNC\\server\\share\\a", u"\\\\?\\UNC\\server\\share\\a"},
      {u"\\\\?\\unc\\server\\share\\.\\a", u"\\\\?\\UNC\\server\\share\\a"},
      {u"\\\\.\\C:\\a", u"\\\\?\\C:\\a"},
      {u"\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\a\\..\\b",
       u"\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\b"},
      {u"C:", u""},  // the drive's current folder: GetFullPathNameW's to resolve
      {u"C:data", u""},
      {u"data\\update", u""},
      {u"\\data", u""},
      {u"\\\\server", u""},  // no share
      {u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.full));
    EXPECT_EQ(WideToUtf8(LongPath(c.full)), WideToUtf8(c.expected));
  }
  // No MAX_PATH on the way: a path of 40,000 units keeps its length.
  std::u16string deep = u"C:";
  for (int i = 0; i < 4000; ++i) deep += u"\\123456789";
  EXPECT_EQ(LongPath(deep), u"\\\\?\\" + deep);
}

// A file opened as a regular one is one, as the opened handle says: anything
// else fails at once, without waiting for a writer that never comes: a FIFO
// or a device on POSIX, a device on Windows (Wine can name no FIFO of the
// host).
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
  const std::u16string others[] = {u"\\\\.\\NUL", u"NUL"};
#else
  ASSERT_EQ(::mkfifo(dir_.Join("fifo").c_str(), 0600), 0);
  const std::u16string others[] = {Path("fifo"), u"/dev/null"};
#endif
  for (const std::u16string& path : others) {
    SCOPED_TRACE(WideToUtf8(path));
    File file;
    SetLastError(0);
    EXPECT_FALSE(file.OpenToRead(path));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(LastError(), kErrorCantAccessFile);
  }
}

#ifndef _WIN32
// What is no regular file is refused before it is opened, since opening a
// device or a FIFO does something of its own (a watchdog starts, a tape
// rewinds, a writer waiting at a FIFO goes on). The FIFO shows it: a writer
// that waits in open() for a reader still waits after the refusal, whether
// it stands where a file is read or where the log is.
TEST_F(PlatformTest, WhatIsNoFileIsRefusedBeforeItIsOpened) {
  const std::string fifo = dir_.Join("fifo");
  Folder folder;
  ASSERT_TRUE(folder.Open(Path("")));
  const struct {
    const char* name;
    std::function<bool(File&)> open;
  } openers[] = {
      {"OpenToRead", [&](File& file) { return file.OpenToRead(Path("fifo")); }},
      {"OpenLogIn", [&](File& file) { return file.OpenLogIn(folder, u"fifo"); }},
  };
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener.name);
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> writer_went_on{false};
    std::thread writer([&] {
      const int descriptor = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      writer_went_on = true;
      if (descriptor >= 0) ::close(descriptor);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // in open() by now
    File file;
    SetLastError(0);
    EXPECT_FALSE(opener.open(file));
    EXPECT_EQ(LastError(), kErrorCantAccessFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(writer_went_on);
    // The test's own reader lets the writer go.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) ::close(reader);
  }
}
#endif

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

// A parent may start the helper with its standard descriptors closed; the
// files the run opens would then take those numbers, and anything written
// to standard error (a library's message on a fault) would land in the run
// log or a staged file. Once the process is prepared they are /dev/null.
TEST(PrepareProcessTest, ClosedStandardDescriptorsAreTakenByTheNullDevice) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows hands out no handle by the lowest free number";
#else
  struct stat null_device {};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after fork from here: the exit status is
    // the first descriptor found wrong, plus one; 0 when all are right.
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    PrepareProcess();
    const int first = ::open("/", O_RDONLY);  // a file the run opens next
    if (first <= 2) ::_exit(10);
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat held {};
      if (::fstat(fd, &held) != 0 || !S_ISCHR(held.st_mode) ||
          held.st_rdev != null_device.st_rdev) {
        ::_exit(fd + 1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1-3: that descriptor is not /dev/null; 10: the next "
                                       "file opened took a standard descriptor";
#endif
}

// A DLL planted in the working folder, where an installer may start the
// helper, is never loaded once the process is prepared: only System32's are.
TEST(PrepareProcessTest, LoadsDllsOnlyFromSystem32) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX programs load no library by name as they run";
#else
  const std::filesystem::path probe = std::filesystem::u8path(OMBREL_PROBE_DLL);
  if (!probe.is_absolute() && !std::filesystem::exists(probe)) {
    GTEST_SKIP() << "no DLL to plant: the toolchain has no " << OMBREL_PROBE_DLL;
  }
  const ombrel::testing::TempDir dir;
  std::filesystem::copy_file(probe, dir.path() / "ombrel-planted.dll");
  const std::filesystem::path working = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const HMODULE before = ::LoadLibraryW(L"ombrel-planted.dll");
  if (before == nullptr) {
    std::filesystem::current_path(working);
    GTEST_SKIP() << "the planted DLL does not load even before (error " << ::GetLastError()
                 << "): this process was prepared already";
  }
  ::FreeLibrary(before);
  PrepareProcess();
  const HMODULE after = ::LoadLibraryW(L"ombrel-planted.dll");
  const DWORD error = ::GetLastError();
  std::filesystem::current_path(working);
  EXPECT_EQ(after, nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  if (after != nullptr) ::FreeLibrary(after);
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
