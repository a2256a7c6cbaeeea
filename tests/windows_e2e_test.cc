// Runs of the built helper under what the field's Windows does and a test
// machine hides: paths outside the ANSI code page, files that an antivirus
// scanner or an indexer holds open, read-only files from installation media,
// entry names that a double-byte code page would misread. The tests run on
// both builds; scripts/test-windows.sh runs them under Wine twice, in code
// page 1252 and in 932 (Japanese). A condition that exists only on Windows
// skips elsewhere, saying so.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_helper.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <sys/stat.h>
#endif

namespace ombrel::testing {
namespace {

// Polish, Greek and CJK: none of them is in code page 1252, and the ANSI
// command line would bring "Zazolc" or '?' in their place.
const char kFarFromAscii[] =
    "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC"
    "\xCE\xB4\xCE\xB1 \xE6\xBC\xA2\xE5\xAD\x97";

std::string Package(const std::vector<std::pair<std::string, std::string>>& entries) {
  RawZipBuilder zip;
  for (const auto& [name, content] : entries) {
    RawEntry& entry = zip.AddDeflated(name, content);
    entry.flags |= 1u << 11;  // the names are UTF-8
  }
  return zip.Build();
}

std::string StandardPackage() {
  return Package({{"rules/", ""}, {"rules/a.json", "{\"a\": 1}"}, {"readme.txt", "readme"}});
}

// Every file of the folder loses the right to be written (the read-only
// attribute on Windows, the write bits on POSIX).
void MakeReadOnly(const TempDir& dir, const std::string& relative) {
#ifdef _WIN32
  const std::wstring path = std::filesystem::u8path(dir.Join(relative)).wstring();
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
#else
  ASSERT_EQ(::chmod(dir.Join(relative).c_str(), 0444), 0);
#endif
}

bool IsReadOnly(const TempDir& dir, const std::string& relative) {
#ifdef _WIN32
  const std::wstring path = std::filesystem::u8path(dir.Join(relative)).wstring();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
#else
  struct stat info;
  return ::stat(dir.Join(relative).c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0;
#endif
}

// The data path, the package and the working folder (and with them the temp
// folder) all lie below a folder named beyond code page 1252; the run stages
// the package exactly there and logs the arguments as UTF-8.
TEST(WindowsE2eTest, PathsOutsideTheAnsiCodePageAreTheOnesUsed) {
  TempDir dir;
  const std::string root = kFarFromAscii;
  dir.MakeFolder(root + "/temp/OmbrelLogs");
  dir.WriteFile(root + "/edr/data/manifest.json", "{\"product_version\": \"10.7.3.12\"}");
  dir.WriteFile(root + "/work/manifest.dat", "{\"SupportedClientVersions\": [\"10.7.3.0\"]}");
  dir.WriteFile(root + "/pkg " + root + "/rules.zip", StandardPackage());
  const std::string zip_file = ArgumentPath(dir.Join(root + "/pkg " + root + "/rules.zip"));
  const std::string data_path = ArgumentPath(dir.Join(root + "/edr")) + "\\data";

  EXPECT_EQ(RunProcess(OMBREL_HELPER_PATH, {"5.2.0.42", zip_file, data_path},
                       dir.Join(root + "/work"), dir.Join(root + "/temp")),
            0);
  EXPECT_EQ(dir.ListTree(root + "/edr/update"),
            (Lines{"42/", "42/manifest.dat", "42/readme.txt", "42/rules/", "42/rules/a.json"}));
  const std::string log = dir.ReadFile(root + "/temp/OmbrelLogs/OmbrelVoskUpdateRules.log");
  EXPECT_NE(log.find("Parameter: zip_file = " + zip_file), std::string::npos) << log;
  EXPECT_NE(log.find("Parameter: data_path = " + data_path), std::string::npos) << log;
  // Nothing was made under a look-alike name beside it.
  for (const std::string& entry : dir.ListTree())
    EXPECT_EQ(entry.rfind(root + "/", 0), 0u) << entry;
}

// "あ" (E3 81 82) read in code page 932 is a lead byte and the '/' after it a
// trail byte: a name split in the ANSI code page loses its folder there.
TEST(WindowsE2eTest, EntryNamesAreSplitByTheirBytesInAnyCodePage) {
  HelperSandbox sandbox;
  sandbox.WriteMatchingManifests();
  sandbox.dir().WriteFile("work/package.zip",
                          Package({{"\xE3\x81\x82/x.txt", "x"},
                                   {"\xCE\x95\xCE\xBB/y.txt", "y"},
                                   {"\xE6\xBC\xA2\xE5\xAD\x97/\xE3\x81\x82/z.txt", "z"}}));
  EXPECT_EQ(sandbox.RunPackage(), 0)
      << sandbox.dir().ReadFile("temp/OmbrelLogs/OmbrelVoskUpdateRules.log");
  EXPECT_EQ(sandbox.dir().ListTree(HelperSandbox::StagingRelative("42")),
            (Lines{"manifest.dat", "\xCE\x95\xCE\xBB/", "\xCE\x95\xCE\xBB/y.txt", "\xE3\x81\x82/",
                   "\xE3\x81\x82/x.txt", "\xE6\xBC\xA2\xE5\xAD\x97/",
                   "\xE6\xBC\xA2\xE5\xAD\x97/\xE3\x81\x82/",
                   "\xE6\xBC\xA2\xE5\xAD\x97/\xE3\x81\x82/z.txt"}));
}

// Installation media and package caches mark manifest.dat read-only: the
// staged copy is left writable, so that the next clean-out removes it.
TEST(WindowsE2eTest, AReadOnlyManifestIsStagedWritable) {
  HelperSandbox sandbox;
  sandbox.WriteMatchingManifests();
  MakeReadOnly(sandbox.dir(), "work/manifest.dat");
  sandbox.dir().WriteFile("work/package.zip", Package({{"rules.json", "from the package"}}));
  EXPECT_EQ(sandbox.RunPackage(), 0);
  const std::string staged = HelperSandbox::StagingRelative("42") + "/manifest.dat";
  EXPECT_EQ(sandbox.dir().ReadFile(staged), sandbox.dir().ReadFile("work/manifest.dat"));
  EXPECT_FALSE(IsReadOnly(sandbox.dir(), staged));
  // The next run cleans it out and stages again.
  EXPECT_EQ(sandbox.RunPackage(), 0);
  EXPECT_EQ(sandbox.dir().ListTree(HelperSandbox::StagingRelative("42")),
            (Lines{"manifest.dat", "rules.json"}));
}

TEST(WindowsE2eTest, AReadOnlyFileInAnOldBuildIsCleanedOut) {
  HelperSandbox sandbox;
  sandbox.WriteMatchingManifests();
  sandbox.dir().WriteFile("edr/update/41/rules/old.json", "old");
  MakeReadOnly(sandbox.dir(), "edr/update/41/rules/old.json");
  sandbox.dir().WriteFile("work/package.zip", StandardPackage());
  EXPECT_EQ(sandbox.RunPackage(), 0);
  EXPECT_EQ(sandbox.dir().ListTree("edr/update"),
            (Lines{"42/", "42/manifest.dat", "42/readme.txt", "42/rules/", "42/rules/a.json"}));
}

#ifdef _WIN32
// Holds a file open as a scanner does, without FILE_SHARE_DELETE, and lets
// it go after `hold`.
class HeldFile {
 public:
  HeldFile(const TempDir& dir, const std::string& relative, std::chrono::milliseconds hold) {
    const std::wstring path = std::filesystem::u8path(dir.Join(relative)).wstring();
    handle_ = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
    releaser_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      ::CloseHandle(handle_);
    });
  }
  ~HeldFile() { releaser_.join(); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::thread releaser_;
};
#endif

// A file held for a moment is waited for. One held beyond the wait is named
// with the system's code: in an old build's folder the run goes on and stages
// the package beside it; in the build's own folder, which must be made
// fresh, the run fails and stages nothing.
TEST(WindowsE2eTest, FilesHeldOpenAreWaitedForThenNamed) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX has no sharing modes: an open file can always be removed";
#else
  const struct {
    const char* name;
    const char* held;  // below edr/update
    std::chrono::milliseconds hold;
    int exit_code;
  } cases[] = {
      {"released within the wait", "41/held.json", std::chrono::milliseconds(300), 0},
      {"held beyond the wait in an old build", "41/held.json", std::chrono::milliseconds(3000), 0},
      {"held beyond the wait in the build's own folder", "42/held.json",
       std::chrono::milliseconds(3000), kObservedFatalExit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperSandbox sandbox;
    sandbox.WriteMatchingManifests();
    const std::string held = std::string("edr/update/") + c.held;
    sandbox.dir().WriteFile(held, "scanned");
    sandbox.dir().WriteFile("work/package.zip", StandardPackage());
    int exit_code;
    {
      HeldFile file(sandbox.dir(), held, c.hold);
      exit_code = sandbox.RunPackage();
    }
    EXPECT_EQ(exit_code, c.exit_code);
    const Lines lines = sandbox.LogLines();
    std::string held_path = sandbox.DataRoot() + "\\update\\" + c.held;
    std::replace(held_path.begin(), held_path.end(), '/', '\\');
    const std::string named = "Remove " + held_path + ": Fail. Error Code: 32";
    if (c.hold < std::chrono::milliseconds(1000)) {
      EXPECT_FALSE(sandbox.dir().Exists("edr/update/41"));
      EXPECT_EQ(std::count(lines.begin(), lines.end(), named), 0);
      EXPECT_EQ(lines.back(), "Exit Code: 0");
    } else if (c.exit_code == 0) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), named), 1);
      EXPECT_EQ(lines.back(), "Exit Code: 0");
      EXPECT_EQ(sandbox.dir().ReadFile(held), "scanned");
      EXPECT_TRUE(sandbox.dir().Exists(HelperSandbox::StagingRelative("42") + "/readme.txt"));
    } else {
      EXPECT_EQ(LastLines(lines, 3),
                (Lines{named, "Failed to create directory: " + sandbox.StagingFolder("42"),
                       "Exit Code: 1603"}));
      EXPECT_EQ(sandbox.dir().ListTree(HelperSandbox::StagingRelative("42")), Lines{"held.json"});
    }
  }
#endif
}

}  // namespace
}  // namespace ombrel::testing
