// Tests of the cached stream under minizip: every read delivers the file's
// own bytes whichever blocks it meets, and seeks behave as the default
// functions' fseeko does.
#include "archive/archive_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/generated_bytes.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel {
namespace {

using testing::TempDir;

// 200 KiB of bytes that differ from one offset to the next, so that a read
// from a wrong place shows.
std::string Pattern() { return testing::NoisyBytes(200 * 1024, 12345); }

class ArchiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("a.bin", bytes_);
    functions_ = stream_.Functions();
    ASSERT_TRUE(stream_.Open(Utf8ToWide(dir_.Join("a.bin"))));
    file_ = functions_.zopen64_file(functions_.opaque, nullptr,
                                    ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    if (file_ != nullptr) functions_.zclose_file(functions_.opaque, file_);
  }

  long Seek(int64_t offset, int origin) {
    return functions_.zseek64_file(functions_.opaque, file_, static_cast<ZPOS64_T>(offset), origin);
  }
  uint64_t Tell() { return functions_.ztell64_file(functions_.opaque, file_); }
  std::string Read(size_t size) {
    std::string out(size, '\0');
    out.resize(functions_.zread_file(functions_.opaque, file_, out.data(), size));
    return out;
  }

  TempDir dir_;
  const std::string bytes_ = Pattern();
  ArchiveStream stream_;
  zlib_filefunc64_def functions_{};
  voidpf file_ = nullptr;
};

TEST_F(ArchiveStreamTest, ReadsDeliverTheFilesBytesAcrossBlocks) {
  // minizip's pattern: small reads hopping between the end of the file and
  // its front, reads straddling a block's end, and large reads.
  const struct {
    uint64_t offset;
    size_t size;
  } reads[] = {
      {190000, 46},    {0, 30},     {190046, 46}, {30, 1500},  // directory, data, ...
      {65530, 20},                                             // across a block end
      {180000, 16384},                                         // into a cached block
      {1000, 150000},                                          // large: read directly
      {0, 65536},      {131072, 1}, {204799, 1},  {100, 0},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(std::to_string(read.offset) + "+" + std::to_string(read.size));
    ASSERT_EQ(Seek(static_cast<int64_t>(read.offset), ZLIB_FILEFUNC_SEEK_SET), 0);
    // Compared as a bool: a mismatch would print hundreds of KiB.
    EXPECT_TRUE(Read(read.size) == bytes_.substr(read.offset, read.size));
    EXPECT_EQ(Tell(), read.offset + read.size);
    std::string direct(read.size, '\0');
    EXPECT_EQ(stream_.ReadAt(read.offset, direct.data(), read.size), read.size);
    EXPECT_TRUE(direct == bytes_.substr(read.offset, read.size));
  }
  EXPECT_EQ(functions_.zerror_file(functions_.opaque, file_), 0);
}

TEST_F(ArchiveStreamTest, SeeksMoveAsFseekoDoes) {
  const int64_t size = static_cast<int64_t>(bytes_.size());
  const struct {
    int64_t offset;
    int origin;
    long result;
    uint64_t position;  // afterwards; 1000 when a failed seek left it there
  } seeks[] = {
      {500, ZLIB_FILEFUNC_SEEK_SET, 0, 500},
      {-1, ZLIB_FILEFUNC_SEEK_SET, -1, 1000},  // before the start
      {24, ZLIB_FILEFUNC_SEEK_CUR, 0, 1024},
      {-1000, ZLIB_FILEFUNC_SEEK_CUR, 0, 0},
      {-1001, ZLIB_FILEFUNC_SEEK_CUR, -1, 1000},
      {-22, ZLIB_FILEFUNC_SEEK_END, 0, static_cast<uint64_t>(size - 22)},
      {10, ZLIB_FILEFUNC_SEEK_END, 0, static_cast<uint64_t>(size + 10)},  // past the end
      {-size - 1, ZLIB_FILEFUNC_SEEK_END, -1, 1000},
      {INT64_MAX, ZLIB_FILEFUNC_SEEK_CUR, -1, 1000},  // beyond the largest offset
  };
  for (const auto& seek : seeks) {
    SCOPED_TRACE(std::to_string(seek.offset) + " from " + std::to_string(seek.origin));
    ASSERT_EQ(Seek(1000, ZLIB_FILEFUNC_SEEK_SET), 0);
    EXPECT_EQ(Seek(seek.offset, seek.origin), seek.result);
    EXPECT_EQ(Tell(), seek.position);
  }
}

TEST_F(ArchiveStreamTest, AReadThatEndsShortIsReportedAsAnError) {
  // minizip's header readers take the end of the file for success unless the
  // error function says otherwise.
  ASSERT_EQ(Seek(-10, ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_EQ(Read(10), bytes_.substr(bytes_.size() - 10));
  EXPECT_EQ(functions_.zerror_file(functions_.opaque, file_), 0);
  EXPECT_EQ(Read(4), "");
  EXPECT_NE(functions_.zerror_file(functions_.opaque, file_), 0);
}

// minizip's open through the file functions takes the file the stream opened,
// whatever path it names, and its close leaves it open for the reader; with
// no file open, minizip gets none.
TEST(ArchiveStreamOpenTest, MinizipTakesTheOpenFileAndLeavesIt) {
  TempDir dir;
  dir.WriteFile("a.zip", "the archive");
  ArchiveStream stream;
  zlib_filefunc64_def functions = stream.Functions();
  const int mode = ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING;
  const std::u16string other = Utf8ToWide(dir.Join("other.zip"));
  EXPECT_EQ(functions.zopen64_file(functions.opaque, &other, mode), nullptr);
  EXPECT_FALSE(stream.Open(Utf8ToWide(dir.Join("missing.zip"))));
  EXPECT_EQ(functions.zopen64_file(functions.opaque, &other, mode), nullptr);

  ASSERT_TRUE(stream.Open(Utf8ToWide(dir.Join("a.zip"))));
  const voidpf file = functions.zopen64_file(functions.opaque, &other, mode);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(functions.zopen64_file(functions.opaque, &other, ZLIB_FILEFUNC_MODE_CREATE), nullptr);
  EXPECT_EQ(functions.zclose_file(functions.opaque, file), 0);
  EXPECT_TRUE(stream.file().IsOpen());
  char bytes[3];
  EXPECT_EQ(stream.ReadAt(4, bytes, 3), 3u);
  EXPECT_EQ(std::string(bytes, 3), "arc");
  stream.Close();
  EXPECT_FALSE(stream.file().IsOpen());
}

}  // namespace
}  // namespace ombrel
