// The process's working folder, where the package's manifest.dat stands,
// and the copy of that manifest into the staging folder.
//
// Failures are thrown: FileSystemError, or std::system_error from a path
// conversion.
#ifndef OMBREL_FS_WORKING_FOLDER_H_
#define OMBREL_FS_WORKING_FOLDER_H_

#include <string>

#include "platform/win32.h"

namespace ombrel {

/// The process's working directory as wide text; throws FileSystemError
/// ("current_path()") when it cannot be read or its name cannot be held as
/// wide text.
std::u16string CurrentDirectory();

/// {working directory}\manifest.dat as narrow path text.
std::string ManifestPath();

/// The run's copy of manifest.dat: the file as it was made, and its bytes.
struct ManifestCopy {
  platform::FileIdentity identity;
  std::string bytes;
};

/// Copies the file `from` (a narrow path) into `folder` as `name`, a file
/// made new there (an existing one, or a link, is never written through).
/// `folder_path` names the folder in failures. The copy keeps the source's
/// permissions as a copy does and is left writable (read-only, hidden and
/// system attributes not copied), so that the next clean-out can remove it.
/// Throws FileSystemError ("copy_file") naming both paths; a partial copy is
/// removed.
ManifestCopy CopyManifest(const std::string& from, const platform::Folder& folder,
                          const std::string& folder_path, const std::u16string& name);

}  // namespace ombrel

#endif  // OMBREL_FS_WORKING_FOLDER_H_
