// Extraction of an open package into the staging folder: the archive's
// folders are logged, the extraction planned from the index alone
// (extract_plan.h), the folders made (stage_folders.h), every entry run and
// committed in the archive's order (ordered_commit.h), the staging folder
// flushed to stable storage, and every file written checked once more
// (written_files.h).
//
// Failure rule: every file is extracted whole or the step ends with an
// RunError, after which the staging folder holds what a one-thread run
// holds at that point (the failed entry's own file is gone); names that
// could reach outside the staging folder are passed over with a log line.
#ifndef OMBREL_EXTRACT_EXTRACT_H_
#define OMBREL_EXTRACT_EXTRACT_H_

#include <string>

#include "archive/zip_archive.h"
#include "base/work_pool.h"
#include "extract/extract_error.h"
#include "fs/folders.h"
#include "fs/working_folder.h"

namespace ombrel {

/// Creates the archive's folders in the staging folder and writes every file
/// entry there, the entries' work on `pool`'s threads (a pool of no threads:
/// all of it on this thread). `manifest` is the run's copy of manifest.dat in
/// the staging folder; `zip_file` is only logged. `earlier` is the clean-out
/// of the earlier builds when it runs beside the writing (ordered_commit.h);
/// it is done before the flush. Throws RunError at the first entry, in the
/// archive's order, that cannot be extracted whole, and when a written file
/// is not there as written by the end.
void ExtractArchive(const ZipArchive& archive, const std::string& zip_file,
                    const StagingFolder& staging, const ManifestCopy& manifest,
                    base::WorkPool& pool, PendingCleanOut* earlier = nullptr);

}  // namespace ombrel

#endif  // OMBREL_EXTRACT_EXTRACT_H_
