#include "fs/folders.h"

#include <chrono>
#include <thread>

#include "platform/interrupt.h"
#include "text/text.h"

namespace ombrel {
namespace {

using Clock = std::chrono::steady_clock;

// How long a file held by another process (an antivirus scanner, an
// indexer) is waited for, and how often it is tried again meanwhile.
constexpr std::chrono::milliseconds kPatience{1000};
constexpr std::chrono::milliseconds kRetryPause{50};

bool MayRetry(uint32_t code, Clock::time_point deadline) {
  if (!platform::IsTransientError(code) || Clock::now() >= deadline) return false;
  std::this_thread::sleep_for(kRetryPause);
  return true;
}

FolderFailure CleanOutFailure(const platform::RemoveFailure& failure) {
  return FolderFailure{FolderFailure::Step::kCleanOut, failure.path, failure.error};
}

// Removes `name` in `parent` whole.
std::optional<FolderFailure> RemoveWhole(const platform::Folder& parent,
                                         const std::u16string& parent_path,
                                         const std::u16string& name, base::WorkPool* helpers,
                                         Clock::time_point deadline) {
  std::optional<platform::RemoveFailure> failure;
  do {
    failure = platform::RemoveTree(parent, parent_path, name, helpers);
  } while (failure && MayRetry(failure->error, deadline));
  platform::ThrowIfInterrupted();  // the run ends before the folder is made
  if (failure) return CleanOutFailure(*failure);
  return std::nullopt;
}

// Removes what `folder` holds, as far as it goes; what stays under `next`
// is the failure, what stays elsewhere goes to `leftovers`.
std::optional<FolderFailure> EmptyFolder(const platform::Folder& folder, const std::u16string& path,
                                         const std::u16string& next, base::WorkPool* helpers,
                                         Clock::time_point deadline,
                                         std::vector<FolderFailure>& leftovers) {
  std::vector<platform::RemoveFailure> failures;
  for (;;) {
    failures = platform::RemoveContents(folder, path, helpers);
    bool transient = !failures.empty();
    for (const platform::RemoveFailure& failure : failures) {
      transient = transient && platform::IsTransientError(failure.error);
    }
    if (!transient || !MayRetry(failures.front().error, deadline)) break;
  }
  platform::ThrowIfInterrupted();
  std::optional<FolderFailure> blocking;
  for (const platform::RemoveFailure& failure : failures) {
    if (failure.top == next) {
      blocking = CleanOutFailure(failure);
    } else {
      leftovers.push_back(CleanOutFailure(failure));
    }
  }
  return blocking;
}

// A folder of the chain that may be kept: real, and of an owner the run trusts.
bool OpenKept(const platform::Folder& parent, const std::u16string& name,
              platform::Folder& folder) {
  return folder.OpenIn(parent, name) && folder.HasTrustedOwner();
}

// A folder made new; another process may make one in between, which fails.
bool MakeNew(const platform::Folder& parent, const std::u16string& name,
             platform::FolderAccess access, Clock::time_point deadline, platform::Folder& folder,
             uint32_t& code) {
  // A folder whose removal is still pending refuses a new one for a moment.
  while (!folder.CreateIn(parent, name, access)) {
    code = platform::LastError();
    if (!MayRetry(code, deadline)) return false;
  }
  return true;
}

}  // namespace

std::string FolderFailure::Describe() const {
  const char* action = step == Step::kCleanOut ? "Remove " : "Create Folder ";
  return action + WideToUtf8(path) + ": Fail. Error Code: " + std::to_string(code);
}

std::optional<FolderFailure> CreateFolders(const platform::Folder& base,
                                           const std::u16string& base_path,
                                           const std::vector<std::u16string>& names,
                                           base::WorkPool* helpers, platform::Folder& made,
                                           std::vector<FolderFailure>& leftovers) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  std::vector<platform::Folder> chain(names.size());
  const platform::Folder* parent = &base;
  std::u16string parent_path = base_path;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::u16string& name = names[i];
    const bool last = i + 1 == names.size();
    platform::Folder& folder = chain[i];
    if (last || !OpenKept(*parent, name, folder)) {
      folder.Close();
      if (std::optional<FolderFailure> failure =
              RemoveWhole(*parent, parent_path, name, helpers, deadline)) {
        return failure;
      }
      uint32_t code = platform::kErrorSuccess;
      const platform::FolderAccess access =
          last ? platform::FolderAccess::kProtected : platform::FolderAccess::kInherited;
      if (!MakeNew(*parent, name, access, deadline, folder, code)) {
        return FolderFailure{FolderFailure::Step::kCreate, parent_path, code};
      }
    }
    const std::u16string path = parent_path + u'\\' + name;
    if (!last) {
      if (std::optional<FolderFailure> failure =
              EmptyFolder(folder, path, names[i + 1], helpers, deadline, leftovers)) {
        return failure;
      }
    }
    parent = &folder;
    parent_path = path;
  }
  if (!chain.empty()) made = std::move(chain.back());
  return std::nullopt;
}

}  // namespace ombrel
