#include "extract/extract.h"

#include <vector>

#include "extract/extract_entry.h"
#include "extract/extract_plan.h"
#include "extract/ordered_commit.h"
#include "extract/stage_folders.h"
#include "extract/written_files.h"
#include "log/run_log.h"

namespace ombrel {

void ExtractArchive(const ZipArchive& archive, const std::string& zip_file,
                    const StagingFolder& staging, const ManifestCopy& manifest,
                    base::WorkPool& pool, PendingCleanOut* earlier) {
  LogFolders(archive);
  const WrittenFile manifest_file{WrittenFile::kManifest, FolderTree::kRoot, manifest.identity,
                                  manifest.bytes.size(), manifest.generation};
  const Plan plan = MakePlan(archive, manifest.bytes);
  StageFolders(plan, staging);
  RunLog << "Expanding " << zip_file << " to " << staging.path << std::endl;

  std::vector<WrittenFile> written = CommitInOrder(archive, plan, staging, manifest, pool, earlier);
  written.insert(written.begin(), manifest_file);
  // Success means the tree is on stable storage: a power cut after the run
  // reported it leaves the files whole and brings back no part of an
  // earlier build, which a one-thread run removed before it wrote.
  if (earlier != nullptr) earlier->Wait();
  if (!staging.folder.CommitFileSystem()) {
    throw RunError::Extraction(
        staging.path, SystemReason("cannot flush the files to the disk", platform::LastError()));
  }
  CheckWrittenFiles(archive, plan.tree, staging.folder, written, pool);
}

}  // namespace ombrel
