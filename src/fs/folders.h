// Folder creation with clean-out: whatever stands at a folder's path is
// removed with everything in it before the folder is created, so that every
// folder starts out real and empty.
//
// Failure rule: nothing here writes to the run log. A folder that cannot be
// made ready comes back as a FolderFailure, whose Describe() is the line the
// caller logs; the names after it are not touched.
#ifndef OMBREL_FS_FOLDERS_H_
#define OMBREL_FS_FOLDERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel {
namespace platform {
class WorkPool;
}

/// How the names of one CreateFolders call stand to each other.
enum class FolderLayout {
  kChain,       // each name inside the folder of the name before it
  kSideBySide,  // every name directly under the base path
};

/// Why a folder could not be made ready.
struct FolderFailure {
  enum class Step {
    kCleanOut,  // an entry at or below the folder's path could not be removed
    kCreate,    // the folder could not be created, or what stands there is
                // not a real, empty folder
  };
  Step step = Step::kCreate;
  /// kCleanOut: the entry that could not be removed; kCreate: the base path
  /// at that moment (the folder above the one that failed).
  std::u16string path;
  /// The Windows error code.
  uint32_t code = 0;

  /// The run log's line: "Remove {path}: Fail. Error Code: {code}" or
  /// "Create Folder {path}: Fail. Error Code: {code}".
  std::string Describe() const;
};

/// Creates `names` (each one level, joined with one '\') under `base`.
/// Before each is created, whatever stands at its path is removed; a file
/// another process holds is waited for, about a second in all for the
/// removal and the creation. Afterwards each folder is a real, empty folder
/// that this call created or emptied: a link, junction or anything else
/// still standing there fails with kErrorAlreadyExists. Nothing when every
/// folder is ready, else the first failure. An interrupt requested during a
/// clean-out is thrown (platform::Interrupted) once it has ended.
std::optional<FolderFailure> CreateFolders(const std::u16string& base,
                                           const std::vector<std::u16string>& names,
                                           FolderLayout layout);
/// The same, with the clean-out of each folder handed to `helpers`' threads
/// (platform::RemoveTree): the same folders removed and the same failure.
std::optional<FolderFailure> CreateFolders(const std::u16string& base,
                                           const std::vector<std::u16string>& names,
                                           FolderLayout layout, platform::WorkPool& helpers);

}  // namespace ombrel

#endif  // OMBREL_FS_FOLDERS_H_
