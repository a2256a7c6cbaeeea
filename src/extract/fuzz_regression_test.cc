// Inputs that the fuzz targets of fuzz/ found faults with, replayed through
// the code they broke, with the target's checks: the extraction may fail, but
// never crashes, and leaves everything outside the staging folder as it was.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/zip_archive.h"
#include "extract/extract.h"
#include "log/run_log.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"
#include "text/text.h"

namespace ombrel {
namespace {

using testing::Lines;
using testing::TempDir;

// zip_extract_fuzzer: a central directory whose folder entry name starts with
// NUL bytes. The clean-out of that folder removed the staging folder itself,
// and below it recursed into the same folder without end until memory ran out.
const char kNulFolderName[] =
    "\x50\x4b\x01\x02\x00\x00\x14\x00\x00\x00\x00\x00\x00\x60\x21\x5a\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x72\x75\x6c\x65\x73\x2f\x50\x4b\x01\x02\x00\x00\x14\x00\x00\x00\x00\x00\x00\x60"
    "\x21\x5a\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0a\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x24\x00\x00\x01\x00\x00\x00\x00\x00\x00\x0f\x69\x6e\x2f\x50\x4b"
    "\x01\x02\x00\x00\x14\x00\x00\x00\x08\x00\x00\x60\x21\x5a\x10\xde\x25\xcf\x19\x00\x00\x00"
    "\x19\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x4c\x00\x00\x00"
    "\x72\x75\x6c\x65\x73\x2f\x77\x69\x6e\x2f\x61\x2e\x6a\x73\x6f\x6e\x50\x4b\x01\x02\x00\x00"
    "\x14\x00\x00\x00\x00\x00\x00\x60\x21\x5a\xb5\x01\xaf\x65\x64\x72\x2f\x75\x70\x64\x61\x00"
    "\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x93\x00\x00\x00\x72\x75\x6c\x65"
    "\x73\x2f\x62\x2e\x74\x78\x74\x50\x4b\x01\x02\x00\x00\x14\x00\x00\x00\x00\x00\x00\x60\x21"
    "\x5a\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\xc7\x00\x00\x00\x65\x6d\x70\x74\x79\x2e\x74\x78\x74\x50\x4b\x01\x02"
    "\x00\x00\x14\x00\x00\x00\x08\x00\x00\x60\x21\x5a\x52\x81\x01\x9d\x15\x00\x00\x00\x00\x10"
    "\x00\x00\x15\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\xee\x00\x00\x00\x72\x75"
    "\x6c\x65\x73\x2f\x77\x69\x6e\x2f\x72\x65\x70\x65\x61\x74\x2e\x6a\x73\x6f\x6e\x50\x4b\x05"
    "\x06\x00\x00\x00\x00\x06\x00\x06\x00\x5d\x01\x00\x00";

// What an extraction left: the staging folder's tree and the log, and
// whether it returned.
struct Extracted {
  Lines staging;
  Lines log;
  bool extracted = false;
};

// Extracts `package` into {dir}/edr/update/42, beside files of its own, and
// checks that those are untouched and nothing else appeared outside. The
// extraction may fail; it may not reach outside the staging folder.
Extracted ExpectContained(const std::string& package) {
  TempDir dir;
  dir.WriteFile("keep.txt", "beside the data root");
  dir.WriteFile("edr/keep.txt", "in the data root");
  dir.WriteFile("edr/update/41/manifest.dat", "an older build");
  dir.WriteFile("edr/update/42/manifest.dat", "the run's own copy");
  EXPECT_TRUE(testing::WriteBytes(dir.Join("package.zip"), package));
  OpenRunLog(testing::Utf16(dir.Join("run.log")));
  const std::string staging = dir.Join("edr") + "\\update\\42";
  bool extracted = false;
  {
    ZipArchive archive;
    if (archive.Open(dir.Join("package.zip"))) {
      try {
        base::WorkPool pool(0);
        StagingFolder staging_folder{staging, testing::Utf16(staging), {}};
        EXPECT_TRUE(staging_folder.folder.Open(staging_folder.wide_path));
        ManifestCopy manifest{{}, 0, "the run's own copy"};
        platform::EntryStatus status;
        EXPECT_TRUE(staging_folder.folder.Stat(u"manifest.dat", status));
        manifest.identity = status.identity;
        ExtractArchive(archive, dir.Join("package.zip"), staging_folder, manifest, pool);
        extracted = true;
      } catch (const std::exception&) {
        // A package that cannot be extracted whole fails the run: allowed.
      }
    }
  }
  CloseRunLog();
  Lines outside;
  for (const std::string& entry : dir.ListTree()) {
    if (entry.rfind("edr/update/42/", 0) != 0) outside.push_back(entry);
  }
  EXPECT_EQ(outside, (Lines{"edr/", "edr/keep.txt", "edr/update/", "edr/update/41/",
                            "edr/update/41/manifest.dat", "keep.txt", "package.zip", "run.log"}));
  EXPECT_TRUE(dir.Exists("edr/update/42"));
  EXPECT_EQ(dir.ReadFile("edr/update/41/manifest.dat"), "an older build");
  EXPECT_EQ(dir.ReadFile("edr/keep.txt"), "in the data root");
  EXPECT_EQ(dir.ReadFile("keep.txt"), "beside the data root");
  return {dir.ListTree("edr/update/42"), testing::ReadLogLines(dir.Join("run.log")), extracted};
}

TEST(FuzzRegressionTest, FolderNameStartingWithNul) {
  const Extracted extracted =
      ExpectContained(std::string(kNulFolderName, sizeof kNulFolderName - 1));
  // The staging folder was not cleaned out: the run's manifest.dat is there.
  EXPECT_NE(std::find(extracted.staging.begin(), extracted.staging.end(), "manifest.dat"),
            extracted.staging.end());
}

// The same fault, spelled out: names whose NUL would cut them short to the
// staging folder, to the folder above it, or to another file. Each is passed
// over with its lines (the log writes the zero as \x00); the rest of the
// package is extracted.
TEST(FuzzRegressionTest, NamesCutShortByNul) {
  const std::string nul(1, '\0');
  const struct {
    const char* what;
    std::string name;
    Lines skipped;  // the names of the "Skipping unsafe entry: " lines, in order
  } cases[] = {
      {"folder entry that is NUL and more", nul + "in/", {"\\x00in"}},
      {"folder entry that is .. and NUL", ".." + nul + "/", {"..\\x00"}},
      {"folder entry that is .., NUL and more", ".." + nul + "x/", {"..\\x00x"}},
      {"file below a folder that is .. and NUL",
       ".." + nul + "/a.json",
       {"..\\x00", "..\\x00/a.json"}},
      {"file in a folder that ends in NUL",
       "rules" + nul + "/a.json",
       {"rules\\x00", "rules\\x00/a.json"}},
      {"file whose name goes on after NUL", "a.txt" + nul + ".exe", {"a.txt\\x00.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RawZipBuilder package;
    package.AddStored("rules/", "");
    package.AddStored(c.name, "content");
    package.AddStored("rules/b.json", "b");
    const Extracted extracted = ExpectContained(package.Build());
    EXPECT_EQ(extracted.staging, (Lines{"manifest.dat", "rules/", "rules/b.json"}));
    Lines skipped;
    const std::string prefix = "Skipping unsafe entry: ";
    for (const std::string& line : extracted.log) {
      if (line.rfind(prefix, 0) == 0) skipped.push_back(line.substr(prefix.size()));
    }
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_TRUE(extracted.extracted);
  }
}

}  // namespace
}  // namespace ombrel
