// The steps of a plan run on the pool's threads, and committed in the
// archive's order by the thread that runs the extraction.
//
// The workers run the plan's batches (the entries of one folder each, their
// files made one after the other in the archive's order, large ones written
// by tasks of their own) and write nothing but their files. The committing
// thread takes the steps in the archive's order: it waits for each, writes
// its log line, and decides what a failure leaves. At the first step that
// failed it stops the workers, removes every file they made for that step and
// the steps after it, and goes on alone from that step: whatever a worker met
// (a disk that files written ahead filled, descriptors or memory that the
// other threads held, room that the clean-out of the earlier builds beside
// them had not freed yet, which it waits for), the run then meets what a run
// on one thread meets, and ends as it ends. That is the whole of the rule
// that a run on any number of threads writes the same lines, leaves the same
// tree and ends with the same failure as a run on one.
#ifndef OMBREL_EXTRACT_ORDERED_COMMIT_H_
#define OMBREL_EXTRACT_ORDERED_COMMIT_H_

#include <string>
#include <vector>

#include "archive/zip_archive.h"
#include "base/work_pool.h"
#include "extract/extract_plan.h"
#include "extract/written_files.h"
#include "fs/folders.h"
#include "fs/working_folder.h"

namespace ombrel {

/// Runs every step of `plan` and writes their lines; returns the files
/// written, in the archive's order. Throws RunError at the first step
/// that fails, the files of the steps after it removed. `earlier`, the
/// clean-out of the earlier builds when it runs beside the writing, is
/// waited for before the run goes on alone: a one-thread run writes only
/// once it is done, and so meets a volume with the room, the files and the
/// descriptors it frees.
std::vector<WrittenFile> CommitInOrder(const ZipArchive& archive, const Plan& plan,
                                       const StagingFolder& staging, const ManifestCopy& manifest,
                                       base::WorkPool& pool, PendingCleanOut* earlier = nullptr);

}  // namespace ombrel

#endif  // OMBREL_EXTRACT_ORDERED_COMMIT_H_
