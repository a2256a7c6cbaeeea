// Extraction of an open package into the staging folder, in four parts:
// staging the archive's folders (all of them first, in order), extracting
// each file entry (extract_entry.h, on the pool's threads), committing the
// entries' results in the archive's order, and the final check that every
// file written is still there.
//
// One thread, the caller's, commits: it writes every log line, in the order
// a run on one thread writes them, and decides what a failure leaves. The
// workers only write the files of entries handed to them, and may run ahead
// of the commit; files written ahead of a failing entry are removed before
// the failure is reported, so that the tree left is the one-thread run's.
//
// Failure rule: every file is extracted whole or the step ends with an
// ExtractError, after which the staging folder holds what a one-thread run
// holds at that point (the failed entry's own file is gone); names that
// could reach outside the staging folder are passed over with a log line.
#ifndef OMBREL_ARCHIVE_EXTRACT_H_
#define OMBREL_ARCHIVE_EXTRACT_H_

#include <stdexcept>
#include <string>

#include "archive/zip_archive.h"
#include "platform/work_pool.h"

namespace ombrel {

/// The failure of an extraction: "Failed to extract " + output name (or
/// folder) + ": " + reason.
class ExtractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Why a file the run wrote is not there any more.
extern const char kGoneReason[];

/// Creates the archive's folders under the staging folder and writes every
/// file entry there, the entries' work on `pool`'s threads (a pool of no
/// threads: all of it on this thread). `staging_folder` is the narrow form
/// used in log lines; `staging_folder_wide` is the wide form exactly as the
/// folders above it were created, and every path below it is built on it.
/// `zip_file` is only logged. Throws ExtractError at the first entry, in the
/// archive's order, that cannot be extracted whole, and when a written file
/// is gone by the end.
void ExtractArchive(ZipArchive& archive, const std::string& zip_file,
                    const std::string& staging_folder, const std::u16string& staging_folder_wide,
                    platform::WorkPool& pool);

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_EXTRACT_H_
