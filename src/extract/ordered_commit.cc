#include "extract/ordered_commit.h"

#include "extract/extract_entry.h"
#include "extract/extract_error.h"
#include "extract/folder_tree.h"
#include "extract/step_workers.h"
#include "log/run_log.h"
#include "platform/interrupt.h"

namespace ombrel {
namespace {

class Committer {
 public:
  Committer(const ZipArchive& archive, const Plan& plan, const StagingFolder& staging,
            const ManifestCopy& manifest, base::WorkPool& pool, PendingCleanOut* earlier)
      : archive_(archive),
        plan_(plan),
        staging_(staging),
        manifest_(manifest),
        earlier_(earlier),
        here_(archive, plan.tree, staging.folder),
        workers_(archive, plan, staging.folder, manifest, pool) {}

  std::vector<WrittenFile> Run() {
    parallel_ = workers_.HaveThreads() && !plan_.batches.empty();
    if (parallel_) workers_.Start(here_);
    std::vector<WrittenFile> written;
    for (uint32_t index = 0; index < plan_.steps.size(); ++index) {
      EndIfInterrupted(index);
      const Step& step = plan_.steps[index];
      WriteLine(step);
      if (step.kind == StepKind::kSkip) continue;
      if (step.kind == StepKind::kFail) EndAt(index, plan_.failures.at(index));
      StepResult result = Commit(index);
      if (!result.ok()) {
        if (result.exists) result.failure = WhatStandsThere(step, written);
        RemoveMade(step, result);
        EndIfInterrupted(index);
        EndAt(index, result.failure);
      }
      if (step.kind == StepKind::kWrite) {
        written.push_back(WrittenFile{step.entry, step.folder, result.identity,
                                      archive_.Entries()[step.entry].data.size, result.generation});
      }
    }
    return written;
  }

 private:
  void WriteLine(const Step& step) const {
    const ZipEntry& entry = archive_.Entries()[step.entry];
    if (entry.is_folder) return;  // a folder entry's lines were written with the folders
    if (step.kind == StepKind::kSkip) {
      RunLog << JudgeEntryName(entry.name, entry.utf8_flag).text << std::endl;
      return;
    }
    const std::string output_name = OutputName(entry.name);
    RunLog << "Extracting " << output_name << " to " << staging_.path << '\\' << output_name
           << std::endl;
  }

  // The outcome of step `index`: the workers' when it succeeded there, else
  // the step met again on this thread, with what the workers did from there
  // on undone, as a run on one thread meets it.
  StepResult Commit(uint32_t index) {
    if (parallel_) {
      StepResult& ahead = workers_.WaitFor(index);
      if (ahead.ok()) return std::move(ahead);
      // A file the workers made for the step and could not take back (its
      // identity unread) would be met here as another's: their reason is
      // the step's.
      if (!GoOnAlone(index)) return std::move(ahead);
    }
    return here_.Run(plan_.steps[index], manifest_, never_stopped_);
  }

  // Ends the extraction at step `index` when the run is to end, the files
  // made from there on removed: a run that stops leaves what it committed.
  void EndIfInterrupted(uint32_t index) {
    if (!platform::InterruptRequested()) return;
    if (parallel_) GoOnAlone(index);
    platform::ThrowIfInterrupted();
  }

  // Ends the extraction at step `index`: the workers stop, and the files
  // they made from there on go, so that the tree is the one-thread run's.
  [[noreturn]] void EndAt(uint32_t index, const std::string& reason) {
    if (parallel_) GoOnAlone(index);
    throw RunError::Extraction(OutputName(archive_.Entries()[plan_.steps[index].entry].name),
                               reason);
  }

  // Stops the workers and removes every file they made for the steps from
  // `index` on; the steps from there are run on this thread. False when the
  // file made for step `index` stays.
  bool GoOnAlone(uint32_t index) {
    workers_.Stop();
    parallel_ = false;
    bool removed = true;
    for (uint32_t later = index; later < plan_.steps.size(); ++later) {
      if (!RemoveMade(plan_.steps[later], workers_.ResultOf(later)) && later == index) {
        removed = false;
      }
    }
    if (earlier_ != nullptr) earlier_->Wait();
    return removed;
  }

  // Why an entry's file could not be made where something stood: the names
  // Windows compares were told apart, yet another name of the package (an
  // 8.3 short name) or the run's manifest.dat reaches the same file.
  std::string WhatStandsThere(const Step& step, const std::vector<WrittenFile>& written) {
    uint32_t error = platform::kErrorSuccess;
    const platform::Folder* folder = here_.folders().Open(step.folder, error);
    platform::EntryStatus status;
    if (folder == nullptr || !folder->Stat(FileNameOf(archive_.Entries()[step.entry]), status) ||
        status.kind == platform::EntryKind::kNone) {
      return kStrangerReason;
    }
    if (step.folder == FolderTree::kRoot && status.identity == manifest_.identity) {
      return kManifestReason;
    }
    for (const WrittenFile& file : written) {
      if (file.folder == step.folder && file.identity == status.identity) return kTwiceReason;
    }
    return kStrangerReason;
  }

  // Removes the file made for `step`, if any, by the identity it was made
  // with; false when it stays.
  bool RemoveMade(const Step& step, StepResult& result) {
    if (!result.created) return true;
    result.created = false;
    uint32_t error = platform::kErrorSuccess;
    const platform::Folder* folder = here_.folders().Open(step.folder, error);
    return folder != nullptr &&
           folder->RemoveFile(FileNameOf(archive_.Entries()[step.entry]), result.identity);
  }

  const ZipArchive& archive_;
  const Plan& plan_;
  const StagingFolder& staging_;
  const ManifestCopy& manifest_;
  PendingCleanOut* const earlier_;
  StepRunner here_;
  StepWorkers workers_;  // destroyed first: it waits for the workers
  // This thread's steps end only when the run is to end, which the reads
  // and writes check themselves.
  const StopFlag never_stopped_{false};
  bool parallel_ = false;
};

}  // namespace

std::vector<WrittenFile> CommitInOrder(const ZipArchive& archive, const Plan& plan,
                                       const StagingFolder& staging, const ManifestCopy& manifest,
                                       base::WorkPool& pool, PendingCleanOut* earlier) {
  return Committer(archive, plan, staging, manifest, pool, earlier).Run();
}

}  // namespace ombrel
