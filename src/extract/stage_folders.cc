#include "extract/stage_folders.h"

#include "archive/entry_name.h"
#include "extract/extract_error.h"
#include "extract/folder_tree.h"
#include "log/run_log.h"
#include "platform/interrupt.h"

namespace ombrel {

void LogFolders(const ZipArchive& archive) {
  const std::vector<NameVerdict> verdicts = JudgeFolders(archive);
  size_t i = 0;
  for (const std::string& folder : archive.GetFolders()) {
    RunLog << "Iterating over folder: " << folder << std::endl;
    if (verdicts[i].action == NameAction::kSkip) RunLog << verdicts[i].text << std::endl;
    ++i;
  }
}

void StageFolders(const Plan& plan, const StagingFolder& staging) {
  if (plan.bad_folder != SIZE_MAX) throw ExtractError(plan.bad_folder_name, plan.bad_folder_reason);
  // The folders made here are the run's own, inside a folder nobody else may
  // write: each is made new, and what it inherits keeps it so.
  FolderOpener folders(plan.tree, staging.folder);
  for (uint32_t node : plan.folders) {
    platform::ThrowIfInterrupted();
    uint32_t code = platform::kErrorSuccess;
    if (!folders.Create(node, platform::FolderAccess::kInherited, code)) {
      RunLog << FolderFailure{FolderFailure::Step::kCreate, staging.wide_path, code}.Describe()
             << std::endl;
      throw ExtractError(staging.path, "cannot create the archive's folders");
    }
  }
}

}  // namespace ombrel
