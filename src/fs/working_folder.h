// The process's working folder, where the package's manifest.dat stands,
// and the copy of that manifest into the staging folder.
//
// Failures are thrown: FileSystemError, or std::system_error from a path
// conversion.
#ifndef OMBREL_FS_WORKING_FOLDER_H_
#define OMBREL_FS_WORKING_FOLDER_H_

#include <string>

namespace ombrel {

/// The process's working directory as wide text; throws FileSystemError
/// ("current_path()") when it cannot be read or its name cannot be held as
/// wide text.
std::u16string CurrentDirectory();

/// {working directory}\manifest.dat as narrow path text.
std::string ManifestPath();

/// Copies `from` to `to` (narrow paths); an existing target is never
/// overwritten, and the copy is left writable (read-only, hidden and system
/// attributes cleared), so that an entry of the same name can replace it and
/// the next clean-out can remove it. Throws FileSystemError ("copy_file")
/// naming both paths.
void CopyManifest(const std::string& from, const std::string& to);

}  // namespace ombrel

#endif  // OMBREL_FS_WORKING_FOLDER_H_
