// Folder creation with clean-out, by handle: the staging folder of a run is
// made fresh, empty and real below a folder the run holds, whatever another
// user left or planted there.
//
// Failure rule: nothing here writes to the run log. A folder that cannot be
// made ready comes back as a Failure (fs/errors.h), whose Describe() is the
// line the caller logs; what could not be removed where it does no harm comes back as
// leftovers, lines for the caller to log before it goes on.
#ifndef OMBREL_FS_FOLDERS_H_
#define OMBREL_FS_FOLDERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/errors.h"
#include "platform/win32.h"

namespace ombrel {
namespace base {
class WorkPool;
}

/// The staging folder of a run: its path as the log shows it, that path as
/// wide text (as the folders above it were named), and the folder held.
struct StagingFolder {
  std::string path;
  std::u16string wide_path;
  platform::Folder folder;
};

/// Makes the chain `names` (each one level, the next inside the one before)
/// in `base`, whose path `base_path` names it in failures, and opens the
/// last of them into `made`. Each folder but the last is kept when a real
/// folder of a trusted owner stands there (else whatever stands there is
/// removed and the folder made), and everything in it is removed: what
/// cannot be removed, where the next folder of the chain is not, is a
/// leftover and the chain goes on. The last folder is made new, protected
/// (platform::FolderAccess::kProtected), so that it is fresh, empty and
/// written by nobody else. A file another process holds is waited for, about
/// a second in all. Nothing when the chain is ready, else the failure.
std::optional<Failure> CreateFolders(const platform::Folder& base, const std::u16string& base_path,
                                     const std::vector<std::u16string>& names,
                                     base::WorkPool* helpers, platform::Folder& made,
                                     std::vector<Failure>& leftovers);

}  // namespace ombrel

#endif  // OMBREL_FS_FOLDERS_H_
