// The process's working folder, where the package's manifest.dat stands,
// and the copy of that manifest into the staging folder.
//
// Failures end the run: RunError (fs/errors.h), a file-system step's or a
// path that cannot be converted.
#ifndef OMBREL_FS_WORKING_FOLDER_H_
#define OMBREL_FS_WORKING_FOLDER_H_

#include <string>

#include "platform/win32.h"

namespace ombrel {

/// The process's working directory as wide text; throws RunError
/// ("current_path()") when it cannot be read or its name cannot be held as
/// wide text.
std::u16string CurrentDirectory();

/// {working directory}\manifest.dat as narrow path text.
std::string ManifestPath();

/// The run's copy of manifest.dat: the file as it was made, and its bytes.
struct ManifestCopy {
  platform::FileIdentity identity;
  uint64_t generation = 0;  // platform::File::Generation
  std::string bytes;
};

/// Copies `bytes`, read from `source`, the file `from` (a narrow path) held
/// open, into `folder` as `name`, a file made new there (an existing one, or
/// a link, is never written through).
/// `folder_path` names the folder in failures. The copy keeps the source's
/// permissions as a copy does and is left writable (read-only, hidden and
/// system attributes not copied), so that the next clean-out can remove it.
/// Throws RunError ("copy_file") naming both paths; a partial copy is
/// removed.
ManifestCopy CopyManifest(const std::string& from, const platform::File& source,
                          const std::string& bytes, const platform::Folder& folder,
                          const std::string& folder_path, const std::u16string& name);

}  // namespace ombrel

#endif  // OMBREL_FS_WORKING_FOLDER_H_
