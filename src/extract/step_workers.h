// The threads that run a plan's steps: the committing thread, which runs a
// step whole where the commit needs it (StepRunner), and the pool's threads,
// which run the plan's batches ahead of the commit (StepWorkers).
//
// A worker writes nothing but its steps' files and leaves each step's
// outcome for the committing thread, which alone writes lines, removes files
// and decides what a failure leaves (ordered_commit.h).
#ifndef OMBREL_EXTRACT_STEP_WORKERS_H_
#define OMBREL_EXTRACT_STEP_WORKERS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "archive/zip_archive.h"
#include "base/work_pool.h"
#include "extract/extract_entry.h"
#include "extract/extract_plan.h"
#include "extract/folder_tree.h"
#include "extract/parted_entry.h"
#include "fs/working_folder.h"
#include "platform/win32.h"

namespace ombrel {

/// What one thread needs to run steps: a reader of the archive of its own
/// and the folders it opened last.
class StepRunner {
 public:
  StepRunner(const ZipArchive& archive, const FolderTree& tree, const platform::Folder& staging);

  /// Runs `step` whole on this thread: a folder entry's or a manifest.dat
  /// twin's check, or the entry's file made and written.
  StepResult Run(const Step& step, const ManifestCopy& manifest, const StopFlag& stop);

  EntryReader& reader() { return reader_; }
  FolderOpener& folders() { return folders_; }

 private:
  const ZipArchive& archive_;
  EntryReader reader_;
  FolderOpener folders_;
};

/// The pool's threads at the plan's batches.
class StepWorkers {
 public:
  StepWorkers(const ZipArchive& archive, const Plan& plan, const platform::Folder& staging,
              const ManifestCopy& manifest, base::WorkPool& pool);
  /// Whatever ended the commit, the workers are done before what they use goes.
  ~StepWorkers() { Stop(); }
  StepWorkers(const StepWorkers&) = delete;
  StepWorkers& operator=(const StepWorkers&) = delete;

  /// The pool has threads to run batches on.
  bool HaveThreads() const { return group_.threads() > 0; }
  /// Hands every batch to the pool; one that cannot be handed over (no
  /// memory) runs at once, on `here`.
  void Start(StepRunner& here);
  /// Waits until step `index` is done, and gives its outcome.
  StepResult& WaitFor(uint32_t index);
  /// The outcome step `index` has reached; after Stop, its last.
  StepResult& ResultOf(uint32_t index) { return states_[index].result; }
  /// Stops the workers and waits for them; what they held (readers, open
  /// folders, buffers) goes with them, the outcomes stay.
  void Stop();

 private:
  // A step as the workers leave it.
  struct StepState {
    std::atomic<bool> done{false};
    StepResult result;
    std::unique_ptr<PartedEntry> parted;  // while its parts are at work
  };

  StepRunner& RunnerFor(unsigned worker);
  void MarkDone(uint32_t index);
  void Finish(uint32_t index, const std::string& failure);
  void RunBatch(const Batch& batch, StepRunner* on, unsigned worker);
  void RunStep(uint32_t index, StepRunner& runner);
  void WriteLarge(uint32_t index, const platform::Folder& folder, const std::u16string& name,
                  StepRunner& runner);
  void WriteParted(uint32_t index, const platform::Folder& folder, const std::u16string& name,
                   StepRunner& runner);
  void CopyPart(uint32_t index, size_t part, unsigned worker);
  void FinishParted(uint32_t index);

  const ZipArchive& archive_;
  const Plan& plan_;
  const platform::Folder& staging_;
  const ManifestCopy& manifest_;
  std::unique_ptr<StepState[]> states_;
  std::vector<std::unique_ptr<StepRunner>> runners_;  // one per pool thread, made on first use
  base::TaskGroup group_;
  StopFlag stop_{false};
  std::mutex mutex_;
  std::condition_variable done_;
};

}  // namespace ombrel

#endif  // OMBREL_EXTRACT_STEP_WORKERS_H_
