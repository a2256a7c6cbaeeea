// The files an extraction wrote, as each was when it was closed, and the
// final check that they are all still there as written: another process may
// have removed or replaced a file in between, and then the run must not
// report success.
#ifndef OMBREL_EXTRACT_WRITTEN_FILES_H_
#define OMBREL_EXTRACT_WRITTEN_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip_archive.h"
#include "base/work_pool.h"
#include "platform/win32.h"

namespace ombrel {

class FolderTree;

/// One file the run wrote.
struct WrittenFile {
  /// The entry it was written for, or kManifest for the run's manifest.dat.
  uint32_t entry = 0;
  static constexpr uint32_t kManifest = UINT32_MAX;
  uint32_t folder = 0;  // its FolderTree node
  platform::FileIdentity identity;
  uint64_t size = 0;
  uint64_t generation = 0;  // platform::File::Generation
};

/// Throws RunError for the first file of `written` (in its order) that is
/// no longer there as written, or cannot be looked at: "Failed to extract
/// {output name}: " and why. The files are looked at on `pool`'s threads.
void CheckWrittenFiles(const ZipArchive& archive, const FolderTree& tree,
                       const platform::Folder& staging, const std::vector<WrittenFile>& written,
                       base::WorkPool& pool);

}  // namespace ombrel

#endif  // OMBREL_EXTRACT_WRITTEN_FILES_H_
