// The archive's folders made below the staging folder, all of them before
// any file, each after the folder it lies in.
#ifndef OMBREL_EXTRACT_STAGE_FOLDERS_H_
#define OMBREL_EXTRACT_STAGE_FOLDERS_H_

#include "archive/zip_archive.h"
#include "extract/extract_plan.h"
#include "fs/folders.h"

namespace ombrel {

/// Writes the "Iterating over folder: " line of every folder of the
/// archive's set, and the "Skipping unsafe entry: " line of those passed over.
void LogFolders(const ZipArchive& archive);

/// Makes the plan's folders, new, in the staging folder. Throws ExtractError
/// for a folder whose name cannot be decoded or stored (before any folder is
/// made) and for a folder that cannot be made (after its "Create Folder "
/// line).
void StageFolders(const Plan& plan, const StagingFolder& staging);

}  // namespace ombrel

#endif  // OMBREL_EXTRACT_STAGE_FOLDERS_H_
