#include "fs/folders.h"

#include <chrono>
#include <thread>

#include "platform/interrupt.h"
#include "platform/win32.h"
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

std::optional<FolderFailure> MakeReady(const std::u16string& base, const std::u16string& path,
                                       platform::WorkPool* helpers) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  platform::RemoveTreeResult removal;
  do {
    removal =
        helpers != nullptr ? platform::RemoveTree(path, *helpers) : platform::RemoveTree(path);
  } while (removal.error != platform::kErrorSuccess && MayRetry(removal.error, deadline));
  platform::ThrowIfInterrupted();  // the run ends before the folder is made
  if (removal.error != platform::kErrorSuccess) {
    return FolderFailure{FolderFailure::Step::kCleanOut, removal.failed_path, removal.error};
  }
  // A folder whose removal is still pending refuses a new one for a moment.
  uint32_t code = platform::kErrorSuccess;
  while (!platform::CreateDirectoryW(path)) {
    code = platform::LastError();
    if (!MayRetry(code, deadline)) break;
    code = platform::kErrorSuccess;
  }
  if (code == platform::kErrorSuccess) return std::nullopt;
  // Another process made it in between: good enough only as a real, empty
  // folder, never as a link that would take the files elsewhere.
  if (code == platform::kErrorAlreadyExists &&
      platform::GetEntryKind(path) == platform::EntryKind::kFolder &&
      platform::IsEmptyFolder(path)) {
    return std::nullopt;
  }
  return FolderFailure{FolderFailure::Step::kCreate, base, code};
}

// Both forms of CreateFolders: `helpers` may be null.
std::optional<FolderFailure> CreateFoldersWith(const std::u16string& base,
                                               const std::vector<std::u16string>& names,
                                               FolderLayout layout, platform::WorkPool* helpers) {
  std::u16string base_path = base;
  for (const std::u16string& name : names) {
    std::u16string full_path = base_path + u'\\' + name;
    if (std::optional<FolderFailure> failure = MakeReady(base_path, full_path, helpers)) {
      return failure;
    }
    if (layout == FolderLayout::kChain) base_path = std::move(full_path);
  }
  return std::nullopt;
}

}  // namespace

std::string FolderFailure::Describe() const {
  const char* action = step == Step::kCleanOut ? "Remove " : "Create Folder ";
  return action + WideToUtf8(path) + ": Fail. Error Code: " + std::to_string(code);
}

std::optional<FolderFailure> CreateFolders(const std::u16string& base,
                                           const std::vector<std::u16string>& names,
                                           FolderLayout layout) {
  return CreateFoldersWith(base, names, layout, nullptr);
}

std::optional<FolderFailure> CreateFolders(const std::u16string& base,
                                           const std::vector<std::u16string>& names,
                                           FolderLayout layout, platform::WorkPool& helpers) {
  return CreateFoldersWith(base, names, layout, &helpers);
}

}  // namespace ombrel
