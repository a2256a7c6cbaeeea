// The plan of an extraction, made from the archive's index alone before
// anything is written: which folders are made, in which order, and one step
// per entry, grouped into the batches that the workers run.
//
// Failure rule: a package that would write one file twice (two entries that
// Windows names alike, a file and a folder of one name, an entry over the
// run's own manifest.dat) is refused by MakePlan with a RunError naming
// the later entry, before any folder is made. Failures that belong to one
// entry (a name that cannot be stored or decoded) stay in its step and are
// reported when the extraction reaches it.
#ifndef OMBREL_EXTRACT_EXTRACT_PLAN_H_
#define OMBREL_EXTRACT_EXTRACT_PLAN_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/entry_name.h"
#include "archive/zip_archive.h"
#include "extract/folder_tree.h"
#include "extract/written_files.h"

namespace ombrel {

/// What a step does.
enum class StepKind : uint8_t {
  kSkip,           // a name that could reach outside the staging folder: its line only
  kFail,           // fails with `failure` when reached
  kWrite,          // writes the entry's file
  kCheckFolder,    // a folder entry: its data must be empty
  kSameAsManifest  // an entry manifest.dat: its bytes must be the run's copy's
};

/// How a written entry is worked on.
enum class StepSize : uint8_t {
  kSmall,  // read, written and closed in its folder's batch
  kLarge,  // its file made in its folder's batch, its data written by a task of its own
  kParted  // a large stored entry: its file made in the batch, its parts by tasks of their own
};

/// One entry of the archive, in the archive's order. Small: a package may
/// hold hundreds of thousands.
struct Step {
  uint32_t entry = 0;                   // in ZipArchive::Entries()
  uint32_t folder = FolderTree::kRoot;  // the node the file is made in
  StepKind kind = StepKind::kWrite;
  StepSize size = StepSize::kSmall;
};

/// The entries of one folder, by step index in the archive's order: one task
/// makes their files one after the other, so that the files of a folder are
/// always made in the archive's order.
struct Batch {
  uint32_t folder = FolderTree::kRoot;
  std::vector<uint32_t> steps;
};

struct Plan {
  FolderTree tree;
  /// The folders to make, each after the folder it lies in.
  std::vector<uint32_t> folders;
  /// The folder of the set that cannot be decoded, and why, if any: the
  /// extraction fails there before any folder is made.
  size_t bad_folder = SIZE_MAX;  // index in `folders`
  std::string bad_folder_name;
  std::string bad_folder_reason;
  std::vector<Step> steps;
  /// The reasons of the kFail steps, by step index.
  std::unordered_map<uint32_t, std::string> failures;
  std::vector<Batch> batches;  // ordered by their first step
};

/// The name policy's verdict on each folder of the archive's folder set, in
/// its order ("." and ".." pass: they name no folder to make).
std::vector<NameVerdict> JudgeFolders(const ZipArchive& archive);

/// The entry's file name in its folder (its last element), decoded: what a
/// kWrite step creates. For an entry whose name decodes (every planned kWrite
/// step's).
std::u16string FileNameOf(const ZipEntry& entry);

/// Plans the extraction of `archive`, whose folders' "Iterating over folder:
/// " lines have been written; `manifest` holds the bytes of the run's copy of
/// manifest.dat. Throws RunError for a package that would write a file
/// twice.
Plan MakePlan(const ZipArchive& archive, const std::string& manifest);

}  // namespace ombrel

#endif  // OMBREL_EXTRACT_EXTRACT_PLAN_H_
