// Tests of the zip reader: the index (file list, folder set, the central
// directory read by its size, entries that overlap), opening archives sound
// and damaged, and reading entries' data with EntryReader.
#include "archive/zip_archive.h"

#include "archive/entry_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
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

// An entry without a name is indexed like any other, for the name policy to
// pass over with its line.
TEST_F(ZipArchiveTest, EntryWithoutNameIsIndexed) {
  RawZipBuilder zip;
  zip.AddStored("", "nameless");
  zip.AddStored("b.txt", "b");
  ASSERT_TRUE(zip.Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  EXPECT_EQ(archive.GetFiles(), (std::vector<std::string>{"", "b.txt"}));
  EXPECT_FALSE(archive.Entries()[0].is_folder);
  EXPECT_TRUE(archive.GetFolders().empty());
  EXPECT_EQ(ReadWhole(archive, 1), "b");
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
      // Never read here (an entry passed over for its name is not either),
      // but a reader that follows local headers reads it.
      {"data of an entry minizip cannot open running, by its record, into the directory",
       [&] {
         RawZipBuilder zip;
         zip.AddStored("a.txt", "aaaa");
         zip.AddStored("b.txt", "b").compressed_size += 2;
         RawLayout layout;
         std::string bytes = zip.Build(&layout);
         Put32At(bytes, layout.local_headers[1] + 18, 1);  // the local header's own size
         return bytes;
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

// Bytes before the directory that no entry spans (padding that some writers
// leave, junk) are passed over, unless they hold a local header: a reader
// that follows local headers, as streaming readers do, would take it for one
// more entry. So would one that starts at the file's first byte.
TEST_F(ZipArchiveTest, NoLocalHeaderOutsideTheEntries) {
  // The local header and data of evil.json, as a writer lays them out.
  RawZipBuilder evil;
  evil.AddStored("evil.json", "{\"evil\": 1}");
  RawLayout evil_layout;
  const std::string hidden = evil.Build(&evil_layout).substr(0, evil_layout.central_headers[0]);
  // rules.json and b.txt, with `gap` after rules.json's data, and `prefix`
  // before them (counted by the offsets when `counted`).
  const auto archive = [](const std::string& gap, const std::string& prefix, bool counted,
                          const std::string& before_directory = "") {
    RawZipBuilder zip;
    zip.AddStored("rules.json", "{\"rules\": []}").data += gap;
    zip.AddStored("b.txt", "b").data += before_directory;
    if (counted) zip.set_prefix(prefix);
    return (counted ? "" : prefix) + zip.Build();
  };
  struct {
    const char* why;
    std::string bytes;
    bool opens;
  } cases[] = {
      {"padding between the entries", archive(std::string(8, '\0'), "", false), true},
      {"a stub before the archive", archive("", "MZ stub PK\x03\x04", false), true},
      {"a local header between the entries", archive(hidden, "", false), false},
      {"a local header between the last entry and the directory", archive("", "", false, hidden),
       false},
      {"a local header before the first entry", archive("", hidden, true), false},
      {"a stub that starts with a local header", archive("", hidden, false), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    ASSERT_TRUE(testing::WriteBytes(Path(), test.bytes));
    ZipArchive archive;
    EXPECT_EQ(archive.Open(Path()), test.opens);
    if (test.opens) {
      EXPECT_EQ(ReadWhole(archive, 0), "{\"rules\": []}");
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

// ---- One reading of the package ---------------------------------------------

// The bytes of `zip` with `field` (2 or 4 bytes wide) at `offset` set to `value`.
std::string WithField(std::string bytes, size_t offset, int width, uint32_t value) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// An archive holding rules.json with `content`, with a Zip64 end record when
// asked.
RawZipBuilder RulesArchive(const std::string& content, bool zip64_end) {
  RawZipBuilder zip;
  zip.AddStored("rules.json", content);
  zip.set_zip64_end(zip64_end);
  return zip;
}

// The end of an archive reads one way: the last end record, its comment
// within the file, and a Zip64 end record only through a locator right
// before it that puts the record right before itself, with each classic
// field its escape or the Zip64 value. Anything else is no archive.
TEST_F(ZipArchiveTest, TheEndOfTheArchiveReadsOneWay) {
  struct {
    const char* why;
    std::function<std::string()> bytes;
    bool opens;
  } cases[] = {
      {"a classic end record", [] { return RulesArchive("good", false).Build(); }, true},
      {"a Zip64 end record", [] { return RulesArchive("good", true).Build(); }, true},
      {"bytes after the end record's comment",
       [] {
         RawZipBuilder zip = RulesArchive("good", false);
         zip.set_comment("a comment");
         zip.set_suffix("and bytes after it");
         return zip.Build();
       },
       true},
      {"a locator's signature in the last record's comment, naming another disk",
       [] {
         RawZipBuilder zip = RulesArchive("good", false);
         zip.entry(0).comment = std::string("PK\x06\x07", 4) + std::string(16, '\x07');
         return zip.Build();
       },
       true},
      {"bytes before an archive whose offsets do not count them (a stub put in front)",
       [] { return "#!stub\n" + RulesArchive("good", false).Build(); }, true},
      {"bytes before an archive that hold a directory where its offset points",
       [] {
         // The hidden directory stands where the end record's offset points
         // when taken as it stands, as readers that do not look for bytes
         // in front take it; its entry, of the same size, lies at 0.
         RawLayout layout;
         const std::string hidden = RulesArchive("evil", false).Build(&layout);
         return hidden.substr(0, layout.end_record) + RulesArchive("good", false).Build();
       },
       false},
      {"a locator hidden in the comment leads to a second directory",
       [] { return testing::ArchiveWithHiddenDirectory("rules.json", "good", "evil"); }, false},
      {"a Zip64 end record without a classic one",
       [] {
         RawLayout layout;
         const std::string bytes = RulesArchive("good", true).Build(&layout);
         return bytes.substr(0, layout.end_record);
       },
       false},
      {"a classic count that is neither its escape nor the Zip64 count",
       [] {
         RawLayout layout;
         const std::string bytes = RulesArchive("good", true).Build(&layout);
         return WithField(bytes, layout.end_record + 10, 2, 2);
       },
       false},
      {"a classic directory size that is neither its escape nor the Zip64 size",
       [] {
         RawLayout layout;
         const std::string bytes = RulesArchive("good", true).Build(&layout);
         return WithField(bytes, layout.end_record + 12, 4, 1);
       },
       false},
      {"bytes between the Zip64 end record and its locator",
       [] {
         RawLayout layout;
         const std::string bytes = RulesArchive("good", true).Build(&layout);
         const size_t locator = layout.end_record - 20;
         return bytes.substr(0, locator) + "8 bytes!" + bytes.substr(locator);
       },
       false},
      {"a locator that puts the Zip64 end record elsewhere",
       [] {
         RawLayout layout;
         const std::string bytes = RulesArchive("good", true).Build(&layout);
         // A copy of the record in the first entry's data, named by the locator.
         std::string moved = bytes;
         return WithField(moved, layout.end_record - 20 + 8, 4,
                          static_cast<uint32_t>(layout.zip64_end_record - 1));
       },
       false},
      {"a Zip64 end record with a wrong size of its own",
       [] {
         RawLayout layout;
         const std::string bytes = RulesArchive("good", true).Build(&layout);
         return WithField(bytes, layout.zip64_end_record + 4, 4, 48);
       },
       false},
      {"an end record whose comment runs past the file",
       [] {
         RawLayout layout;
         const std::string bytes = RulesArchive("good", false).Build(&layout);
         return WithField(bytes, layout.end_record + 20, 2, 5);
       },
       false},
      {"an end record that names another disk",
       [] {
         RawLayout layout;
         const std::string bytes = RulesArchive("good", false).Build(&layout);
         return WithField(bytes, layout.end_record + 4, 2, 1);
       },
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    ASSERT_TRUE(testing::WriteBytes(Path(), test.bytes()));
    ZipArchive archive;
    ASSERT_EQ(archive.Open(Path()), test.opens);
    if (test.opens) {
      ASSERT_EQ(archive.GetFiles(), std::vector<std::string>{"rules.json"});
      EXPECT_EQ(ReadWhole(archive, 0), "good");
    }
  }
}

// Every extra area, central and local, is read block by block by the
// blocks' own lengths; a central Zip64 block holds the fields whose classic
// values are escapes, in order, and a local one both sizes when both are
// escaped. A block that does not fit fails the open.
TEST_F(ZipArchiveTest, ExtraFieldsAreReadByTheirOwnLengths) {
  const std::string content = "the rules";
  // The sizes escaped in the record, with what would take them from the
  // record's comment when a block is too short.
  const auto escaped = [&](RawEntry& entry, const std::string& block_data) {
    entry.compressed_size = entry.uncompressed_size = 0xFFFFFFFF;
    entry.central_extra = testing::ExtraBlock(0x0001, block_data);
    entry.local_extra =
        testing::ExtraBlock(0x0001, testing::Zip64Sizes(content.size(), content.size()));
    entry.comment = testing::Zip64Sizes(content.size(), content.size());
  };
  struct {
    const char* why;
    std::function<void(RawEntry&)> change;
    bool opens;
  } cases[] = {
      {"both sizes in the block", [&](RawEntry& e) { escaped(e, testing::Zip64Sizes(9, 9)); },
       true},
      {"the sizes and the local header offset in the block (Go's writer)",
       [&](RawEntry& e) { escaped(e, testing::Zip64Sizes(9, 9) + std::string(8, '\0')); }, true},
      {"a Zip64 block of length 0 for two escaped sizes", [&](RawEntry& e) { escaped(e, ""); },
       false},
      {"a Zip64 block of length 8 for two escaped sizes",
       [&](RawEntry& e) { escaped(e, std::string(8, '\0')); }, false},
      {"escaped sizes and no Zip64 block",
       [&](RawEntry& e) {
         escaped(e, "");
         e.central_extra.clear();
       },
       false},
      {"a Zip64 block of no Zip64 length",
       [&](RawEntry& e) { escaped(e, testing::Zip64Sizes(9, 9) + "x"); }, false},
      {"two Zip64 blocks",
       [&](RawEntry& e) {
         escaped(e, testing::Zip64Sizes(9, 9));
         e.central_extra += e.central_extra;
       },
       false},
      {"a block that runs past the central extra area",
       [](RawEntry& e) { e.central_extra = std::string("\x99\x99\x10\x00", 4) + "four"; }, false},
      {"a block that runs past the local extra area",
       [](RawEntry& e) { e.local_extra = std::string("\x99\x99\x10\x00", 4) + "four"; }, false},
      {"a remainder too short for a block (Go's issue 12449)",
       [](RawEntry& e) {
         e.central_extra = e.local_extra = testing::ExtraBlock(0x5455, "t") + "x";
       },
       true},
      {"unknown blocks", [](RawEntry& e) { e.central_extra = testing::ExtraBlock(0x5455, "time"); },
       true},
      {"a local Zip64 block with both sizes and more (libarchive's writer)",
       [](RawEntry& e) {
         e.flags = 8;  // the local sizes are not compared
         e.local_extra = testing::ExtraBlock(0x0001, std::string(28, '\0'));
         e.data += testing::DataDescriptor(e.crc, e.compressed_size, e.uncompressed_size, true,
                                           /*wide=*/true);
       },
       true},
      {"a local Zip64 block of no Zip64 length",
       [](RawEntry& e) { e.local_extra = testing::ExtraBlock(0x0001, std::string(12, '\0')); },
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    RawZipBuilder zip;
    test.change(zip.AddStored("rules.json", content));
    zip.AddStored("b.txt", "b");
    ASSERT_TRUE(zip.Write(Path()));
    ZipArchive archive;
    ASSERT_EQ(archive.Open(Path()), test.opens);
    if (test.opens) {
      EXPECT_EQ(ReadWhole(archive, 0), content);
      EXPECT_EQ(ReadWhole(archive, 1), "b");
    }
  }
}

// The Unicode Path field is another reading of the name: honoured when it
// names the stored bytes (its CRC-32 is theirs), as the extractors that know
// it honour it; passed over when it names other bytes or is of another
// version; and a field that cannot be read or names nothing fails the open.
TEST_F(ZipArchiveTest, TheUnicodePathFieldNamesTheEntry) {
  const std::string stored = "File \x94.txt";     // CP437 0x94 is 'ö'
  const std::string utf8 = "File \xC3\xB6.txt";   // U+00F6
  const std::string other = "File \xC3\xA4.txt";  // 'ä'
  struct {
    const char* why;
    std::string extra;
    bool opens;
    std::string name;  // as the index gives it
    bool utf8_flag;
  } cases[] = {
      {"a field naming the stored bytes", testing::UnicodePathBlock(stored, utf8), true, utf8,
       true},
      {"a field naming other bytes", testing::UnicodePathBlock("File o.txt", other), true, stored,
       false},
      {"a field of another version",
       testing::ExtraBlock(0x7075, "\x02" + testing::UnicodePathBlock(stored, utf8).substr(5)),
       true, stored, false},
      {"a field too short for its version and CRC-32", testing::ExtraBlock(0x7075, "\x01\x02"),
       false, "", false},
      {"a field naming nothing", testing::UnicodePathBlock(stored, ""), false, "", false},
      {"a field whose name is not UTF-8", testing::UnicodePathBlock(stored, "File \xF6.txt"), false,
       "", false},
      {"two fields",
       testing::UnicodePathBlock(stored, utf8) + testing::UnicodePathBlock(stored, other), false,
       "", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    RawZipBuilder zip;
    zip.AddStored(stored, "data").central_extra = test.extra;
    ASSERT_TRUE(zip.Write(Path()));
    ZipArchive archive;
    ASSERT_EQ(archive.Open(Path()), test.opens);
    if (!test.opens) continue;
    EXPECT_EQ(archive.Entries()[0].name, test.name);
    EXPECT_EQ(archive.Entries()[0].utf8_flag, test.utf8_flag);
    EXPECT_EQ(archive.Entries()[0].stored_name, test.name == stored ? "" : stored);
    EXPECT_EQ(ReadWhole(archive, 0), "data");
  }
}

// Before any of its data is read, an entry is refused when the reader cannot
// read it as it is meant to be read (encrypted, patch data, a masked local
// header) or when its local header says something else than its record in
// what a reader that follows local headers would read otherwise: the name,
// the method, the encryption and patch flags, and for a name beyond ASCII
// the UTF-8 flag. Other flag bits may differ, as real writers leave them.
// No byte is dropped: a stored entry's sizes are equal, and a folder entry
// deflated to an empty stream reads whole.
TEST_F(ZipArchiveTest, WhatTheHeadersSayBeforeTheData) {
  using Kind = DataOutcome::Kind;
  struct {
    const char* why;
    std::string name;
    std::function<void(RawEntry&)> change;
    Kind kind;
  } cases[] = {
      {"headers that agree", "rules.json", [](RawEntry&) {}, Kind::kWhole},
      {"another local name of the same length", "rules.json",
       [](RawEntry& e) { e.local_name = "../../x.dl"; }, Kind::kLocalName},
      {"another local name of another length", "rules.json",
       [](RawEntry& e) { e.local_name = "../rules.json"; }, Kind::kLocalName},
      {"'\\' in the record where the local header has '/'", "rules\\a.json",
       [](RawEntry& e) { e.local_name = "rules/a.json"; }, Kind::kLocalName},
      {"a local Unicode Path field naming another file", "rules.json",
       [](RawEntry& e) { e.local_extra = testing::UnicodePathBlock("rules.json", "evil.json"); },
       Kind::kLocalName},
      {"the same Unicode Path field in both headers", "r\x94.json",
       [](RawEntry& e) {
         e.central_extra = e.local_extra =
             testing::UnicodePathBlock("r\x94.json", "r\xC3\xB6.json");
       },
       Kind::kWhole},
      {"a Unicode Path field in the record only", "r\x94.json",
       [](RawEntry& e) {
         e.central_extra = testing::UnicodePathBlock("r\x94.json", "r\xC3\xB6.json");
       },
       Kind::kWhole},
      {"another local method", "rules.json", [](RawEntry& e) { e.local_method = 8; },
       Kind::kLocalMethod},
      {"encrypted in the local header only", "rules.json", [](RawEntry& e) { e.local_flags = 1; },
       Kind::kLocalFlags},
      {"patch data in the local header only", "rules.json",
       [](RawEntry& e) { e.local_flags = 1u << 5; }, Kind::kLocalFlags},
      {"the UTF-8 flag in one header, for a name beyond ASCII", "r\xC3\xB6.json",
       [](RawEntry& e) { e.local_flags = 1u << 11; }, Kind::kLocalFlags},
      {"the UTF-8 flag in one header, for an ASCII name", "rules.json",
       [](RawEntry& e) { e.local_flags = 1u << 11; }, Kind::kWhole},
      {"other bits that differ (data descriptor, deflate options)", "rules.json",
       [](RawEntry& e) {
         e.local_flags = 8 | 2 | 4 | (1u << 12);
         e.data += testing::DataDescriptor(e.crc, e.compressed_size, e.uncompressed_size, true);
       },
       Kind::kWhole},
      {"encrypted", "rules.json", [](RawEntry& e) { e.flags = 1; }, Kind::kEncrypted},
      {"strongly encrypted", "rules.json", [](RawEntry& e) { e.flags = 1 | (1u << 6); },
       Kind::kStronglyEncrypted},
      {"patch data", "rules.json", [](RawEntry& e) { e.flags = 1u << 5; }, Kind::kPatchData},
      {"a masked local header", "rules.json", [](RawEntry& e) { e.local_flags = 1u << 13; },
       Kind::kMaskedHeader},
      {"local Zip64 sizes that are not the record's", "rules.json",
       [](RawEntry& e) {
         e.local_extra = testing::ExtraBlock(0x0001, testing::Zip64Sizes(9, 10));
         e.zip64 = false;
       },
       Kind::kWhole},  // not escaped in the local header: the block's values are no sizes
      {"a stored entry whose compressed size is larger than its size", "rules.json",
       [](RawEntry& e) {
         e.data += "dropped";
         e.compressed_size = e.data.size();
       },
       Kind::kLonger},
      {"a stored entry whose compressed size is smaller than its size", "rules.json",
       [](RawEntry& e) {
         e.data.pop_back();
         e.compressed_size = e.data.size();
       },
       Kind::kEndsEarly},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    RawZipBuilder zip;
    test.change(zip.AddStored(test.name, "{\"rules\": []}"));
    ASSERT_TRUE(zip.Write(Path()));
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(Path()));
    std::string bytes;
    EXPECT_EQ(ReadEntry(archive, 0, bytes).kind, test.kind);
    if (test.kind == Kind::kWhole) {
      EXPECT_EQ(bytes, "{\"rules\": []}");
    } else if (test.kind != Kind::kEndsEarly) {
      EXPECT_EQ(bytes, "");  // refused before any of the data
    }
  }
}

// Escaped sizes in a local header are the record's when a Zip64 block holds
// both; one escaped alone, or none held, is a local header that disagrees
// (unless the sizes follow the data, bit 3).
TEST_F(ZipArchiveTest, LocalZip64SizesAreTheRecords) {
  const std::string content = "{\"rules\": []}";
  struct {
    const char* why;
    std::function<void(RawEntry&)> change;
    bool whole;
  } cases[] = {
      {"both sizes from the block", [](RawEntry& e) { e.zip64 = true; }, true},
      {"sizes in the block that are not the record's",
       [&](RawEntry& e) {
         e.local_extra = testing::ExtraBlock(0x0001, testing::Zip64Sizes(content.size(), 1));
       },
       false},
      {"escaped sizes and no block", [](RawEntry&) {}, false},
      {"escaped sizes and no block, after the data",
       [](RawEntry& e) {
         e.local_flags = 8;
         e.data += testing::DataDescriptor(e.crc, e.compressed_size, e.uncompressed_size, false);
       },
       true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    RawZipBuilder zip;
    RawEntry& entry = zip.AddStored("rules.json", content);
    test.change(entry);
    ASSERT_TRUE(zip.Write(Path()));
    std::string bytes = testing::ReadWholeFile(Path());
    if (!entry.zip64) {
      // Escape the local header's sizes alone.
      bytes = WithField(WithField(bytes, 18, 4, 0xFFFFFFFF), 22, 4, 0xFFFFFFFF);
    }
    ASSERT_TRUE(testing::WriteBytes(Path(), bytes));
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(Path()));
    std::string read;
    const DataOutcome outcome = ReadEntry(archive, 0, read);
    EXPECT_EQ(outcome.kind,
              test.whole ? DataOutcome::Kind::kWhole : DataOutcome::Kind::kCannotOpen);
  }
}

// The CRC-32 and sizes that follow an entry's data (bit 3 in either header)
// are the record's, after the descriptor's signature or without it, in 4 or
// 8 bytes each: a reader that takes them from there, as streaming readers
// do, reads the entry as the directory does. A descriptor that says
// otherwise, or none at all, is refused before any of the data.
TEST_F(ZipArchiveTest, DataDescriptorsSayWhatTheRecordSays) {
  const std::string content = "{\"rules\": []}";
  const uint32_t crc = testing::Crc32(content);
  const uint64_t size = content.size();
  using testing::DataDescriptor;
  struct {
    const char* why;
    uint16_t flags;  // the record's; the local header's too, unless given
    std::optional<uint16_t> local_flags;
    std::string descriptor;
    bool zero_local_fields;  // as a writer that streams leaves them
    bool whole;
  } cases[] = {
      {"with its signature", 8, {}, DataDescriptor(crc, size, size, true), false, true},
      {"without its signature", 8, {}, DataDescriptor(crc, size, size, false), false, true},
      {"with 8-byte sizes", 8, {}, DataDescriptor(crc, size, size, true, true), false, true},
      {"the local header's fields zero", 8, {}, DataDescriptor(crc, size, size, false), true, true},
      {"bit 3 in the local header only", 0, 8, DataDescriptor(crc, size, size, true), true, true},
      {"bit 3 in the record only", 8, 0, DataDescriptor(crc, size, size, true), false, true},
      {"another CRC-32", 8, {}, DataDescriptor(crc ^ 1, size, size, true), false, false},
      {"another CRC-32, no signature",
       8,
       {},
       DataDescriptor(crc ^ 1, size, size, false),
       false,
       false},
      {"another compressed size", 8, {}, DataDescriptor(crc, size - 1, size, true), false, false},
      {"another size", 8, {}, DataDescriptor(crc, size, size + 1, false, true), false, false},
      {"none: the next local header follows the data", 8, {}, "", false, false},
      {"none, bit 3 in the local header only", 0, 8, "", true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    RawZipBuilder zip;
    RawEntry& entry = zip.AddStored("rules.json", content);
    entry.flags = test.flags;
    entry.local_flags = test.local_flags;
    entry.data += test.descriptor;  // after the compressed size
    zip.AddStored("b.txt", "b");
    RawLayout layout;
    std::string bytes = zip.Build(&layout);
    if (test.zero_local_fields) {
      for (size_t field : {14, 18, 22})
        bytes = WithField(bytes, layout.local_headers[0] + field, 4, 0);
    }
    ASSERT_TRUE(testing::WriteBytes(Path(), bytes));
    ZipArchive archive;
    ASSERT_TRUE(archive.Open(Path()));
    std::string read;
    const DataOutcome outcome = ReadEntry(archive, 0, read);
    if (test.whole) {
      EXPECT_EQ(outcome.kind, DataOutcome::Kind::kWhole);
      EXPECT_EQ(read, content);
    } else {
      EXPECT_EQ(outcome.kind, DataOutcome::Kind::kLocalDescriptor);
      EXPECT_EQ(read, "");
    }
    EXPECT_EQ(ReadWhole(archive, 1), "b");
  }
}

// A folder entry's data is checked as any entry's: a folder deflated to an
// empty stream (as jar writers leave META-INF/) reads whole and empty; one
// whose stream yields bytes reads longer than its size of 0, and one whose
// stream ends before its compressed size does fails too.
TEST_F(ZipArchiveTest, FolderEntriesDeflatedToNothingReadWhole) {
  RawZipBuilder zip;
  zip.AddDeflated("META-INF/", "");
  zip.AddDeflated("data/", "x").uncompressed_size = 0;
  zip.AddStored("stored/", "");
  RawEntry& trailing = zip.AddDeflated("trailing/", "");
  trailing.data += "junk";  // inside its compressed size, after the stream's end
  trailing.compressed_size = trailing.data.size();
  ASSERT_TRUE(zip.Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  ASSERT_EQ(archive.Entries()[0].data.compressed_size, 2u);
  EntryReader reader(archive.File(), archive.FileSize());
  EXPECT_EQ(reader.Read(archive.Entries()[0].data, nullptr).kind, DataOutcome::Kind::kWhole);
  EXPECT_EQ(reader.Read(archive.Entries()[1].data, nullptr).kind, DataOutcome::Kind::kLonger);
  EXPECT_EQ(reader.Read(archive.Entries()[2].data, nullptr).kind, DataOutcome::Kind::kWhole);
  EXPECT_EQ(reader.Read(archive.Entries()[3].data, nullptr).kind,
            DataOutcome::Kind::kStreamEndsEarly);
}

}  // namespace
}  // namespace ombrel
