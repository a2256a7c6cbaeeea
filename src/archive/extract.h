// Extraction of an open package into the staging folder.
#ifndef OMBREL_ARCHIVE_EXTRACT_H_
#define OMBREL_ARCHIVE_EXTRACT_H_

#include <string>

#include "archive/zip_archive.h"

namespace ombrel {

/// Creates the archive's folders under `staging_folder` and writes every file
/// entry there. Throws an exception derived from std::exception at the first
/// entry that cannot be extracted whole. `staging_folder_wide` is the wide
/// form of the staging folder exactly as the folders above it were created.
void ExtractArchive(ZipArchive& archive, const std::string& zip_file,
                    const std::string& staging_folder, const std::u16string& staging_folder_wide);

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_EXTRACT_H_
