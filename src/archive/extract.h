// Extraction of an open package into the staging folder: its folders first,
// then every file entry, each read whole and written with one write.
//
// Failure rule: every file is extracted whole or the step ends with an
// ExtractError; names that could reach outside the staging folder are passed
// over with a log line. Nothing written before a failure is rolled back.
#ifndef OMBREL_ARCHIVE_EXTRACT_H_
#define OMBREL_ARCHIVE_EXTRACT_H_

#include <stdexcept>
#include <string>

#include "archive/zip_archive.h"

namespace ombrel {

/// The failure of an extraction: "Failed to extract " + output name (or
/// folder) + ": " + reason.
class ExtractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Creates the archive's folders under the staging folder and writes every
/// file entry there. `staging_folder` is the narrow form used in log lines;
/// `staging_folder_wide` is the wide form exactly as the folders above it were
/// created, and every path below it is built on it. `zip_file` is only logged.
/// Throws ExtractError at the first entry that cannot be extracted whole.
void ExtractArchive(ZipArchive& archive, const std::string& zip_file,
                    const std::string& staging_folder, const std::u16string& staging_folder_wide);

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_EXTRACT_H_
