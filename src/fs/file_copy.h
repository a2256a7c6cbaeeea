// The working directory, and the manifest copy that never overwrites.
// Failures are thrown: FileSystemError, or std::system_error from a path
// conversion.
#ifndef OMBREL_FS_FILE_COPY_H_
#define OMBREL_FS_FILE_COPY_H_

#include <string>

namespace ombrel {

/// The process's working directory as wide text; throws FileSystemError
/// ("current_path()") when it cannot be read.
std::u16string CurrentDirectory();

/// {working directory}\manifest.dat as narrow text in the process code page.
std::string ManifestPath();

/// Copies `from` to `to` (narrow paths); an existing target is never
/// overwritten. Throws FileSystemError ("copy_file") naming both paths.
void CopyManifest(const std::string& from, const std::string& to);

}  // namespace ombrel

#endif  // OMBREL_FS_FILE_COPY_H_
