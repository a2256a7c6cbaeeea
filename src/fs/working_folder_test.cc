#include "fs/working_folder.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <ostream>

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
  while (dir.Join(relative).size() <= 300)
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

// The copy goes into the staging folder held open, as a file made new there.
class CopyManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeFolder("staging");
    ASSERT_TRUE(staging_.Open(testing::Utf16(Staging())));
  }
  std::string Staging() const { return ArgumentPath(dir_.Join("staging")); }
  // Copies `source` as the run copies the manifest.dat that passed the gate:
  // the file held open, with the bytes read from it.
  ManifestCopy Copy(const std::string& source) {
    platform::File file;
    const std::optional<std::u16string> wide = NarrowToWidePath(source);
    EXPECT_TRUE(wide && file.OpenToRead(*wide)) << source;
    std::string bytes;
    char chunk[4096];
    for (int64_t got; (got = file.Read(chunk, sizeof chunk)) > 0;) {
      bytes.append(chunk, static_cast<size_t>(got));
    }
    return CopyManifest(source, file, bytes, staging_, Staging(), u"manifest.dat");
  }
  // The exception's text when Copy fails, else "".
  std::string CopyFailure(const std::string& source) {
    try {
      Copy(source);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  std::string Expected(uint32_t code, const std::string& source) const {
    return "copy_file: " + platform::SystemMessage(code) + ": \"" + source + "\", \"" + Staging() +
           "\\manifest.dat\"";
  }

  TempDir dir_;
  platform::Folder staging_;
};

TEST_F(CopyManifestTest, CopiesContentAndNeverOverwrites) {
  dir_.WriteFile("work/manifest.dat", "{\"SupportedClientVersions\": [\"1.2.3.4\"]}");
  const std::string source = ArgumentPath(dir_.Join("work")) + "\\manifest.dat";
  const ManifestCopy copy = Copy(source);
  EXPECT_EQ(dir_.ReadFile("staging/manifest.dat"), dir_.ReadFile("work/manifest.dat"));
  EXPECT_EQ(copy.bytes, dir_.ReadFile("work/manifest.dat"));
  platform::EntryStatus status;
  ASSERT_TRUE(staging_.Stat(u"manifest.dat", status));
  EXPECT_EQ(status.identity, copy.identity);

  dir_.WriteFile("work/manifest.dat", "changed");
  EXPECT_EQ(CopyFailure(source), Expected(platform::kErrorFileExists, source));
  EXPECT_NE(dir_.ReadFile("staging/manifest.dat"), "changed");
}

// A link or a hard link where the copy goes is never written through: the
// file it leads to keeps its bytes.
struct TargetPlant {
  const char* name;
  // Plants the entry at staging/manifest.dat; empty when done, else why not.
  std::string (*plant)(const TempDir& dir);
};
void PrintTo(const TargetPlant& plant, std::ostream* out) { *out << plant.name; }

class CopyManifestPlantTest : public CopyManifestTest,
                              public ::testing::WithParamInterface<TargetPlant> {};

TEST_P(CopyManifestPlantTest, NothingStandingAtTheTargetIsWrittenThrough) {
  dir_.WriteFile("work/manifest.dat", "manifest");
  dir_.WriteFile("victim.txt", "precious");
  if (const std::string why = GetParam().plant(dir_); !why.empty()) GTEST_SKIP() << why;
  const std::string source = ArgumentPath(dir_.Join("work")) + "\\manifest.dat";
  EXPECT_EQ(CopyFailure(source), Expected(platform::kErrorFileExists, source));
  EXPECT_EQ(dir_.ReadFile("victim.txt"), "precious");
  EXPECT_FALSE(dir_.Exists("created.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Planted, CopyManifestPlantTest,
    ::testing::Values(TargetPlant{"LinkToAFile",
                                  [](const TempDir& dir) {
                                    return dir.MakeLink("victim.txt", "staging/manifest.dat");
                                  }},
                      TargetPlant{"DanglingLink",
                                  [](const TempDir& dir) {
                                    return dir.MakeLink("created.txt", "staging/manifest.dat");
                                  }},
                      TargetPlant{"HardLink",
                                  [](const TempDir& dir) {
                                    std::error_code error;
                                    std::filesystem::create_hard_link(
                                        dir.path() / "victim.txt",
                                        dir.path() / "staging/manifest.dat", error);
                                    return error ? "no hard link here: " + error.message()
                                                 : std::string();
                                  }}),
    [](const ::testing::TestParamInfo<TargetPlant>& info) { return info.param.name; });

#ifndef _WIN32
// A copy keeps the source's permission bits but no setuid, setgid or sticky
// bit, and is writable by its owner whatever the source said.
TEST_F(CopyManifestTest, TheCopysModeIsPlainAndWritable) {
  dir_.WriteFile("work/manifest.dat", "manifest");
  const std::string source = dir_.Join("work/manifest.dat");
  ASSERT_EQ(::chmod(source.c_str(), 06444 | 01000), 0);
  Copy(source);
  struct stat info;
  ASSERT_EQ(::stat(dir_.Join("staging/manifest.dat").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// The staging folder is the helper's alone: a manifest.dat that others may
// write in the working folder must not give them a copy they can change
// after the run, whatever its bits let them do with the source.
TEST_F(CopyManifestTest, TheCopyIsWritableByItsOwnerAlone) {
  struct Case {
    mode_t source;
    mode_t copy;
  };
  for (const Case c :
       {Case{0666, 0644}, Case{0622, 0600}, Case{0777, 0755}, Case{0640, 0640}, Case{0400, 0600}}) {
    SCOPED_TRACE(::testing::Message() << "source mode " << std::oct << c.source);
    std::filesystem::remove(dir_.path() / "staging/manifest.dat");
    dir_.WriteFile("work/manifest.dat", "manifest");
    const std::string source = dir_.Join("work/manifest.dat");
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    Copy(source);
    struct stat info;
    ASSERT_EQ(::stat(dir_.Join("staging/manifest.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.copy);
  }
}

// 0xFF is not valid in the process code page (UTF-8 on POSIX).
TEST_F(CopyManifestTest, InvalidPathTextFailsBeforeAnyCopy) {
  dir_.WriteFile("manifest.dat", "x");
  platform::File source;
  ASSERT_TRUE(source.OpenToRead(testing::Utf16(dir_.Join("manifest.dat"))));
  try {
    CopyManifest(dir_.Join("manifest.dat"), source, "x", staging_,
                 ArgumentPath(dir_.Join("bad\xff")), u"manifest.dat");
    ADD_FAILURE() << "an unconvertible folder path was copied to";
  } catch (const RunError& error) {
    EXPECT_EQ(error.code(), platform::kErrorNoUnicodeTranslation);
  }
  EXPECT_EQ(dir_.ListTree(), (std::vector<std::string>{"manifest.dat", "staging/"}));
}
#endif

}  // namespace
}  // namespace ombrel
