#include "extract/ordered_commit.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "archive/entry_reader.h"
#include "extract/extract_entry.h"
#include "extract/extract_error.h"
#include "extract/folder_tree.h"
#include "extract/parted_entry.h"
#include "log/run_log.h"
#include "platform/interrupt.h"

namespace ombrel {
namespace {

// What one thread needs to run steps: a reader of the archive and the
// folders it opened last.
struct Worker {
  Worker(const ZipArchive& archive, const FolderTree& tree, const platform::Folder& staging)
      : reader(archive.File(), archive.FileSize()), folders(tree, staging) {}
  EntryReader reader;
  FolderOpener folders;
};

// A step as the workers leave it for the committing thread.
struct StepState {
  std::atomic<bool> done{false};
  StepResult result;
  std::unique_ptr<PartedEntry> parted;  // while its parts are at work
};

class Committer {
 public:
  Committer(const ZipArchive& archive, const Plan& plan, const StagingFolder& staging,
            const ManifestCopy& manifest, base::WorkPool& pool)
      : archive_(archive),
        plan_(plan),
        staging_(staging),
        manifest_(manifest),
        states_(new StepState[plan.steps.size()]),
        main_(archive, plan.tree, staging.folder),
        workers_(pool.threads()),
        group_(pool) {}

  // Whatever ended the commit, the workers are done before what they use goes.
  ~Committer() { StopWorkers(); }

  std::vector<WrittenFile> Run() {
    parallel_ = group_.threads() > 0 && !plan_.batches.empty();
    if (parallel_) PostBatches();
    std::vector<WrittenFile> written;
    for (uint32_t index = 0; index < plan_.steps.size(); ++index) {
      EndIfInterrupted(index);
      const Step& step = plan_.steps[index];
      const ZipEntry& entry = archive_.Entries()[step.entry];
      WriteLine(step, entry);
      if (step.kind == StepKind::kSkip) continue;
      if (step.kind == StepKind::kFail) EndAt(index, plan_.failures.at(index));
      StepResult result;
      if (parallel_) {
        WaitFor(index);
        result = std::move(states_[index].result);
        if (!result.ok()) {
          // Met again alone, with what the workers did from here on undone.
          GoOnAlone(index);
          result = RunHere(index);
        }
      } else {
        result = RunHere(index);
      }
      if (!result.ok()) {
        if (result.exists) result.failure = WhatStandsThere(step, written);
        RemoveMade(step, result);
        EndIfInterrupted(index);
        EndAt(index, result.failure);
      }
      if (step.kind == StepKind::kWrite) {
        written.push_back(WrittenFile{step.entry, step.folder, result.identity, entry.data.size});
      }
    }
    return written;
  }

 private:
  void WriteLine(const Step& step, const ZipEntry& entry) const {
    if (entry.is_folder) return;  // a folder entry's lines were written with the folders
    if (step.kind == StepKind::kSkip) {
      RunLog << JudgeEntryName(entry.name, entry.utf8_flag).text << std::endl;
      return;
    }
    const std::string output_name = OutputName(entry.name);
    RunLog << "Extracting " << output_name << " to " << staging_.path << '\\' << output_name
           << std::endl;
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
    throw ExtractError(OutputName(archive_.Entries()[plan_.steps[index].entry].name), reason);
  }

  // ---- The committing thread -------------------------------------------------

  void WaitFor(uint32_t index) {
    StepState& state = states_[index];
    if (state.done.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&state] { return state.done.load(std::memory_order_acquire); });
  }

  void StopWorkers() {
    stop_.store(true);
    try {
      group_.Wait();
    } catch (...) {
      // A worker's exception ended its step, which the commit meets again.
    }
  }

  // Stops the workers and removes every file they made for the steps from
  // `index` on; the steps from there are run on this thread.
  void GoOnAlone(uint32_t index) {
    StopWorkers();
    stop_.store(false);  // nothing is at work any more but this thread
    parallel_ = false;
    // What the workers held (folders, buffers) is what a run alone would not.
    for (std::unique_ptr<Worker>& worker : workers_) worker.reset();
    for (uint32_t later = index; later < plan_.steps.size(); ++later) {
      RemoveMade(plan_.steps[later], states_[later].result);
    }
  }

  // Why an entry's file could not be made where something stood: the names
  // Windows compares were told apart, yet another name of the package (an
  // 8.3 short name) or the run's manifest.dat reaches the same file.
  std::string WhatStandsThere(const Step& step, const std::vector<WrittenFile>& written) {
    uint32_t error = platform::kErrorSuccess;
    const platform::Folder* folder = main_.folders.Open(step.folder, error);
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

  // Removes the file made for `step`, if any, by the identity it was made with.
  void RemoveMade(const Step& step, StepResult& result) {
    if (!result.created) return;
    result.created = false;
    uint32_t error = platform::kErrorSuccess;
    if (const platform::Folder* folder = main_.folders.Open(step.folder, error)) {
      folder->RemoveFile(FileNameOf(archive_.Entries()[step.entry]), result.identity);
    }
  }

  StepResult RunHere(uint32_t index) {
    const Step& step = plan_.steps[index];
    const EntryData& data = archive_.Entries()[step.entry].data;
    switch (step.kind) {
      case StepKind::kCheckFolder:
        return CheckFolderEntry(data, main_.reader);
      case StepKind::kSameAsManifest:
        return CheckSameAsManifest(data, manifest_.bytes, main_.reader);
      default:
        break;
    }
    uint32_t error = platform::kErrorSuccess;
    const platform::Folder* folder = main_.folders.Open(step.folder, error);
    if (folder == nullptr) {
      StepResult result;
      result.failure = SystemReason("cannot create the file", error);
      return result;
    }
    return ExtractEntry(data, *folder, FileNameOf(archive_.Entries()[step.entry]), main_.reader,
                        stop_);
  }

  // ---- The workers -------------------------------------------------------------

  // A batch that cannot be handed over (no memory) runs here, before the
  // commit, with this thread's own reader and folders.
  void PostBatches() {
    for (const Batch& batch : plan_.batches) {
      const Batch* posted = &batch;
      try {
        group_.Post([this, posted](unsigned worker) { RunBatch(*posted, nullptr, worker); });
      } catch (const std::bad_alloc&) {
        RunBatch(batch, &main_, 0);
      }
    }
  }

  Worker& WorkerFor(unsigned worker) {
    std::unique_ptr<Worker>& slot = workers_[worker];
    if (slot == nullptr) slot.reset(new Worker(archive_, plan_.tree, staging_.folder));
    return *slot;
  }

  void MarkDone(uint32_t index) {
    states_[index].done.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mutex_);
    done_.notify_all();
  }

  void Finish(uint32_t index, const std::string& failure) {
    states_[index].result.failure = failure;
    MarkDone(index);
  }

  // Runs a folder's steps in the archive's order, so that its files are
  // made in that order whatever the number of threads; with `on` null, on
  // the pool's thread `worker_index`.
  void RunBatch(const Batch& batch, Worker* on, unsigned worker_index) {
    size_t next = 0;
    try {
      Worker& worker = on != nullptr ? *on : WorkerFor(worker_index);
      for (; next < batch.steps.size() && !stop_.load() && !platform::InterruptRequested();
           ++next) {
        RunStep(batch.steps[next], worker);
      }
    } catch (const std::exception& error) {
      // No memory: the step fails here and is met again on the committing
      // thread, where the exception takes its course.
      if (next < batch.steps.size()) Finish(batch.steps[next++], error.what());
    }
    for (; next < batch.steps.size(); ++next) Finish(batch.steps[next], kNotExtracted);
  }

  void RunStep(uint32_t index, Worker& worker) {
    const Step& step = plan_.steps[index];
    const ZipEntry& entry = archive_.Entries()[step.entry];
    StepState& state = states_[index];
    if (step.kind == StepKind::kCheckFolder) {
      state.result = CheckFolderEntry(entry.data, worker.reader);
      MarkDone(index);
      return;
    }
    if (step.kind == StepKind::kSameAsManifest) {
      state.result = CheckSameAsManifest(entry.data, manifest_.bytes, worker.reader);
      MarkDone(index);
      return;
    }
    uint32_t error = platform::kErrorSuccess;
    const platform::Folder* folder = worker.folders.Open(step.folder, error);
    if (folder == nullptr) {
      Finish(index, SystemReason("cannot create the file", error));
      return;
    }
    const std::u16string name = FileNameOf(entry);
    switch (step.size) {
      case StepSize::kSmall:
        state.result = ExtractEntry(entry.data, *folder, name, worker.reader, stop_);
        MarkDone(index);
        return;
      case StepSize::kLarge:
        WriteLarge(index, *folder, name, worker);
        return;
      case StepSize::kParted:
        WriteParted(index, *folder, name, worker);
        return;
    }
  }

  // The file is made here, in the folder's order; its data is written by a
  // task of its own.
  void WriteLarge(uint32_t index, const platform::Folder& folder, const std::u16string& name,
                  Worker& worker) {
    const EntryData& data = archive_.Entries()[plan_.steps[index].entry].data;
    StepState& state = states_[index];
    auto file = std::make_shared<platform::File>();
    state.result = CreateEntryFile(data, folder, name, worker.reader, *file);
    if (!state.result.ok()) {
      MarkDone(index);
      return;
    }
    const auto write = [this, index, file](EntryReader& reader) {
      const EntryData& data = archive_.Entries()[plan_.steps[index].entry].data;
      try {
        WriteEntryData(data, *file, reader, stop_, states_[index].result);
      } catch (const std::exception& error) {
        states_[index].result.failure = error.what();
      }
      file->Close();
      MarkDone(index);
    };
    try {
      group_.Post([this, write](unsigned worker) { write(WorkerFor(worker).reader); });
    } catch (const std::exception&) {
      write(worker.reader);  // not handed over: written here
    }
  }

  void WriteParted(uint32_t index, const platform::Folder& folder, const std::u16string& name,
                   Worker& worker) {
    const EntryData& data = archive_.Entries()[plan_.steps[index].entry].data;
    StepState& state = states_[index];
    const DataOutcome checked = worker.reader.CheckStored(data);
    if (checked.kind != DataOutcome::Kind::kWhole) {
      Finish(index, DataFailure(checked, data.size));
      return;
    }
    platform::File file;
    state.result = CreateEntryFile(data, folder, name, worker.reader, file);
    if (!state.result.ok()) {
      MarkDone(index);
      return;
    }
    state.parted.reset(new PartedEntry(data, std::move(file)));
    PartedEntry& parted = *state.parted;
    for (size_t part = 0; part < parted.parts(); ++part) {
      try {
        group_.Post([this, index, part](unsigned worker) { CopyPart(index, part, worker); });
      } catch (const std::exception&) {
        // The parts not handed over fail the entry; the last to end ends it.
        for (; part < parted.parts(); ++part) {
          if (parted.SkipPart(part)) FinishParted(index);
        }
        return;
      }
    }
  }

  void CopyPart(uint32_t index, size_t part, unsigned worker) {
    PartedEntry& parted = *states_[index].parted;
    bool last;
    try {
      last = stop_.load() || platform::InterruptRequested()
                 ? parted.SkipPart(part)
                 : parted.CopyPart(part, WorkerFor(worker).reader, stop_);
    } catch (const std::exception&) {
      last = parted.SkipPart(part);
    }
    if (last) FinishParted(index);
  }

  void FinishParted(uint32_t index) {
    StepState& state = states_[index];
    state.parted->Finish(state.result);
    MarkDone(index);
  }

  const ZipArchive& archive_;
  const Plan& plan_;
  const StagingFolder& staging_;
  const ManifestCopy& manifest_;
  std::unique_ptr<StepState[]> states_;
  Worker main_;                                   // the committing thread's
  std::vector<std::unique_ptr<Worker>> workers_;  // one per pool thread, made on first use
  base::TaskGroup group_;
  StopFlag stop_{false};
  bool parallel_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
};

}  // namespace

std::vector<WrittenFile> CommitInOrder(const ZipArchive& archive, const Plan& plan,
                                       const StagingFolder& staging, const ManifestCopy& manifest,
                                       base::WorkPool& pool) {
  return Committer(archive, plan, staging, manifest, pool).Run();
}

}  // namespace ombrel
