#include "extract/written_files.h"

#include <algorithm>

#include "base/first_failure.h"
#include "extract/extract_entry.h"
#include "extract/extract_error.h"
#include "extract/extract_plan.h"
#include "extract/folder_tree.h"
#include "platform/interrupt.h"

namespace ombrel {

namespace {

// Files looked at by one task: enough that a task costs far more than its
// handing over.
constexpr size_t kFilesPerTask = 1024;

std::string OutputNameOf(const ZipArchive& archive, const WrittenFile& file) {
  if (file.entry == WrittenFile::kManifest) return "manifest.dat";
  return OutputName(archive.Entries()[file.entry].name);
}

std::u16string NameOf(const ZipArchive& archive, const WrittenFile& file) {
  if (file.entry == WrittenFile::kManifest) return u"manifest.dat";
  return FileNameOf(archive.Entries()[file.entry]);
}

// Why `file` is not as it was written, or empty when it is.
std::string Check(const ZipArchive& archive, const WrittenFile& file, FolderOpener& folders) {
  uint32_t error = platform::kErrorSuccess;
  const platform::Folder* folder = folders.Open(file.folder, error);
  platform::EntryStatus status;
  if (folder == nullptr || !folder->Stat(NameOf(archive, file), status)) {
    if (folder != nullptr) error = platform::LastError();
    if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
      return kGoneReason;
    }
    return SystemReason("cannot look at the file", error);
  }
  if (status.kind == platform::EntryKind::kNone) return kGoneReason;
  // A file removed and made again may have the removed one's identity, but
  // not its generation (where the system gives both).
  const bool other_generation =
      file.generation != 0 && status.generation != 0 && status.generation != file.generation;
  if (status.kind != platform::EntryKind::kFile || status.identity != file.identity ||
      status.size != file.size || other_generation) {
    return kChangedReason;
  }
  return std::string();
}

}  // namespace

void CheckWrittenFiles(const ZipArchive& archive, const FolderTree& tree,
                       const platform::Folder& staging, const std::vector<WrittenFile>& written,
                       base::WorkPool& pool) {
  base::FirstFailure<size_t, RunError> first;
  {
    base::TaskGroup group(pool);
    for (size_t start = 0; start < written.size(); start += kFilesPerTask) {
      group.PostOrRun([&, start](unsigned) {
        FolderOpener folders(tree, staging);
        const size_t end = std::min(written.size(), start + kFilesPerTask);
        for (size_t i = start; i < end && !first.IsAfterFirst(i); ++i) {
          if (platform::InterruptRequested()) return;
          const std::string reason = Check(archive, written[i], folders);
          if (reason.empty()) continue;
          first.Offer(i, RunError::Extraction(OutputNameOf(archive, written[i]), reason));
          return;
        }
      });
    }
    group.Wait();
  }
  platform::ThrowIfInterrupted();
  if (std::optional<RunError> failure = first.Take()) throw *failure;
}

}  // namespace ombrel
