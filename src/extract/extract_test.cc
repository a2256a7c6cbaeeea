// Tests of the extraction into a staging folder: the log lines, the tree it
// leaves and the bytes of every file, for sound, damaged and hostile archives.
#include "extract/extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/zip_archive.h"
#include "extract/extract_entry.h"
#include "log/run_log.h"
#include "platform/win32.h"
#include "testing/failing_allocation.h"
#include "testing/generated_bytes.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"
#include "text/text.h"

namespace ombrel {
namespace {

using testing::RawEntry;
using testing::RawLayout;
using testing::RawZipBuilder;
using testing::ZipBuilder;
using testing::ZipEntryOptions;
using testing::ZipMethod;

constexpr char kStaging[] = "edr/update/42";
constexpr char kManifest[] = "{\"SupportedClientVersions\": [\"10.7.3.0\"]}\n";

// Files as {name, content}; a name ending in '/' or '\' is a folder entry.
using Entries = std::vector<std::pair<std::string, std::string>>;

ZipBuilder Build(const Entries& entries) {
  ZipBuilder zip;
  for (const auto& [name, content] : entries) {
    const char last = name.back();
    if (last == '/' || last == '\\') {
      zip.Folder(name);
    } else {
      zip.File(name, content);
    }
  }
  return zip;
}

// The same, laid out by hand: names may hold any byte, a zero included.
RawZipBuilder BuildRaw(const Entries& entries) {
  RawZipBuilder zip;
  for (const auto& [name, content] : entries) zip.AddStored(name, content);
  return zip;
}

// What one extraction left: its exception's text ("" when it returned), the
// log's lines and the staging folder's tree.
struct Outcome {
  std::string error;
  std::vector<std::string> log;
  std::map<std::string, std::string> tree;
};

// Text of `size` bytes that deflate shrinks, not all alike.
std::string NumberText(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += std::to_string(i * 31) + ",";
  text.resize(size);
  return text;
}

// Sets the platform's test hook for a scope.
class ScopedTestHook {
 public:
  explicit ScopedTestHook(platform::TestHook hook) { platform::SetTestHookForTesting(hook); }
  ~ScopedTestHook() { platform::SetTestHookForTesting(nullptr); }
};

// A staging folder holding manifest.dat, as the run leaves it before the
// extraction, and the run log bound to a file beside it. Every extraction
// runs twice, with eight workers and on this thread alone, and the two must
// leave the same log and the same tree; the one-thread run's stay on disk.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { CloseRunLog(); }

  // Back to a staging folder holding only manifest.dat and an empty log, for
  // tests that run one case after another.
  void Reset() {
    CloseRunLog();
    staging_.folder.Close();
    std::error_code ignored;
    std::filesystem::remove_all(dir_.path() / "edr", ignored);
    std::filesystem::remove(dir_.path() / "run.log", ignored);
    dir_.MakeFolder(kStaging);
    dir_.WriteFile("manifest.dat", kManifest);
    staging_.path = Staging();
    staging_.wide_path = testing::Utf16(Staging());
    ASSERT_TRUE(staging_.folder.Open(staging_.wide_path));
    platform::File source;
    ASSERT_TRUE(source.OpenToRead(testing::Utf16(dir_.Join("manifest.dat"))));
    manifest_ = CopyManifest(dir_.Join("manifest.dat"), source, kManifest, staging_.folder,
                             Staging(), u"manifest.dat");
    OpenRunLog(testing::Utf16(dir_.Join("run.log")));
  }

  std::string Staging() const { return dir_.Join(kStaging); }
  std::string ZipPath() const { return dir_.Join("pkg.zip"); }

  // Extracts the archive at ZipPath() with `threads` workers (0: on this
  // thread), from a fresh staging folder that `prepare` may change first.
  Outcome ExtractWith(unsigned threads, const std::function<void()>& prepare = nullptr) {
    Reset();
    if (prepare) prepare();
    Outcome outcome;
    {
      ZipArchive archive;
      EXPECT_TRUE(archive.Open(ZipPath()));
      base::WorkPool pool(threads);
      try {
        ExtractArchive(archive, "pkg.zip", staging_, manifest_, pool);
      } catch (const RunError& error) {
        outcome.error = error.what();
      }
    }
    RunLog.flush();
    outcome.log = LogLines();
    outcome.tree = StagedTree();
    return outcome;
  }

  // Extracts with eight workers and then on this thread; returns the
  // exception's text, or "" when the extraction returned.
  std::string Extract(const std::function<void()>& prepare = nullptr) {
    const Outcome eight = ExtractWith(8, prepare);
    const Outcome one = ExtractWith(0, prepare);
    EXPECT_EQ(eight.error, one.error) << "eight workers against one thread";
    EXPECT_EQ(eight.log, one.log) << "eight workers against one thread";
    EXPECT_EQ(eight.tree, one.tree) << "eight workers against one thread";
    return one.error;
  }
  std::string Extract(const ZipBuilder& zip) {
    EXPECT_TRUE(zip.Write(ZipPath()));
    return Extract();
  }

  std::vector<std::string> LogLines() const { return testing::ReadLogLines(dir_.Join("run.log")); }
  bool LogHas(const std::string& line) const {
    for (const std::string& logged : LogLines()) {
      if (logged == line) return true;
    }
    return false;
  }

  // Every file below the staging folder with its content; folders map to "/".
  std::map<std::string, std::string> StagedTree() const {
    std::map<std::string, std::string> tree;
    for (const std::string& name : dir_.ListTree(kStaging)) {
      tree[name] = name.back() == '/' ? "/" : dir_.ReadFile(std::string(kStaging) + "/" + name);
    }
    return tree;
  }

  testing::TempDir dir_;
  StagingFolder staging_;
  ManifestCopy manifest_;
};

TEST_F(ExtractTest, TypicalPackage) {
  EXPECT_EQ(Extract(ZipBuilder()
                        .Folder("rules/")
                        .Folder("rules/win/")
                        .File("rules/win/a.json", "{\"a\": 1}", {ZipMethod::kDeflated})
                        .File("rules/readme.txt", "read me", {ZipMethod::kStored})
                        .File("top.txt", "top")),
            "");
  const std::string s = Staging();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Iterating over folder: rules",
                            "Iterating over folder: rules/win",
                            "Expanding pkg.zip to " + s,
                            "Extracting rules\\win\\a.json to " + s + "\\rules\\win\\a.json",
                            "Extracting rules\\readme.txt to " + s + "\\rules\\readme.txt",
                            "Extracting top.txt to " + s + "\\top.txt",
                        }));
  EXPECT_EQ(StagedTree(), (std::map<std::string, std::string>{
                              {"manifest.dat", kManifest},
                              {"rules/", "/"},
                              {"rules/readme.txt", "read me"},
                              {"rules/win/", "/"},
                              {"rules/win/a.json", "{\"a\": 1}"},
                              {"top.txt", "top"},
                          }));
}

TEST_F(ExtractTest, FoldersWithoutFolderEntries) {
  EXPECT_EQ(Extract(Build({{"rules/win/a.json", "a"}})), "");
  const std::string s = Staging();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Iterating over folder: rules/win",
                            "Expanding pkg.zip to " + s,
                            "Extracting rules\\win\\a.json to " + s + "\\rules\\win\\a.json",
                        }));
  EXPECT_EQ(StagedTree(), (std::map<std::string, std::string>{{"manifest.dat", kManifest},
                                                              {"rules/", "/"},
                                                              {"rules/win/", "/"},
                                                              {"rules/win/a.json", "a"}}));
}

TEST_F(ExtractTest, ArchiveWithoutEntries) {
  EXPECT_EQ(Extract(ZipBuilder()), "");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Expanding pkg.zip to " + Staging()}));
  EXPECT_EQ(StagedTree(), (std::map<std::string, std::string>{{"manifest.dat", kManifest}}));
}

TEST_F(ExtractTest, Layouts) {
  struct {
    const char* why;
    Entries entries;
    std::map<std::string, std::string> tree;  // besides manifest.dat
  } cases[] = {
      {"top level only", {{"a.txt", "a"}, {"b.txt", "b"}}, {{"a.txt", "a"}, {"b.txt", "b"}}},
      {"empty file entry", {{"empty", ""}}, {{"empty", ""}}},
      {"./a.json lands in the staging folder", {{"./a.json", "a"}}, {{"a.json", "a"}}},
      {"././a.json too, and nothing is cleaned out", {{"././a.json", "a"}}, {{"a.json", "a"}}},
      {"backslash separators",
       {{"rules\\", ""}, {"rules\\win\\a.json", "a"}},
       {{"rules/", "/"}, {"rules/win/", "/"}, {"rules/win/a.json", "a"}}},
      {"a folder entry ending in '\\' yields no file", {{"data\\", ""}}, {{"data/", "/"}}},
      {"doubled separators", {{"rules//a.json", "a"}}, {{"rules/", "/"}, {"rules/a.json", "a"}}},
      {"one folder spelt in several ways is made once",
       {{"a/b/x.txt", "x"}, {"a/./y.txt", "y"}, {"./a/z.txt", "z"}, {"A/b/w.txt", "w"}},
       {{"a/", "/"},
        {"a/b/", "/"},
        {"a/b/x.txt", "x"},
        {"a/b/w.txt", "w"},
        {"a/y.txt", "y"},
        {"a/z.txt", "z"}}},
      {"case twin folders meet in the first spelling",
       {{"rules/a.json", "a"}, {"Rules/b.json", "b"}},
       {{"Rules/", "/"}, {"Rules/a.json", "a"}, {"Rules/b.json", "b"}}},
      {"deep folders without entries",
       {{"a/b/c/d/e.txt", "e"}},
       {{"a/", "/"}, {"a/b/", "/"}, {"a/b/c/", "/"}, {"a/b/c/d/", "/"}, {"a/b/c/d/e.txt", "e"}}},
      {"folder entry after its files",
       {{"x/1.txt", "1"}, {"x/", ""}, {"x/y/", ""}},
       {{"x/", "/"}, {"x/1.txt", "1"}, {"x/y/", "/"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    Reset();
    EXPECT_EQ(Extract(Build(test.entries)), "");
    std::map<std::string, std::string> expected = test.tree;
    expected["manifest.dat"] = kManifest;
    EXPECT_EQ(StagedTree(), expected);
  }
}

// Two entries that reach one file as Windows names files: the package is
// refused before any folder is made, naming the later entry. The run's own
// manifest.dat may be named only with its very bytes.
TEST_F(ExtractTest, OneFileOneEntry) {
  struct {
    const char* why;
    std::vector<std::pair<std::string, std::string>> entries;  // name, content
    std::string error;                                         // "" for success
  } cases[] = {
      {"the same name twice",
       {{"a.txt", "1"}, {"a.txt", "2"}},
       "Failed to extract a.txt: the package holds this file twice"},
      {"names that differ in ASCII case",
       {{"A.json", "1"}, {"a.json", "2"}},
       "Failed to extract a.json: the package holds this file twice"},
      {"names that differ in case beyond ASCII",
       {{"\xC3\x89t\xC3\xA9.txt", "1"}, {"\xC3\xA9t\xC3\xA9.txt", "2"}},
       "Failed to extract \xC3\xA9t\xC3\xA9.txt: the package holds this file twice"},
      {"CP437 and UTF-8 spellings of one name",
       {{"caf\x82.txt", "1"}, {"caf\xC3\xA9.txt", "2"}},
       "Failed to extract caf\xC3\xA9.txt: the package holds this file twice"},
      {"one file through two spellings of its folder",
       {{"rules/a.json", "1"}, {"./Rules//A.JSON", "2"}},
       "Failed to extract .\\Rules\\\\A.JSON: the package holds this file twice"},
      {"a file and a folder of one name",
       {{"a/b", "file"}, {"a/b/", ""}},
       "Failed to extract a\\b: the package holds a folder of the same name"},
      {"a folder, then a file of its name",
       {{"x/", ""}, {"X", "file"}},
       "Failed to extract X: the package holds a folder of the same name"},
      {"manifest.dat with other bytes",
       {{"manifest.dat", "{}"}},
       "Failed to extract manifest.dat: collides with manifest.dat"},
      {"MANIFEST.DAT with other bytes of the same size",
       {{"MANIFEST.DAT", std::string(sizeof kManifest - 1, ' ')}},
       "Failed to extract MANIFEST.DAT: collides with manifest.dat"},
      {"a folder manifest.dat",
       {{"Manifest.dat/", ""}},
       "Failed to extract Manifest.dat: collides with manifest.dat"},
      {"manifest.dat with its very bytes",
       {{"rules/a.json", "a"}, {"manifest.dat", kManifest}},
       ""},
      {"manifest.dat twice, with its very bytes",
       {{"manifest.dat", kManifest}, {"Manifest.Dat", kManifest}},
       "Failed to extract Manifest.Dat: the package holds this file twice"},
      {"manifest.dat in a folder is another file", {{"rules/manifest.dat", "x"}}, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    Reset();
    RawZipBuilder zip;
    for (const auto& [name, content] : test.entries) zip.AddStored(name, content);
    ASSERT_TRUE(zip.Write(ZipPath()));
    EXPECT_EQ(Extract(), test.error);
    std::map<std::string, std::string> staged = StagedTree();
    EXPECT_EQ(staged["manifest.dat"], kManifest);
    if (test.error.empty()) continue;
    // Refused before any folder is made or file written.
    EXPECT_EQ(staged.size(), 1u);
    for (const std::string& line : LogLines()) {
      EXPECT_EQ(line.rfind("Iterating over folder: ", 0), 0u) << line;
    }
  }
}

// Names Windows tells apart can still reach one file (an 8.3 short name):
// the file is made only when nothing stands at its name, and what stands
// there decides the reason. Here a link the test makes at the moment of the
// creation stands in for the short name.
TEST_F(ExtractTest, AFileStandingWhereOneIsMadeFailsIt) {
  struct {
    const char* why;
    const char* planted_from;  // hard-linked at b.txt's name; null: a file of its own
    std::string error;
  } cases[] = {
      {"another entry's file", "a.txt",
       "Failed to extract b.txt: the package holds this file twice"},
      {"the run's manifest.dat", "manifest.dat",
       "Failed to extract b.txt: collides with manifest.dat"},
      {"a file of nobody's", nullptr,
       "Failed to extract b.txt: a file this run did not write stands at its name"},
  };
  static std::string plant_at;
  static std::string plant_from;
  const ScopedTestHook hook([](platform::TestPoint point, const std::u16string& name) {
    if (point != platform::TestPoint::kBeforeCreate || name != u"b.txt") return;
    std::error_code error;
    if (std::filesystem::exists(plant_at, error)) return;  // planted for the first try
    if (plant_from.empty()) {
      testing::WriteBytes(plant_at, "planted");
    } else {
      std::filesystem::create_hard_link(plant_from, plant_at, error);
      EXPECT_FALSE(error) << error.message();
    }
  });
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    ASSERT_TRUE(Build({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}}).Write(ZipPath()));
    plant_at = Staging() + "/b.txt";
    plant_from = test.planted_from != nullptr ? Staging() + "/" + test.planted_from : "";
    EXPECT_EQ(Extract(), test.error);
    EXPECT_EQ(LogLines().back(), "Extracting b.txt to " + Staging() + "\\b.txt");
    EXPECT_EQ(StagedTree()["a.txt"], "a");
    EXPECT_EQ(StagedTree().count("c.txt"), 0u);
  }
}

TEST_F(ExtractTest, UnsafeNamesArePassedOver) {
  struct {
    std::string name;                  // file entry, or folder entry when ending in '/'
    std::vector<std::string> skipped;  // the names in "Skipping unsafe entry: " lines
  } cases[] = {
      {"/a.json", {"/", "/a.json"}},
      {"\\a.json", {"\\", "\\a.json"}},
      {"/", {}},  // its parent is empty: no folder, no file
      {"/abs/dir/", {"/abs/dir"}},
      {"C:/x.txt", {"C:/", "C:/x.txt"}},
      {"C:x.txt", {"C:", "C:x.txt"}},
      {"a:b", {"a:", "a:b"}},      // drive-relative: the parent rule cuts at the colon
      {"../x.txt", {"../x.txt"}},  // its folder ".." is passed over without a line
      {"..\\x.txt", {"..\\x.txt"}},
      {"rules/../../x.dll", {"rules/../..", "rules/../../x.dll"}},
      {"a/../b.txt", {"a/..", "a/../b.txt"}},
      {"../evil/", {"../evil"}},
      {"..", {".."}},
      // Names with a zero byte: fuzz_regression_test.cc.
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Reset();
    ASSERT_TRUE(BuildRaw({{test.name, "evil"}, {"good.txt", "good"}}).Write(ZipPath()));
    EXPECT_EQ(Extract(), "");
    std::vector<std::string> skipped;
    for (const std::string& line : LogLines()) {
      const std::string prefix = "Skipping unsafe entry: ";
      if (line.compare(0, prefix.size(), prefix) == 0)
        skipped.push_back(line.substr(prefix.size()));
    }
    EXPECT_EQ(skipped, test.skipped);
    EXPECT_EQ(StagedTree(), (std::map<std::string, std::string>{{"good.txt", "good"},
                                                                {"manifest.dat", kManifest}}));
    // Nothing beside the staging folder or above it.
    EXPECT_EQ(dir_.ListTree(),
              (std::vector<std::string>{"edr/", "edr/update/", "edr/update/42/",
                                        "edr/update/42/good.txt", "edr/update/42/manifest.dat",
                                        "manifest.dat", "pkg.zip", "run.log"}));
  }
}

TEST_F(ExtractTest, DamagedEntriesFailTheExtraction) {
  struct {
    const char* why;
    std::function<void(RawZipBuilder&)> add;  // adds bad.txt
    std::function<void(std::string&, const RawLayout&)> damage;
    std::string error;  // the exception's text, or its start when it ends in ": "
  } cases[] = {
      {"flipped byte in a stored entry",
       [](RawZipBuilder& zip) { zip.AddStored("bad.txt", std::string(500, 's')); },
       [](std::string& bytes, const RawLayout& at) { bytes[at.data[1] + 10] ^= 0x01; },
       "Failed to extract bad.txt: CRC mismatch"},
      {"flipped byte in a deflated entry",
       [](RawZipBuilder& zip) {
         std::string text;
         for (int i = 0; i < 2000; ++i) text += std::to_string(i * i) + " ";
         zip.AddDeflated("bad.txt", text);
       },
       [](std::string& bytes, const RawLayout& at) { bytes[at.data[1] + 40] ^= 0x10; },
       "Failed to extract bad.txt: "},
      {"deflated data that ends early",
       [](RawZipBuilder& zip) { zip.AddDeflated("bad.txt", "0123456789").uncompressed_size = 20; },
       nullptr, "Failed to extract bad.txt: the data ends after 10 of 20 bytes"},
      {"stored data shorter than its uncompressed size",
       [](RawZipBuilder& zip) { zip.AddStored("bad.txt", "0123456789").uncompressed_size = 20; },
       nullptr, "Failed to extract bad.txt: the data ends after 10 of 20 bytes"},
      {"an entry above 4 GiB is read, and its data ends early",
       [](RawZipBuilder& zip) {
         RawEntry& entry = zip.AddStored("bad.txt", "hello");
         entry.zip64 = true;
         entry.uncompressed_size = (uint64_t{1} << 32) + 5;
       },
       nullptr, "Failed to extract bad.txt: the data ends after 5 of 4294967301 bytes"},
      {"broken local header", [](RawZipBuilder& zip) { zip.AddStored("bad.txt", "bad"); },
       [](std::string& bytes, const RawLayout& at) { bytes[at.local_headers[1]] = 'X'; },
       "Failed to extract bad.txt: cannot open the entry (minizip error -103)"},
      // Only stored and deflated entries are extracted: minizip, built
      // without bzip2, hands out a bzip2 entry's compressed bytes as its
      // content, unchecked.
      {"a bzip2 entry",
       [](RawZipBuilder& zip) {
         RawEntry& entry = zip.AddStored("bad.txt", "BZh91AY&SY\x12\x34 compressed bytes");
         entry.method = 12;
         entry.uncompressed_size = 100;
       },
       nullptr, "Failed to extract bad.txt: unsupported compression method 12"},
      {"an LZMA entry", [](RawZipBuilder& zip) { zip.AddStored("bad.txt", "bad").method = 14; },
       nullptr, "Failed to extract bad.txt: unsupported compression method 14"},
      {"a method that no one uses",
       [](RawZipBuilder& zip) { zip.AddStored("bad.txt", "bad").method = 0xFFFF; }, nullptr,
       "Failed to extract bad.txt: unsupported compression method 65535"},
      // A deflate stream must end exactly where its declared size does.
      {"a stream longer than its declared size",
       [](RawZipBuilder& zip) {
         const std::string text = NumberText(44000);
         RawEntry& entry = zip.AddDeflated("bad.txt", text);
         entry.uncompressed_size = 100;
         entry.crc = testing::Crc32(text.substr(0, 100));
       },
       nullptr, "Failed to extract bad.txt: the data is longer than its declared size"},
      {"a stream declared empty",
       [](RawZipBuilder& zip) {
         RawEntry& entry = zip.AddDeflated("bad.txt", NumberText(44000));
         entry.uncompressed_size = 0;
         entry.crc = 0;
       },
       nullptr, "Failed to extract bad.txt: the data is longer than its declared size"},
      {"a stream cut after its last byte of data, before its end",
       [](RawZipBuilder& zip) {
         RawEntry& entry = zip.AddDeflated("bad.txt", "0123456789");
         // A stored block that is not the last one holds the data; the empty
         // final block that should follow is missing.
         entry.data = std::string("\x00\x0a\x00\xf5\xff", 5) + "0123456789";
         entry.compressed_size = entry.data.size();
       },
       nullptr,
       "Failed to extract bad.txt: cannot read the entry (minizip error -5) after 0 of 10 bytes"},
      {"a deflated entry with no data at all",
       [](RawZipBuilder& zip) {
         RawEntry& entry = zip.AddDeflated("bad.txt", "0123456789");
         entry.data.clear();
         entry.compressed_size = 0;
       },
       nullptr,
       "Failed to extract bad.txt: cannot read the entry (minizip error -5) after 0 of 10 bytes"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    Reset();
    RawZipBuilder zip;
    zip.AddStored("good.txt", "good");
    test.add(zip);
    zip.AddStored("after.txt", "after");
    RawLayout layout;
    std::string bytes = zip.Build(&layout);
    if (test.damage) test.damage(bytes, layout);
    ASSERT_TRUE(testing::WriteBytes(ZipPath(), bytes));
    const std::string error = Extract();
    if (test.error.size() >= 2 && test.error.compare(test.error.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(error.substr(0, test.error.size()), test.error);
      EXPECT_GT(error.size(), test.error.size());
    } else {
      EXPECT_EQ(error, test.error);
    }
    // The run stops at the bad entry; nothing of it is written.
    EXPECT_EQ(LogLines().back(), "Extracting bad.txt to " + Staging() + "\\bad.txt");
    EXPECT_EQ(StagedTree(), (std::map<std::string, std::string>{{"good.txt", "good"},
                                                                {"manifest.dat", kManifest}}));
  }
}

// Entries larger than every buffer stream through whole, with their bytes
// and CRC-32 checked, also where their files are handed to the disk a
// stretch at a time as they are written; one damaged in the middle leaves
// no file, and no file of the entries after it, however far the workers ran
// ahead.
TEST_F(ExtractTest, LargeEntriesStreamThrough) {
  // More than a write-back stretch, the last one short.
  const std::string text = NumberText(WriteBack::kStretch + 1024 * 1024 + 3);
  // From 8 MiB a stored entry is copied in parts by several workers.
  const std::string noise = testing::NoisyBytes(8 * 1024 * 1024 + 7, 1);
  const std::string small_noise = noise.substr(0, 1024 * 1024 + 5);
  struct {
    const char* why;
    const std::string& content;
    bool stored;
  } cases[] = {
      {"deflated", text, false},
      {"stored", small_noise, true},
      {"stored, in parts", noise, true},
  };
  for (const auto& test : cases) {
    RawZipBuilder zip;
    zip.AddStored("a.txt", "a");
    if (test.stored) {
      zip.AddStored("big.bin", test.content);
    } else {
      zip.AddDeflated("big.bin", test.content);
    }
    for (int i = 0; i < 100; ++i) zip.AddStored("after" + std::to_string(i), "after");
    RawLayout layout;
    const std::string bytes = zip.Build(&layout);
    {
      SCOPED_TRACE(test.why);
      ASSERT_TRUE(testing::WriteBytes(ZipPath(), bytes));
      EXPECT_EQ(Extract(), "");
      EXPECT_EQ(dir_.ReadFile(std::string(kStaging) + "/big.bin"), test.content);
      EXPECT_EQ(StagedTree().size(), 103u);
    }
    SCOPED_TRACE(std::string(test.why) + ", damaged in the middle");
    std::string damaged = bytes;
    damaged[layout.data[1] + (layout.data[2] - layout.data[1]) / 2] ^= 0x40;
    ASSERT_TRUE(testing::WriteBytes(ZipPath(), damaged));
    const std::string error = Extract();
    EXPECT_EQ(error.rfind("Failed to extract big.bin: ", 0), 0u) << error;
    EXPECT_EQ(LogLines().back(), "Extracting big.bin to " + Staging() + "\\big.bin");
    EXPECT_EQ(StagedTree(),
              (std::map<std::string, std::string>{{"a.txt", "a"}, {"manifest.dat", kManifest}}));
  }
}

// A task that cannot be handed over (no memory for it) is done on the
// committing thread or fails its step there, never waited for: whichever
// Post fails, the run is the one-thread run.
TEST_F(ExtractTest, APostThatFailsChangesNothing) {
  const std::string noise = testing::NoisyBytes(9 * 1024 * 1024, 7);
  RawZipBuilder zip;
  zip.AddStored("rules/a.txt", "a");
  zip.AddStored("parted.bin", noise);  // copied in three parts
  zip.AddDeflated("large.txt", NumberText(600 * 1024));
  for (int i = 0; i < 20; ++i) zip.AddStored("more/f" + std::to_string(i), "f");
  ASSERT_TRUE(zip.Write(ZipPath()));
  const Outcome one = ExtractWith(0);
  ASSERT_EQ(one.error, "");
  for (unsigned failing = 1; failing <= 12; ++failing) {
    SCOPED_TRACE(failing);
    base::FailPostForTesting(failing);
    const Outcome eight = ExtractWith(8);
    base::FailPostForTesting(0);
    EXPECT_EQ(eight.error, one.error);
    EXPECT_EQ(eight.log, one.log);
    EXPECT_EQ(eight.tree, one.tree);
  }
}

// A worker with no memory left for its reader as it takes up a large
// entry's data (a thread's reader is made by its first task) fails that
// entry's step, which the commit meets again on its own thread: the run is
// the one-thread run, and no step is waited for that nobody ends.
TEST_F(ExtractTest, AWorkerWithNoMemoryForItsReaderChangesNothing) {
  RawZipBuilder zip;
  zip.AddDeflated("large.txt", NumberText(600 * 1024));  // its data written by a task of its own
  zip.AddStored("b.txt", "b");
  ASSERT_TRUE(zip.Write(ZipPath()));
  const Outcome one = ExtractWith(0);
  ASSERT_EQ(one.error, "");
  Reset();
  std::string error;
  {
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(ZipPath()));
    base::WorkPool pool(1);
    if (pool.threads() != 1) GTEST_SKIP() << "no thread could be started for the pool";
    {
      base::TaskGroup group(pool);
      group.Post([](unsigned) { testing::FailAllocationOnThisThread(1); });
      group.Wait();
    }
    // The folder's batch is not handed over: this thread makes large.txt,
    // and the worker, on its first task of the extraction, writes its data.
    base::FailPostForTesting(1);
    // An extraction that waits for ever ends the test binary, failed.
    std::promise<void> returned;
    std::thread watchdog([finished = returned.get_future()] {
      if (finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
      std::fprintf(stderr, "The extraction still waits for a step that nobody ends\n");
      std::_Exit(1);
    });
    try {
      ExtractArchive(archive, "pkg.zip", staging_, manifest_, pool);
    } catch (const RunError& extraction) {
      error = extraction.what();
    }
    returned.set_value();
    watchdog.join();
    base::FailPostForTesting(0);
  }
  RunLog.flush();
  EXPECT_EQ(error, one.error);
  EXPECT_EQ(LogLines(), one.log);
  EXPECT_EQ(StagedTree(), one.tree);
}

// A name element that Windows would take for a device, or store under
// another name, or cannot hold at all, fails the extraction on every
// platform, so that a package behaves the same wherever it is tested.
TEST_F(ExtractTest, NamesThatWindowsCannotStore) {
  const std::string reason = ": the name cannot be stored on Windows";
  struct {
    std::string name;   // a file entry, or a folder entry when it ends in '/'
    std::string error;  // "" when the name is fine
  } cases[] = {
      {"CON", "Failed to extract CON" + reason},
      {"con.txt", "Failed to extract con.txt" + reason},
      {"rules/Nul.json", "Failed to extract rules\\Nul.json" + reason},
      {"prn.tar.gz", "Failed to extract prn.tar.gz" + reason},
      {"AUX/", "Failed to extract AUX" + reason},  // a folder fails before any file
      {"Com1.log", "Failed to extract Com1.log" + reason},
      {"rules/lpt9/a.json", "Failed to extract rules/lpt9" + reason},
      {"NUL .txt", "Failed to extract NUL .txt" + reason},  // Windows drops the blank
      {"trailing.", "Failed to extract trailing." + reason},
      {"trailing ", "Failed to extract trailing " + reason},
      {"dir./a.txt", "Failed to extract dir." + reason},
      {"...", "Failed to extract ..." + reason},
      {"a<b", "Failed to extract a<b" + reason},
      {"a>b", "Failed to extract a>b" + reason},
      {"say\"hi\"", "Failed to extract say\"hi\"" + reason},
      {"a|b", "Failed to extract a|b" + reason},
      {"what?", "Failed to extract what?" + reason},
      {"*.json", "Failed to extract *.json" + reason},
      {"tab\there", "Failed to extract tab\there" + reason},
      {"unit\x1f", "Failed to extract unit\x1f" + reason},
      {"CONSOLE.txt", ""},  // not a device: the base name is longer
      {"COM0", "Failed to extract COM0" + reason},
      {"com\xC2\xB9.txt", "Failed to extract com\xC2\xB9.txt" + reason},  // COM¹
      {"LPT\xFD", "Failed to extract LPT\xFD" + reason},                  // LPT² in CP437
      {"CONOUT$", "Failed to extract CONOUT$" + reason},
      {"a.txt:stream", "Failed to extract a.txt:" + reason},  // its folder by the parent rule
      {"rules/x:y", "Failed to extract rules\\x:y" + reason},
      {"LPT10.txt", ""},
      {"nul_x", ""},
      {"x.CON", ""},  // the extension is no device
      {".hidden", ""},
      {"./dot.txt", ""},  // "." names no element
      {"del\x7f", ""},    // DEL is a character Windows holds
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RawZipBuilder zip;
    zip.AddStored("good.txt", "good");
    zip.AddStored(test.name, test.name.back() == '/' ? "" : "x");
    ASSERT_TRUE(zip.Write(ZipPath()));
    EXPECT_EQ(Extract(), test.error);
    // The name's file is there exactly when the name is fine.
    std::string staged = test.name.rfind("./", 0) == 0 ? test.name.substr(2) : test.name;
    EXPECT_EQ(StagedTree().count(staged), test.error.empty() ? 1u : 0u);
  }
}

// Folders are one folder when Windows takes their decoded names for one,
// case ignored beyond ASCII: a second spelling never cleans out the first.
TEST_F(ExtractTest, FoldersAreComparedByTheirDecodedNames) {
  struct {
    const char* why;
    std::vector<std::pair<std::string, bool>> names;  // name, UTF-8 flag
    std::vector<std::string> tree;                    // UTF-8, besides manifest.dat
  } cases[] = {
      {"CP437 and UTF-8 bytes of \"\xC3\xA9\"",
       {{"\x82/", false},
        {"\x82/sub/", false},
        {"\x82/sub/x.txt", false},
        {"\xC3\xA9/", false},
        {"\xC3\xA9/y.txt", false}},
       {"\xC3\xA9/", "\xC3\xA9/sub/", "\xC3\xA9/sub/x.txt", "\xC3\xA9/y.txt"}},
      {"\xC3\x89 and \xC3\xA9",
       {{"\xC3\x89/a.txt", false}, {"\xC3\xA9/b.txt", false}},
       {"\xC3\x89/", "\xC3\x89/a.txt", "\xC3\x89/b.txt"}},
      {"Greek sigma, flagged UTF-8",
       {{"\xCE\xA3/sub/a.txt", true}, {"\xCF\x83/b.txt", true}},
       {"\xCE\xA3/", "\xCE\xA3/b.txt", "\xCE\xA3/sub/", "\xCE\xA3/sub/a.txt"}},
      {"CP437 \\x90 is \xC3\x89, one folder with UTF-8 \xC3\xA9, made first (the folder set is in "
       "byte order)",
       {{"\xC3\xA9/a.txt", false}, {"\x90/b.txt", false}},
       {"\xC3\x89/", "\xC3\x89/a.txt", "\xC3\x89/b.txt"}},
      {"other letters stay apart",
       {{"e/a.txt", false}, {"\xC3\xA9/b.txt", false}},
       {"e/", "e/a.txt", "\xC3\xA9/", "\xC3\xA9/b.txt"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    RawZipBuilder zip;
    for (const auto& [name, flag] : test.names) {
      RawEntry& entry = zip.AddStored(name, name.back() == '/' ? "" : name);
      if (flag) entry.flags |= 1u << 11;
    }
    ASSERT_TRUE(zip.Write(ZipPath()));
    EXPECT_EQ(Extract(), "");
    std::vector<std::string> tree = test.tree;
    tree.push_back("manifest.dat");
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(dir_.ListTree(kStaging), tree);
  }
}

// Names are one only where Windows' file systems take them for one: each
// UTF-16 unit against its upper case, where that upper case is the letter's
// alone. Letters that share their upper case with another (dotless ı and i,
// long ſ and s, micro sign and mu, final and medial sigma, the title case ǅ)
// and letters beyond U+FFFF, a surrogate pair to a unit-by-unit comparison,
// stay apart: taken for one, a second folder's files would land in the first,
// or an entry would pass for the run's manifest.dat and never be written.
TEST_F(ExtractTest, NamesWindowsTellApartStayApart) {
  const struct {
    const char* why;
    std::vector<std::string> names;  // UTF-8, each file holding its name
    std::vector<std::string> folders;
  } cases[] = {
      {"dotless \xC4\xB1 and I, folders", {"\xC4\xB1/a.txt", "I/b.txt"}, {"\xC4\xB1/", "I/"}},
      {"Deseret \xF0\x90\x90\xA8 and \xF0\x90\x90\x80, folders",
       {"\xF0\x90\x90\xA8/a.txt", "\xF0\x90\x90\x80/b.txt"},
       {"\xF0\x90\x90\xA8/", "\xF0\x90\x90\x80/"}},
      {"dotless \xC4\xB1 and I", {"\xC4\xB1.txt", "I.txt"}, {}},
      {"long \xC5\xBF and S", {"\xC5\xBF.txt", "S.txt"}, {}},
      {"micro sign and mu", {"\xC2\xB5.txt", "\xCE\xBC.txt"}, {}},
      {"final and medial sigma", {"\xCF\x82.txt", "\xCF\x83.txt"}, {}},
      {"title case \xC7\x85 and \xC7\x86", {"\xC7\x85.txt", "\xC7\x86.txt"}, {}},
      {"Deseret \xF0\x90\x90\xA8 and \xF0\x90\x90\x80",
       {"\xF0\x90\x90\xA8.txt", "\xF0\x90\x90\x80.txt"},
       {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    RawZipBuilder zip;
    std::map<std::string, std::string> staged = {{"manifest.dat", kManifest}};
    for (const std::string& name : test.names) {
      zip.AddStored(name, name).flags |= 1u << 11;
      staged[name] = name;
    }
    for (const std::string& folder : test.folders) staged[folder] = "/";
    ASSERT_TRUE(zip.Write(ZipPath()));
    EXPECT_EQ(Extract(), "");
    EXPECT_EQ(StagedTree(), staged);
  }
  // With the very bytes of the run's copy, an entry whose name only looks
  // like manifest.dat is written as the file it names.
  RawZipBuilder zip;
  zip.AddStored(
      "man\xC4\xB1"
      "fest.dat",
      kManifest);
  ASSERT_TRUE(zip.Write(ZipPath()));
  EXPECT_EQ(Extract(), "");
  EXPECT_EQ(StagedTree(), (std::map<std::string, std::string>{{"manifest.dat", kManifest},
                                                              {"man\xC4\xB1"
                                                               "fest.dat",
                                                               kManifest}}));
}

#ifndef _WIN32
// On Windows the staging folder is held without FILE_SHARE_DELETE and cannot go.
TEST_F(ExtractTest, AStagingFolderThatIsGoneFailsItsFolders) {
  ASSERT_TRUE(Build({{"rules/a.json", "a"}}).Write(ZipPath()));
  EXPECT_EQ(Extract([this] { std::filesystem::remove_all(dir_.path() / kStaging); }),
            "Failed to extract " + Staging() + ": cannot create the archive's folders");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Iterating over folder: rules",
                            "Create Folder " + Staging() + ": Fail. Error Code: 3",
                        }));
}
#endif

TEST_F(ExtractTest, Zip64Entries) {
  RawZipBuilder zip;
  zip.AddStored("rules/a.json", "stored").zip64 = true;
  zip.AddDeflated("rules/b.json", std::string(4000, 'b')).zip64 = true;
  zip.set_zip64_end(true);
  ASSERT_TRUE(zip.Write(ZipPath()));
  EXPECT_EQ(Extract(), "");
  EXPECT_EQ(StagedTree(), (std::map<std::string, std::string>{
                              {"manifest.dat", kManifest},
                              {"rules/", "/"},
                              {"rules/a.json", "stored"},
                              {"rules/b.json", std::string(4000, 'b')},
                          }));
}

TEST_F(ExtractTest, NamesBeyondAscii) {
  const ZipEntryOptions flagged = {ZipMethod::kDeflated, false, /*utf8_flag=*/true};
  struct {
    const char* why;
    std::vector<std::pair<std::string, bool>> names;  // name, UTF-8 flag
    std::vector<std::string> tree;                    // UTF-8, besides manifest.dat
  } cases[] = {
      {"CP437 without the flag",
       {{"caf\x82/men\x81.txt", false}},
       {"caf\xC3\xA9/", "caf\xC3\xA9/men\xC3\xBC.txt"}},
      {"UTF-8 without the flag",
       {{"\xC3\xA9t\xC3\xA9/x.txt", false}},
       {"\xC3\xA9t\xC3\xA9/", "\xC3\xA9t\xC3\xA9/x.txt"}},
      {"UTF-8 with the flag", {{"\xE4\xB8\x96.txt", true}}, {"\xE4\xB8\x96.txt"}},
      {"a CP437 file in a UTF-8 folder lands in that folder",
       {{"\xC3\xA9/a.txt", false}, {"\xC3\xA9/\x82.txt", false}},
       {"\xC3\xA9/", "\xC3\xA9/a.txt", "\xC3\xA9/\xC3\xA9.txt"}},
      {"the first entry in a folder decides how its name reads",
       {{"\xC3\xA9/\x82.txt", false}, {"\xC3\xA9/a.txt", false}},
       {"\xE2\x94\x9C\xE2\x8C\x90/", "\xE2\x94\x9C\xE2\x8C\x90/a.txt",
        "\xE2\x94\x9C\xE2\x8C\x90/\xC3\xA9.txt"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    Reset();
    ZipBuilder zip;
    for (const auto& [name, flag] : test.names) {
      zip.File(name, "x", flag ? flagged : ZipEntryOptions{});
    }
    EXPECT_EQ(Extract(zip), "");
    std::vector<std::string> tree = test.tree;
    tree.push_back("manifest.dat");
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(dir_.ListTree(kStaging), tree);
  }
  // Log lines keep the bytes as stored.
  Reset();
  EXPECT_EQ(Extract(ZipBuilder().File("caf\x82/men\x81.txt", "x")), "");
  EXPECT_TRUE(LogHas("Iterating over folder: caf\x82"));
  EXPECT_TRUE(LogHas("Extracting caf\x82\\men\x81.txt to " + Staging() + "\\caf\x82\\men\x81.txt"));

  // With the flag set, bytes that are not UTF-8 are an error.
  Reset();
  EXPECT_EQ(Extract(ZipBuilder().File("bad\xFF.txt", "x", flagged)),
            "Failed to extract bad\xFF.txt: bad conversion");
  Reset();
  EXPECT_EQ(Extract(ZipBuilder().File("d\xFF/x.txt", "x", flagged)),
            "Failed to extract d\xFF: bad conversion");
  EXPECT_EQ(StagedTree(), (std::map<std::string, std::string>{{"manifest.dat", kManifest}}));
}

// What another run's clean-out of the update folder does to this one while it
// extracts: files already written vanish. The run must not report success.
std::string removed_on_close;  // removed when the file named last is closed
void RemoveOnClose(platform::TestPoint point, const std::u16string& path) {
  if (point == platform::TestPoint::kFileClosed && path.size() >= 5 &&
      path.compare(path.size() - 5, 5, u"b.txt") == 0) {
    std::filesystem::remove(removed_on_close);
  }
}

TEST_F(ExtractTest, FilesRemovedByAnotherRunFailTheExtraction) {
  removed_on_close = Staging() + "/rules/a.json";
  ASSERT_TRUE(ZipBuilder()
                  .Folder("rules/")
                  .File("rules/a.json", "{\"a\": 1}")
                  .File("b.txt", "b")
                  .Write(ZipPath()));
  // On one thread, so that b.txt is closed after rules/a.json was written.
  const ScopedTestHook hook(&RemoveOnClose);
  const Outcome outcome = ExtractWith(0);
  EXPECT_EQ(outcome.error, std::string("Failed to extract rules\\a.json: ") + kGoneReason);
  EXPECT_EQ(outcome.log.back(), "Extracting b.txt to " + Staging() + "\\b.txt");
}

// A file replaced by another of the same name and size after it was
// written is not the run's: the final check compares the file's identity.
std::string replaced_on_close;
void ReplaceOnClose(platform::TestPoint point, const std::u16string& path) {
  if (point == platform::TestPoint::kFileClosed && path == u"b.txt") {
    // Moved away rather than removed, so that the new file cannot take over
    // its inode number.
    std::filesystem::rename(replaced_on_close, replaced_on_close + ".moved");
    testing::WriteBytes(replaced_on_close, "{\"a\": 2}");
  }
}

TEST_F(ExtractTest, AFileReplacedAfterItWasWrittenFailsTheExtraction) {
  replaced_on_close = dir_.Join("edr/update/42/rules/a.json");
  ASSERT_TRUE(ZipBuilder()
                  .Folder("rules/")
                  .File("rules/a.json", "{\"a\": 1}")
                  .File("b.txt", "b")
                  .Write(ZipPath()));
  const ScopedTestHook hook(&ReplaceOnClose);
  const Outcome outcome = ExtractWith(0);
  EXPECT_EQ(outcome.error, std::string("Failed to extract rules\\a.json: ") + kChangedReason);
}

// The same when the file is removed first: the new file, made at once in the
// same folder, may well get the removed one's inode number (ext4 hands it out
// again at once), so its identity alone does not tell it apart. The run's
// manifest.dat is held to the same.
std::string recreated_on_close;
void RecreateOnClose(platform::TestPoint point, const std::u16string& path) {
  if (point == platform::TestPoint::kFileClosed && path == u"b.txt") {
    const std::string content = testing::ReadWholeFile(recreated_on_close);
    std::filesystem::remove(recreated_on_close);
    std::string changed = content;
    changed[0] ^= 1;
    testing::WriteBytes(recreated_on_close, changed);
  }
}

// Whether the system gives files a generation here. Without one a file made
// where a removed one stood is told from it by its identity only, and
// whether the identity comes back is the system's choice from one file to
// the next (Wine's file indexes are inode numbers, which ext4 hands out
// again at once; NTFS changes a record's sequence number instead).
bool FilesHaveGenerations(const std::string& folder_path) {
  platform::Folder folder;
  EXPECT_TRUE(folder.Open(testing::Utf16(folder_path)));
  platform::File file;
  EXPECT_TRUE(file.CreateIn(folder, u"probe"));
  platform::FileIdentity identity;
  EXPECT_TRUE(file.GetIdentity(identity));
  const bool given = file.Generation() != 0;
  file.Close();
  EXPECT_TRUE(folder.RemoveFile(u"probe", identity));
  return given;
}

TEST_F(ExtractTest, AFileRemovedAndMadeAgainAfterItWasWrittenFailsTheExtraction) {
  if (!FilesHaveGenerations(Staging())) {
    GTEST_SKIP() << "no generation here: a file made where a removed one stood may get its "
                    "identity, and nothing tells the two apart (Wine's file indexes are inode "
                    "numbers)";
  }
  ASSERT_TRUE(ZipBuilder()
                  .Folder("rules/")
                  .File("rules/a.json", "{\"a\": 1}")
                  .File("b.txt", "b")
                  .Write(ZipPath()));
  const struct {
    const char* file;
    std::string error;
  } cases[] = {
      {"rules/a.json", std::string("Failed to extract rules\\a.json: ") + kChangedReason},
      {"manifest.dat", std::string("Failed to extract manifest.dat: ") + kChangedReason},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.file);
    recreated_on_close = dir_.Join(std::string(kStaging) + "/" + test.file);
    const ScopedTestHook hook(&RecreateOnClose);
    const Outcome outcome = ExtractWith(0);
    EXPECT_EQ(outcome.error, test.error);
  }
}

}  // namespace
}  // namespace ombrel
