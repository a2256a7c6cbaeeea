#include "extract/extract_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/zip_builder.h"
#include "text/text.h"

namespace ombrel {
namespace {

using testing::RawZipBuilder;

// A plan as text, a line per step ("entry kind size folder") and per batch
// ("batch folder: steps"), so that a plan reads as a table.
std::vector<std::string> Describe(const ZipArchive& archive, const Plan& plan) {
  static const char* kKinds[] = {"skip", "fail", "write", "check-folder", "same-as-manifest"};
  static const char* kSizes[] = {"small", "large", "parted"};
  const auto folder = [&plan](uint32_t node) {
    return node == FolderTree::kRoot ? std::string(".") : WideToUtf8(plan.tree.Name(node));
  };
  std::vector<std::string> lines;
  for (const Step& step : plan.steps) {
    std::string line =
        archive.Entries()[step.entry].name + " " + kKinds[static_cast<int>(step.kind)];
    if (step.kind == StepKind::kWrite) {
      line += std::string(" ") + kSizes[static_cast<int>(step.size)] + " in " + folder(step.folder);
    }
    lines.push_back(line);
  }
  for (const Batch& batch : plan.batches) {
    std::string line = "batch " + folder(batch.folder) + ":";
    for (uint32_t step : batch.steps) line += " " + std::to_string(step);
    lines.push_back(line);
  }
  return lines;
}

TEST(ExtractPlanTest, OneStepPerEntryAndABatchPerFolderInTheArchivesOrder) {
  testing::TempDir dir;
  RawZipBuilder zip;
  zip.AddStored("rules/", "");
  zip.AddStored("rules/a.json", "a");
  zip.AddStored("top.txt", "t");
  zip.AddDeflated("rules/big.txt", std::string(300 * 1024, 'b'));
  zip.AddStored("../evil.txt", "e");
  zip.AddStored("rules/b?.json", "b");
  zip.AddStored("stored.bin", std::string(8 * 1024 * 1024, 's'));
  zip.AddStored("manifest.dat", "{}");
  zip.AddStored("rules/c.json", "c");
  ASSERT_TRUE(zip.Write(dir.Join("pkg.zip")));
  ZipArchive archive;
  ASSERT_TRUE(archive.Open(dir.Join("pkg.zip")));
  const Plan plan = MakePlan(archive, "{}");
  EXPECT_EQ(Describe(archive, plan), (std::vector<std::string>{
                                         "rules/ check-folder",
                                         "rules/a.json write small in rules",
                                         "top.txt write small in .",
                                         "rules/big.txt write large in rules",
                                         "../evil.txt skip",
                                         "rules/b?.json fail",
                                         "stored.bin write parted in .",
                                         "manifest.dat same-as-manifest",
                                         "rules/c.json write small in rules",
                                         "batch .: 0 2 6 7",
                                         "batch rules: 1 3 8",
                                     }));
  EXPECT_EQ(plan.failures.at(5), "the name cannot be stored on Windows");
  ASSERT_EQ(plan.folders.size(), 1u);
  EXPECT_EQ(plan.tree.Name(plan.folders[0]), u"rules");
}

}  // namespace
}  // namespace ombrel
