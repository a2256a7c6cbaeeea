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
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

/// The clean-out of the folder above the staging folder that CreateFolders
/// may leave for later: everything in it but the staging folder (earlier
/// builds, whatever else stood there). Removing thousands of files is much
/// of a run's cost, and it touches nothing the package is written into, so
/// a run may do it on threads of its own while the package is written.
/// What it leaves, and so the leftovers, is the same wherever it runs.
class PendingCleanOut {
 public:
  PendingCleanOut() = default;
  /// Waits for the clean-out when it was started.
  ~PendingCleanOut();
  PendingCleanOut(const PendingCleanOut&) = delete;
  PendingCleanOut& operator=(const PendingCleanOut&) = delete;

  /// Something is left to remove: Run or Start has not been called yet.
  bool IsPending() const { return folder_.IsOpen() && !begun_; }
  /// Removes it here, now, with `helpers` as RemoveContents takes them.
  void Run(base::WorkPool* helpers);
  /// Removes it on a thread of its own with `threads` helpers; here, as
  /// Run(nullptr), when no thread or no memory for one can be had.
  void Start(unsigned threads);
  /// Waits for it when it was started; what it could not remove stays for
  /// Finish.
  void Wait();
  /// Waits for it (running it here when it was not begun), and returns what
  /// could not be removed; an exception that ended it is thrown here.
  std::vector<Failure> Finish();

 private:
  friend std::optional<Failure> CreateFolders(const platform::Folder&, const std::u16string&,
                                              const std::vector<std::u16string>&, base::WorkPool*,
                                              platform::Folder&, std::vector<Failure>&,
                                              PendingCleanOut*);
  void Remove(base::WorkPool* helpers) noexcept;

  platform::Folder folder_;
  std::u16string path_;
  std::u16string keep_;
  bool begun_ = false;
  std::unique_ptr<base::WorkPool> helpers_;
  std::thread walker_;
  std::vector<Failure> leftovers_;
  std::exception_ptr failure_;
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
///
/// With `later`, the folder above the last is not emptied here: what stands
/// at the last folder's name is removed (its failure is the chain's), and
/// the rest of that folder's contents is handed to `later`, also when the
/// chain fails after it.
std::optional<Failure> CreateFolders(const platform::Folder& base, const std::u16string& base_path,
                                     const std::vector<std::u16string>& names,
                                     base::WorkPool* helpers, platform::Folder& made,
                                     std::vector<Failure>& leftovers,
                                     PendingCleanOut* later = nullptr);

}  // namespace ombrel

#endif  // OMBREL_FS_FOLDERS_H_
