// Tests of the zip reader: the index (file list, folder set, the central
// directory read by its size, entries that overlap), opening archives sound
// and damaged, and reading entries' data with EntryReader.
#include "archive/zip_archive.h"

#include "archive/entry_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "testing/inflaters.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

namespace ombrel {
namespace {

using testing::RawEntry;
using testing::RawLayout;
using testing::RawZipBuilder;
using testing::StringSink;
using testing::TempDir;
using testing::ZipBuilder;
using testing::ZipEntryOptions;
using testing::ZipMethod;

// Reads entry `index` of the open archive, with how the read ended.
DataOutcome ReadEntry(const ZipArchive& archive, size_t index, std::string& bytes) {
  EntryReader reader(archive.File(), archive.FileSize());
  StringSink sink;
  const DataOutcome outcome = reader.Read(archive.Entries()[index].data, &sink);
  bytes = sink.bytes;
  return outcome;
}

// Reads entry `index` and checks that nothing went wrong on the way, the CRC
// included.
std::string ReadWhole(const ZipArchive& archive, size_t index) {
  std::string bytes;
  EXPECT_EQ(ReadEntry(archive, index, bytes).kind, DataOutcome::Kind::kWhole);
  return bytes;
}

class ZipArchiveTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "test.zip") const { return dir_.Join(name); }
  TempDir dir_;
};

TEST_F(ZipArchiveTest, IndexListsFilesAndParentFolders) {
  struct {
    std::vector<std::string> names;  // folder entries end in a separator
    std::vector<std::string> files;
    std::set<std::string> folders;
  } cases[] = {
      {{"rules/win/a.json"}, {"rules/win/a.json"}, {"rules/win"}},  // rules is not in the set
      {{"rules/", "rules/win/", "rules/win/a.json"}, {"rules/win/a.json"}, {"rules", "rules/win"}},
      {{"rules\\", "rules\\win\\a.json"}, {"rules\\win\\a.json"}, {"rules", "rules\\win"}},
      {{"readme.txt", "b.txt"}, {"readme.txt", "b.txt"}, {}},
      {{"rules//a.json", "./a.json"}, {"rules//a.json", "./a.json"}, {"rules", "."}},
      {{"a/x", "A/x", "a/x"}, {"a/x", "A/x", "a/x"}, {"A", "a"}},  // twins and repeats kept
      {{"z/1", "a-b/1", "a.b/1", "a/b/1", "B/1"},
       {"z/1", "a-b/1", "a.b/1", "a/b/1", "B/1"},
       {"B", "a-b", "a.b", "a/b", "z"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.names.front());
    ZipBuilder zip;
    for (const std::string& name : test.names) {
      const char last = name.back();
      if (last == '/' || last == '\\') {
        zip.Folder(name);
      } else {
        zip.File(name, "x");
      }
    }
    ASSERT_TRUE(zip.Write(Path()));
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(Path()));
    EXPECT_EQ(archive.GetFiles(), test.files);
    EXPECT_EQ(archive.GetFolders(), test.folders);
    ASSERT_EQ(archive.Entries().size(), test.names.size());
    for (size_t i = 0; i < test.names.size(); ++i) {
      EXPECT_EQ(archive.Entries()[i].name, test.names[i]);
    }
  }
}

TEST_F(ZipArchiveTest, ReadsStoredDeflatedAndEmptyEntries) {
  const std::string text(100000, 'a');
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) >> 3);
  ASSERT_TRUE(ZipBuilder()
                  .File("stored.bin", binary, {ZipMethod::kStored})
                  .File("deflated.txt", text, {ZipMethod::kDeflated})
                  .File("empty", "", {ZipMethod::kDeflated})
                  .File("zip64.bin", binary, {ZipMethod::kDeflated, /*zip64=*/true})
                  .Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  const std::string expected[] = {binary, text, "", binary};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(archive.Entries()[i].name);
    EXPECT_EQ(ReadWhole(archive, i), expected[i]);
  }
}

TEST_F(ZipArchiveTest, Zip64RecordsInTheCentralDirectory) {
  RawZipBuilder zip;
  zip.AddStored("a.txt", "stored bytes").zip64 = true;
  zip.AddDeflated("b.txt", std::string(5000, 'b')).zip64 = true;
  zip.set_zip64_end(true);
  ASSERT_TRUE(zip.Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  ASSERT_EQ(archive.GetFiles(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(ReadWhole(archive, 0), "stored bytes");
  EXPECT_EQ(ReadWhole(archive, 1), std::string(5000, 'b'));
}

TEST_F(ZipArchiveTest, CaseTwinsAreEachTheirOwnEntry) {
  ASSERT_TRUE(ZipBuilder()
                  .File("A.json", "upper")
                  .File("a.json", "lower")
                  .File("a.json", "again")
                  .Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  EXPECT_EQ(archive.GetFiles(), (std::vector<std::string>{"A.json", "a.json", "a.json"}));
  const std::string expected[] = {"upper", "lower", "again"};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ReadWhole(archive, i), expected[i]);
}

TEST_F(ZipArchiveTest, LongNamesArriveWhole) {
  const std::string long_name = std::string(300, 'n') + "/" + std::string(400, 'f');
  const std::string name_256(256, 's');
  ASSERT_TRUE(ZipBuilder().File(long_name, "long").File(name_256, "256").Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  EXPECT_EQ(archive.GetFiles(), (std::vector<std::string>{long_name, name_256}));
  EXPECT_EQ(archive.GetFolders(), (std::set<std::string>{std::string(300, 'n')}));
  EXPECT_EQ(ReadWhole(archive, 0), "long");
  EXPECT_EQ(ReadWhole(archive, 1), "256");
}

TEST_F(ZipArchiveTest, EntryWithoutNameIsPassedOver) {
  RawZipBuilder zip;
  zip.AddStored("", "nameless");
  zip.AddStored("b.txt", "b");
  ASSERT_TRUE(zip.Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  EXPECT_EQ(archive.GetFiles(), (std::vector<std::string>{"b.txt"}));
  EXPECT_TRUE(archive.GetFolders().empty());
  EXPECT_EQ(ReadWhole(archive, 0), "b");
}

TEST_F(ZipArchiveTest, RecordsTheUtf8Flag) {
  ASSERT_TRUE(ZipBuilder()
                  .File("\xC3\xA9.txt", "e", {ZipMethod::kStored, false, /*utf8_flag=*/true})
                  .File("\x82.txt", "e")
                  .Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  ASSERT_EQ(archive.Entries().size(), 2u);
  EXPECT_TRUE(archive.Entries()[0].utf8_flag);
  EXPECT_FALSE(archive.Entries()[1].utf8_flag);
  EXPECT_EQ(archive.Entries()[1].name, "\x82.txt");  // bytes as stored
}

TEST_F(ZipArchiveTest, ArchivesWithoutEntries) {
  // zip.c writes nothing but the end record: it stands at offset 0.
  ASSERT_TRUE(ZipBuilder().Write(Path("empty.zip")));
  ASSERT_EQ(testing::ReadWholeFile(Path("empty.zip")).size(), 22u);
  RawZipBuilder prefixed;
  prefixed.set_prefix("#!stub\n");
  ASSERT_TRUE(prefixed.Write(Path("prefixed.zip")));
  for (const char* name : {"empty.zip", "prefixed.zip"}) {
    SCOPED_TRACE(name);
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(Path(name)));
    EXPECT_TRUE(archive.IsOpen());
    EXPECT_TRUE(archive.GetFiles().empty());
    EXPECT_TRUE(archive.GetFolders().empty());
    archive.Close();
    EXPECT_FALSE(archive.IsOpen());
  }
}

TEST_F(ZipArchiveTest, FilesThatDoNotOpen) {
  const std::string empty_record = RawZipBuilder().Build();
  std::string comment_too_long = empty_record;
  comment_too_long[20] = 1;  // declares a comment that is not there
  // The comment holds another end record, which minizip takes for the last
  // one and refuses (it names disk 1).
  std::string comment_with_record = empty_record;
  comment_with_record[20] = 22;
  std::string second_record = empty_record;
  second_record[4] = 1;
  comment_with_record += second_record;
  std::string counts_an_entry = empty_record;
  counts_an_entry[8] = counts_an_entry[10] = 1;

  RawZipBuilder two;
  two.AddStored("a.txt", "aaaa");
  two.AddDeflated("b.txt", std::string(1000, 'b'));
  RawLayout layout;
  const std::string sound = two.Build(&layout);
  std::string truncated = sound.substr(0, sound.size() / 2);
  std::string damaged_header = sound;
  damaged_header[layout.central_headers[1]] = 'X';  // signature of the second record
  RawZipBuilder overcounted = two;
  overcounted.set_entry_count(3);

  struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"not a zip", "just some text, not an archive at all\n"},
      {"end record with a missing comment", comment_too_long},
      {"end record with another one in its comment", comment_with_record},
      {"end record at 0 that counts an entry", counts_an_entry},
      {"truncated", truncated},
      {"damaged central directory header", damaged_header},
      {"more entries counted than recorded", overcounted.Build()},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    ASSERT_TRUE(testing::WriteBytes(Path(), test.bytes));
    ZipArchive archive;
    EXPECT_FALSE(archive.Open(Path()));
    EXPECT_FALSE(archive.IsOpen());
    EXPECT_TRUE(archive.GetFiles().empty());
    EXPECT_TRUE(archive.GetFolders().empty());
  }
  ZipArchive archive;
  EXPECT_FALSE(archive.Open(Path("missing.zip")));
}

// Writes `value` over the four bytes at `offset`, little-endian.
void Put32At(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The central directory is read by its size. Its records are the entries
// when the end record counts as many, or a number that differs from theirs
// by a multiple of 65,536 (the 16-bit count of a writer that went beyond it
// without a Zip64 record); any other count fails the open.
TEST_F(ZipArchiveTest, CentralDirectoryIsReadByItsSize) {
  RawZipBuilder three;
  RawZipBuilder many;  // beyond what a 16-bit count holds
  for (size_t i = 0; i < 3; ++i) three.AddStored("f" + std::to_string(i), "x");
  for (size_t i = 0; i < 65537; ++i) many.AddStored("f" + std::to_string(i), "x");
  struct {
    const char* why;
    RawZipBuilder& zip;
    uint64_t count;  // written into the end records (a classic one keeps 16 bits)
    bool zip64_end;
    bool opens;
  } cases[] = {
      {"the true count", three, 3, false, true},
      {"a count smaller than the records", three, 2, false, false},
      {"a count larger than the records", three, 4, false, false},
      {"a Zip64 count that is right", three, 3, true, true},
      {"65,537 records: the 16-bit count wraps to 1", many, 65537, false, true},
      {"65,537 records counted as 2", many, 2, false, false},
      {"a Zip64 count is exact", many, 1, true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    test.zip.set_zip64_end(test.zip64_end);
    test.zip.set_entry_count(test.count);
    ASSERT_TRUE(test.zip.Write(Path()));
    ZipArchive archive;
    EXPECT_EQ(archive.Open(Path()), test.opens);
    if (test.opens) {
      const size_t records = &test.zip == &many ? 65537 : 3;
      ASSERT_EQ(archive.Entries().size(), records);
      EXPECT_EQ(archive.Entries().back().name, "f" + std::to_string(records - 1));
      EXPECT_EQ(ReadWhole(archive, records - 1), "x");
    } else {
      EXPECT_TRUE(archive.Entries().empty());
    }
  }
}

// An entry's local header and data are its own: records that share them, or
// data that runs into the next entry or into the central directory, fail the
// open, so that a small package cannot ask for many times its size.
TEST_F(ZipArchiveTest, OverlappingEntriesFailTheOpen) {
  const std::string big(64 * 1024, 'z');
  struct {
    const char* why;
    std::function<std::string()> bytes;
    bool opens;
  } cases[] = {
      {"entries side by side",
       [&] {
         RawZipBuilder zip;
         zip.AddDeflated("a.txt", big);
         zip.AddStored("b.txt", "b");
         return zip.Build();
       },
       true},
      {"entries behind a prefix",
       [&] {
         RawZipBuilder zip;
         zip.set_prefix("#!stub\n");
         zip.AddDeflated("a.txt", big);
         zip.AddStored("b.txt", "b");
         return zip.Build();
       },
       true},
      {"fifty records of one entry",
       [&] {
         RawZipBuilder zip;
         for (int i = 0; i < 50; ++i) zip.AddDeflated("f" + std::to_string(10 + i), big);
         RawLayout layout;
         std::string bytes = zip.Build(&layout);
         for (size_t i = 1; i < layout.central_headers.size(); ++i) {
           Put32At(bytes, layout.central_headers[i] + 42, 0);  // the first local header
         }
         return bytes;
       },
       false},
      {"data running into the next local header",
       [&] {
         RawZipBuilder zip;
         RawEntry& a = zip.AddStored("a.txt", "aaaa");
         a.compressed_size += 1;  // in both headers: the data takes b's first byte
         zip.AddStored("b.txt", "b");
         return zip.Build();
       },
       false},
      {"data running into the central directory",
       [&] {
         RawZipBuilder zip;
         zip.AddStored("a.txt", "aaaa");
         zip.AddStored("b.txt", "b").compressed_size += 1;
         return zip.Build();
       },
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    ASSERT_TRUE(testing::WriteBytes(Path(), test.bytes()));
    ZipArchive archive;
    EXPECT_EQ(archive.Open(Path()), test.opens);
    if (test.opens) {
      EXPECT_EQ(ReadWhole(archive, 0), big);
      EXPECT_EQ(ReadWhole(archive, 1), "b");
    }
  }
}

TEST_F(ZipArchiveTest, DamagedDataIsReported) {
  RawZipBuilder zip;
  zip.AddStored("stored.txt", std::string(3000, 's'));
  zip.AddDeflated("deflated.txt", std::string(3000, 'd') + "tail");
  zip.AddDeflated("short.txt", "0123456789").uncompressed_size = 20;  // declares more
  zip.AddStored("short.bin", "0123456789").uncompressed_size = 20;
  RawLayout layout;
  std::string bytes = zip.Build(&layout);
  bytes[layout.data[0] + 100] ^= 0x01;
  bytes[layout.data[1] + 2] ^= 0x55;
  ASSERT_TRUE(testing::WriteBytes(Path(), bytes));

  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  std::string data;
  // A flipped stored byte reads whole; only the CRC shows it.
  DataOutcome outcome = ReadEntry(archive, 0, data);
  EXPECT_EQ(outcome.kind, DataOutcome::Kind::kCrcMismatch);
  EXPECT_EQ(data.size(), 3000u);
  // A flipped deflated byte breaks the stream or the CRC.
  outcome = ReadEntry(archive, 1, data);
  EXPECT_TRUE(outcome.kind == DataOutcome::Kind::kReadError ||
              outcome.kind == DataOutcome::Kind::kCrcMismatch);
  // Streams that end before the declared size.
  for (size_t i : {2, 3}) {
    outcome = ReadEntry(archive, i, data);
    EXPECT_EQ(outcome.kind, DataOutcome::Kind::kEndsEarly);
    EXPECT_EQ(outcome.delivered, 10u);
  }
}

TEST_F(ZipArchiveTest, EntriesAboveFourGigabytesAreRead) {
  RawZipBuilder zip;
  RawEntry& entry = zip.AddStored("big.bin", "hello");
  entry.zip64 = true;
  entry.uncompressed_size = (uint64_t{1} << 32) + 5;
  ASSERT_TRUE(zip.Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  EXPECT_EQ(archive.Entries()[0].data.size, (uint64_t{1} << 32) + 5);
  std::string data;
  const DataOutcome outcome = ReadEntry(archive, 0, data);
  EXPECT_EQ(outcome.kind, DataOutcome::Kind::kEndsEarly);
  EXPECT_EQ(outcome.delivered, 5u);
  EXPECT_EQ(data, "hello");
}

TEST_F(ZipArchiveTest, ReopenAndCloseTwice) {
  ASSERT_TRUE(ZipBuilder().File("first/a.txt", "1").Write(Path("first.zip")));
  ASSERT_TRUE(ZipBuilder().File("second.txt", "2").Write(Path("second.zip")));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path("first.zip")));
  ASSERT_TRUE(archive.Open(Path("second.zip")));
  EXPECT_EQ(archive.GetFiles(), (std::vector<std::string>{"second.txt"}));
  EXPECT_TRUE(archive.GetFolders().empty());
  EXPECT_EQ(ReadWhole(archive, 0), "2");
  // A failed open leaves the object closed, with the old index gone.
  EXPECT_FALSE(archive.Open(Path("missing.zip")));
  EXPECT_TRUE(archive.GetFiles().empty());
  archive.Close();
  archive.Close();
  EXPECT_FALSE(archive.IsOpen());
}

}  // namespace
}  // namespace ombrel
