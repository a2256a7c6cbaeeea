#include "extract/parted_entry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/zip_archive.h"
#include "testing/folder_fixture.h"
#include "testing/generated_bytes.h"
#include "testing/zip_builder.h"

namespace ombrel {
namespace {

// Three parts: two whole ones of 4 MiB and a short last one.
const size_t kSize = 9 * 1024 * 1024 + 321;

// One large stored entry, copied by parts in any order, against ExtractEntry
// on the same bytes: a parted entry succeeds exactly when the whole read
// does, and names the same fault of the data.
class PartedEntryTest : public testing::FolderFixture {
 protected:
  // The package with `content` stored as big.bin, its bytes changed at
  // `damage` (if any) after the CRC was taken.
  void MakePackage(const std::string& content, size_t damage = SIZE_MAX) {
    testing::RawZipBuilder zip;
    zip.AddStored("big.bin", content);
    if (damage != SIZE_MAX) zip.entry(0).data[damage] ^= 0x5A;
    ASSERT_TRUE(zip.Write(dir_.Join("pkg.zip")));
    ASSERT_TRUE(archive_.Open(dir_.Join("pkg.zip")));
    ASSERT_EQ(archive_.Entries().size(), 1u);
  }

  const EntryData& data() const { return archive_.Entries()[0].data; }

  // Copies the parts in `order` (each part once; the rest skipped) into
  // parted.bin and ends the entry.
  StepResult CopyParted(const std::vector<size_t>& order, const StopFlag& stop) {
    const platform::Folder top = Top();
    EntryReader reader(archive_.File(), archive_.FileSize());
    platform::File file;
    StepResult result = CreateEntryFile(data(), top, u"parted.bin", reader, file);
    EXPECT_TRUE(result.ok()) << result.failure;
    PartedEntry parted(data(), std::move(file));
    EXPECT_EQ(parted.parts(), 3u);
    std::vector<bool> done(parted.parts(), false);
    size_t ended = 0;
    for (const size_t part : order) {
      done[part] = true;
      ended += parted.CopyPart(part, reader, stop) ? 1 : 0;
    }
    for (size_t part = 0; part < parted.parts(); ++part) {
      if (!done[part]) ended += parted.SkipPart(part) ? 1 : 0;
    }
    EXPECT_EQ(ended, 1u) << "the last part to end, and only it, ends the entry";
    parted.Finish(result);
    return result;
  }

  // The same entry read whole, into whole.bin.
  StepResult ExtractWhole() {
    const platform::Folder top = Top();
    EntryReader reader(archive_.File(), archive_.FileSize());
    const StopFlag stop{false};
    return ExtractEntry(data(), top, u"whole.bin", reader, stop);
  }

  ZipArchive archive_;
};

TEST_F(PartedEntryTest, PartsInAnyOrderMakeTheWholeFile) {
  const std::string content = testing::NoisyBytes(kSize, 7);
  MakePackage(content);
  const StopFlag stop{false};
  for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1, 2}, {2, 1, 0}, {1, 2, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(order));
    const StepResult result = CopyParted(order, stop);
    EXPECT_TRUE(result.ok()) << result.failure;
    EXPECT_TRUE(dir_.ReadFile("parted.bin") == content);
    std::filesystem::remove(dir_.path() / "parted.bin");
  }
}

TEST_F(PartedEntryTest, AFaultInAnyPartIsTheWholeReadsFault) {
  const struct {
    const char* why;
    size_t damage;
  } cases[] = {
      {"the first part", 10},
      {"a part's first byte", 4 * 1024 * 1024},
      {"the last byte", kSize - 1},
  };
  const StopFlag stop{false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    archive_.Close();
    MakePackage(testing::NoisyBytes(kSize, 9), c.damage);
    const StepResult whole = ExtractWhole();
    ASSERT_FALSE(whole.ok());
    const StepResult parted = CopyParted({2, 0, 1}, stop);
    EXPECT_EQ(parted.failure, whole.failure);
    EXPECT_TRUE(parted.created) << "the file is left for the caller to remove";
    std::filesystem::remove(dir_.path() / "parted.bin");
    std::filesystem::remove(dir_.path() / "whole.bin");
  }
}

// A part that is not copied (its task could not be handed over, or the
// extraction stopped) fails the entry, whatever the parts that were.
TEST_F(PartedEntryTest, APartNotCopiedFailsTheEntry) {
  MakePackage(testing::NoisyBytes(kSize, 11));
  const StopFlag go{false};
  const StopFlag stopped{true};
  EXPECT_FALSE(CopyParted({0, 2}, go).ok());
  std::filesystem::remove(dir_.path() / "parted.bin");
  EXPECT_FALSE(CopyParted({0, 1, 2}, stopped).ok());
}

}  // namespace
}  // namespace ombrel
