#include "fs/folders.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "base/work_pool.h"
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

Failure CleanOutFailure(const platform::RemoveFailure& failure) {
  return Failure{failure.error, failure.path, kRemoveAction};
}

// Removes `name` in `parent` whole.
std::optional<Failure> RemoveWhole(const platform::Folder& parent,
                                   const std::u16string& parent_path, const std::u16string& name,
                                   base::WorkPool* helpers, Clock::time_point deadline) {
  std::optional<platform::RemoveFailure> failure;
  do {
    failure = platform::RemoveTree(parent, parent_path, name, helpers);
  } while (failure && MayRetry(failure->error, deadline));
  platform::ThrowIfInterrupted();  // the run ends before the folder is made
  if (failure) return CleanOutFailure(*failure);
  return std::nullopt;
}

// Removes what `folder` holds but `keep`, as far as it goes, trying again
// while every failure is one that passes.
std::vector<platform::RemoveFailure> RemoveAllBut(const platform::Folder& folder,
                                                  const std::u16string& path,
                                                  const std::u16string& keep,
                                                  base::WorkPool* helpers,
                                                  Clock::time_point deadline) {
  std::vector<platform::RemoveFailure> failures;
  for (;;) {
    failures = platform::RemoveContents(folder, path, helpers, keep);
    bool transient = !failures.empty();
    for (const platform::RemoveFailure& failure : failures) {
      transient = transient && platform::IsTransientError(failure.error);
    }
    if (!transient || !MayRetry(failures.front().error, deadline)) break;
  }
  return failures;
}

// Removes what `folder` holds, as far as it goes; what stays under `next`
// is the failure, what stays elsewhere goes to `leftovers`.
std::optional<Failure> EmptyFolder(const platform::Folder& folder, const std::u16string& path,
                                   const std::u16string& next, base::WorkPool* helpers,
                                   Clock::time_point deadline, std::vector<Failure>& leftovers) {
  const std::vector<platform::RemoveFailure> failures =
      RemoveAllBut(folder, path, std::u16string(), helpers, deadline);
  platform::ThrowIfInterrupted();
  std::optional<Failure> blocking;
  for (const platform::RemoveFailure& failure : failures) {
    if (failure.top == next) {
      blocking = CleanOutFailure(failure);
    } else {
      leftovers.push_back(CleanOutFailure(failure));
    }
  }
  return blocking;
}

// A folder of the chain that may be kept: real, and of an owner the run
// trusts; kept closed to others, as a folder the run makes is, so that
// nobody moves a staged build aside once the run is done (one made under a
// umask of 0 was open to all).
bool OpenKept(const platform::Folder& parent, const std::u16string& name,
              platform::Folder& folder) {
  return folder.OpenIn(parent, name) && folder.HasTrustedOwner() && folder.CloseToOthers();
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

PendingCleanOut::~PendingCleanOut() {
  if (walker_.joinable()) walker_.join();
}

void PendingCleanOut::Run(base::WorkPool* helpers) {
  if (!IsPending()) return;
  begun_ = true;
  Remove(helpers);
}

void PendingCleanOut::Start(unsigned threads) {
  if (!IsPending()) return;
  begun_ = true;
  try {
    helpers_ = std::make_unique<base::WorkPool>(threads);
    walker_ = std::thread([this] { Remove(helpers_->threads() > 0 ? helpers_.get() : nullptr); });
  } catch (const std::exception&) {
    // No thread (std::system_error) or no memory for one: removed here, as
    // a one-thread run removes it.
    helpers_.reset();
    Remove(nullptr);
  }
}

void PendingCleanOut::Wait() {
  if (walker_.joinable()) walker_.join();
}

std::vector<Failure> PendingCleanOut::Finish() {
  if (IsPending()) Run(nullptr);
  Wait();
  helpers_.reset();
  folder_.Close();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return std::move(leftovers_);
}

void PendingCleanOut::Remove(base::WorkPool* helpers) noexcept {
  try {
    for (const platform::RemoveFailure& failure :
         RemoveAllBut(folder_, path_, keep_, helpers, Clock::now() + kPatience)) {
      leftovers_.push_back(CleanOutFailure(failure));
    }
  } catch (...) {
    failure_ = std::current_exception();
  }
}

std::optional<Failure> CreateFolders(const platform::Folder& base, const std::u16string& base_path,
                                     const std::vector<std::u16string>& names,
                                     base::WorkPool* helpers, platform::Folder& made,
                                     std::vector<Failure>& leftovers, PendingCleanOut* later) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  std::vector<platform::Folder> chain(names.size());
  // The folder whose contents are left to `later`, once it is ready; handed
  // over on every return from then on, the chain's failure included.
  const size_t above_last = later != nullptr && names.size() >= 2 ? names.size() - 2 : names.size();
  std::u16string above_last_path;
  const auto hand_over = [&](std::optional<Failure> outcome) {
    if (above_last < names.size() && chain[above_last].IsOpen()) {
      later->folder_ = std::move(chain[above_last]);
      later->path_ = above_last_path;
      later->keep_ = names.back();
      later->begun_ = false;
    }
    return outcome;
  };
  const platform::Folder* parent = &base;
  std::u16string parent_path = base_path;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::u16string& name = names[i];
    const bool last = i + 1 == names.size();
    platform::Folder& folder = chain[i];
    if (last || !OpenKept(*parent, name, folder)) {
      folder.Close();
      if (std::optional<Failure> failure =
              RemoveWhole(*parent, parent_path, name, helpers, deadline)) {
        return hand_over(failure);
      }
      uint32_t code = platform::kErrorSuccess;
      const platform::FolderAccess access =
          last ? platform::FolderAccess::kProtected : platform::FolderAccess::kInherited;
      if (!MakeNew(*parent, name, access, deadline, folder, code)) {
        return hand_over(Failure{code, parent_path, kCreateFolderAction});
      }
    }
    const std::u16string path = parent_path + u'\\' + name;
    if (i == above_last) {
      above_last_path = path;  // emptied later, but for the last folder
    } else if (!last) {
      if (std::optional<Failure> failure =
              EmptyFolder(folder, path, names[i + 1], helpers, deadline, leftovers)) {
        return failure;
      }
    }
    parent = &folder;
    parent_path = path;
  }
  if (!chain.empty()) made = std::move(chain.back());
  return hand_over(std::nullopt);
}

}  // namespace ombrel
