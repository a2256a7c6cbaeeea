#include "fs/working_folder.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fs/errors.h"
#include "platform/win32.h"
#include "testing/run_helper.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel {
namespace {

using testing::ArgumentPath;
using testing::TempDir;

class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& path)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedWorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(CurrentDirectoryTest, GrowsItsBufferForALongPath) {
  TempDir dir;
  std::string relative;
  while (dir.Join(relative).size() < 300)
    relative += (relative.empty() ? "" : "/") + std::string(40, 'd');
  dir.MakeFolder(relative);
  ScopedWorkingDirectory in(dir.path() / relative);
  // Wine's runtime cannot report a working folder this long through
  // current_path(); the folder's canonical form is what the system reports.
  const std::string expected =
      ArgumentPath(std::filesystem::canonical(dir.path() / relative).string());
  EXPECT_GT(expected.size(), 300u);
  EXPECT_EQ(WideToNarrowPath(CurrentDirectory()), expected);
  EXPECT_EQ(ManifestPath(), expected + "\\manifest.dat");
}

TEST(CopyManifestTest, CopiesContentAndNeverOverwrites) {
  TempDir dir;
  dir.WriteFile("work/manifest.dat", "{\"SupportedClientVersions\": [\"1.2.3.4\"]}");
  dir.MakeFolder("staging");
  const std::string source = ArgumentPath(dir.Join("work")) + "\\manifest.dat";
  const std::string target = ArgumentPath(dir.Join("staging")) + "\\manifest.dat";
  CopyManifest(source, target);
  EXPECT_EQ(dir.ReadFile("staging/manifest.dat"), dir.ReadFile("work/manifest.dat"));

  dir.WriteFile("work/manifest.dat", "changed");
  try {
    CopyManifest(source, target);
    FAIL() << "the copy overwrote its target";
  } catch (const std::exception& error) {
    const std::string expected =
        "copy_file: " + platform::SystemMessage(platform::kErrorFileExists) + ": \"" + source +
        "\", \"" + target + "\"";
    EXPECT_EQ(std::string(error.what()), expected);
  }
  EXPECT_NE(dir.ReadFile("staging/manifest.dat"), "changed");
}

TEST(CopyManifestTest, MissingSourceFailsWithFileNotFound) {
  TempDir dir;
  dir.MakeFolder("staging");
  const std::string source = ArgumentPath(dir.Join("gone.dat"));
  const std::string target = ArgumentPath(dir.Join("staging")) + "\\manifest.dat";
  try {
    CopyManifest(source, target);
    FAIL() << "no error for a missing source";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), static_cast<int>(platform::kErrorFileNotFound));
    EXPECT_EQ(std::string(error.what()).rfind("copy_file: ", 0), 0u) << error.what();
  }
  EXPECT_FALSE(dir.Exists("staging/manifest.dat"));
}

#ifndef _WIN32
// Every byte is a character in the usual ANSI code pages; UTF-8 has invalid ones.
TEST(CopyManifestTest, InvalidPathTextFailsBeforeAnyCopy) {
  TempDir dir;
  dir.WriteFile("manifest.dat", "x");
  const std::string source = ArgumentPath(dir.Join("manifest.dat"));
  // 0xFF is not valid in the process code page (UTF-8 on POSIX).
  EXPECT_THROW(CopyManifest(source, ArgumentPath(dir.Join("bad\xff"))), std::system_error);
  EXPECT_EQ(dir.ListTree(), std::vector<std::string>{"manifest.dat"});
}
#endif

}  // namespace
}  // namespace ombrel
