// Folder creation with clean-out: each folder is removed with everything in it
// before it is created, so that it starts out empty.
#ifndef OMBREL_FS_FOLDERS_H_
#define OMBREL_FS_FOLDERS_H_

#include <string>
#include <vector>

namespace ombrel {

/// Creates `names` under `base` (each one level), nested (each inside the one
/// before) or side by side. True when every folder exists afterwards; false at
/// the first one that could not be created, after one line in the run log.
bool CreateFolders(const std::u16string& base, const std::vector<std::u16string>& names,
                   bool nested);

/// Removes whatever stands at `utf8_path` with everything below it. True when
/// nothing was there or something was removed; false otherwise. Logs nothing.
bool DeleteFolder(const std::string& utf8_path);

}  // namespace ombrel

#endif  // OMBREL_FS_FOLDERS_H_
