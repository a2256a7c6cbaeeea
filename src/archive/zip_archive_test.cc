// Tests of the zip reader: the index (file list, folder set),
// opening archives sound and damaged, and whole-entry reads.
#include "archive/zip_archive.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

namespace ombrel {
namespace {

using testing::RawEntry;
using testing::RawLayout;
using testing::RawZipBuilder;
using testing::TempDir;
using testing::ZipBuilder;
using testing::ZipEntryOptions;
using testing::ZipMethod;

// Reads the open entry whole and checks that nothing went wrong on the way,
// the CRC included.
std::string ReadWhole(ZipArchive& archive) {
  EntryBuffer buffer;
  const EntryRead read = archive.ReadEntry(buffer);
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.count, read.size);
  EXPECT_EQ(archive.CloseEntry(), 0);
  return std::string(buffer.data(), static_cast<size_t>(read.count));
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
    ASSERT_TRUE(archive.OpenEntryAt(i));
    EXPECT_EQ(ReadWhole(archive), expected[i]);
  }
  // By name, ASCII case ignored.
  ASSERT_TRUE(archive.OpenEntry("DEFLATED.TXT"));
  EXPECT_TRUE(archive.IsEntryOpen());
  EXPECT_EQ(ReadWhole(archive), text);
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
  ASSERT_TRUE(archive.OpenEntryAt(0));
  EXPECT_EQ(ReadWhole(archive), "stored bytes");
  ASSERT_TRUE(archive.OpenEntryAt(1));
  EXPECT_EQ(ReadWhole(archive), std::string(5000, 'b'));
}

TEST_F(ZipArchiveTest, CaseTwinsByNameAndByPosition) {
  ASSERT_TRUE(ZipBuilder()
                  .File("A.json", "upper")
                  .File("a.json", "lower")
                  .File("a.json", "again")
                  .Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  EXPECT_EQ(archive.GetFiles(), (std::vector<std::string>{"A.json", "a.json", "a.json"}));
  // By name the first match wins, whichever twin is asked for.
  ASSERT_TRUE(archive.OpenEntry("a.json"));
  EXPECT_EQ(ReadWhole(archive), "upper");
  // By position each entry gives its own bytes.
  const std::string expected[] = {"upper", "lower", "again"};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(archive.OpenEntryAt(i));
    EXPECT_EQ(ReadWhole(archive), expected[i]);
  }
}

TEST_F(ZipArchiveTest, SelectionFailuresLeaveNoEntryOpen) {
  ASSERT_TRUE(ZipBuilder().File("a.txt", "a").Write(Path()));
  ZipArchive archive;
  EXPECT_FALSE(archive.OpenEntry("a.txt"));  // nothing open
  ASSERT_TRUE(archive.Open(Path()));
  ASSERT_TRUE(archive.OpenEntry("a.txt"));
  EXPECT_FALSE(archive.OpenEntry("missing.txt"));
  EXPECT_FALSE(archive.IsEntryOpen());
  ASSERT_TRUE(archive.OpenEntry("a.txt"));
  EXPECT_FALSE(archive.OpenEntryAt(1));
  EXPECT_FALSE(archive.IsEntryOpen());
  EXPECT_FALSE(archive.OpenEntry(std::string("a.txt\0x", 7)));
}

TEST_F(ZipArchiveTest, LongNamesArriveWhole) {
  const std::string long_name = std::string(300, 'n') + "/" + std::string(400, 'f');
  const std::string name_256(256, 's');
  ASSERT_TRUE(ZipBuilder().File(long_name, "long").File(name_256, "256").Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  EXPECT_EQ(archive.GetFiles(), (std::vector<std::string>{long_name, name_256}));
  EXPECT_EQ(archive.GetFolders(), (std::set<std::string>{std::string(300, 'n')}));
  // Selection by name keeps minizip's limit; by position there is none.
  EXPECT_FALSE(archive.OpenEntry(name_256));
  ASSERT_TRUE(archive.OpenEntryAt(0));
  EXPECT_EQ(ReadWhole(archive), "long");
  ASSERT_TRUE(archive.OpenEntryAt(1));
  EXPECT_EQ(ReadWhole(archive), "256");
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
  ASSERT_TRUE(archive.OpenEntryAt(0));
  EXPECT_EQ(ReadWhole(archive), "b");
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
    EXPECT_FALSE(archive.OpenEntry("a"));
    EXPECT_FALSE(archive.OpenEntryAt(0));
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

TEST_F(ZipArchiveTest, DamagedDataIsReported) {
  RawZipBuilder zip;
  zip.AddStored("stored.txt", std::string(3000, 's'));
  zip.AddDeflated("deflated.txt", std::string(3000, 'd') + "tail");
  zip.AddDeflated("short.txt", "0123456789").uncompressed_size = 20;  // declares more
  RawLayout layout;
  std::string bytes = zip.Build(&layout);
  bytes[layout.data[0] + 100] ^= 0x01;
  bytes[layout.data[1] + 2] ^= 0x55;
  ASSERT_TRUE(testing::WriteBytes(Path(), bytes));

  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  EntryBuffer buffer;
  // A flipped stored byte reads whole; only the CRC shows it.
  ASSERT_TRUE(archive.OpenEntryAt(0));
  EntryRead read = archive.ReadEntry(buffer);
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.count, 3000u);
  EXPECT_EQ(archive.CloseEntry(), ZipArchive::kCrcMismatch);
  EXPECT_FALSE(archive.IsEntryOpen());
  // A flipped deflated byte breaks the stream or the CRC.
  ASSERT_TRUE(archive.OpenEntryAt(1));
  read = archive.ReadEntry(buffer);
  const bool whole = read.error == 0 && read.count == read.size;
  EXPECT_TRUE(!whole || archive.CloseEntry() == ZipArchive::kCrcMismatch);
  // A stream that ends before the declared size.
  ASSERT_TRUE(archive.OpenEntryAt(2));
  read = archive.ReadEntry(buffer);
  EXPECT_EQ(read.size, 20u);
  EXPECT_LT(read.count, 20u);
}

TEST_F(ZipArchiveTest, EntriesAboveTwoGigabytesAreNotRead) {
  RawZipBuilder zip;
  RawEntry& entry = zip.AddStored("big.bin", "hello");
  entry.zip64 = true;
  entry.uncompressed_size = (uint64_t{1} << 32) + 5;
  ASSERT_TRUE(zip.Write(Path()));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path()));
  ASSERT_TRUE(archive.OpenEntryAt(0));
  EntryBuffer buffer;
  const EntryRead read = archive.ReadEntry(buffer);
  EXPECT_EQ(read.size, (uint64_t{1} << 32) + 5);
  EXPECT_EQ(read.count, 0u);
}

TEST_F(ZipArchiveTest, ReopenAndCloseTwice) {
  ASSERT_TRUE(ZipBuilder().File("first/a.txt", "1").Write(Path("first.zip")));
  ASSERT_TRUE(ZipBuilder().File("second.txt", "2").Write(Path("second.zip")));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(Path("first.zip")));
  ASSERT_TRUE(archive.OpenEntryAt(0));
  ASSERT_TRUE(archive.Open(Path("second.zip")));
  EXPECT_FALSE(archive.IsEntryOpen());
  EXPECT_EQ(archive.GetFiles(), (std::vector<std::string>{"second.txt"}));
  EXPECT_TRUE(archive.GetFolders().empty());
  ASSERT_TRUE(archive.OpenEntryAt(0));
  EXPECT_EQ(ReadWhole(archive), "2");
  // A failed open leaves the object closed, with the old index gone.
  EXPECT_FALSE(archive.Open(Path("missing.zip")));
  EXPECT_TRUE(archive.GetFiles().empty());
  archive.Close();
  archive.Close();
  EXPECT_FALSE(archive.IsOpen());
}

}  // namespace
}  // namespace ombrel
