/*
 * Runs the plan's steps on the pool's threads and leaves each outcome where the committing thread
 * can wait for it. A batch is one task that takes its steps in order; checks and small writes are
 * finished there, while a large or parted write gets its file there and its data from further
 * tasks. Whichever task ends a step fills its result first and then calls MarkDone, which releases
 * WaitFor. Steps passed over because of a stop are marked done too.
 */
#include "extract/step_workers.h"

#include <new>

#include "extract/extract_error.h"
#include "platform/interrupt.h"

namespace ombrel {

StepRunner::StepRunner(const ZipArchive& archive, const FolderTree& tree,
                       const platform::Folder& staging)
    : archive_(archive), reader_(archive.File(), archive.FileSize()), folders_(tree, staging) {}

StepResult StepRunner::Run(const Step& step, const ManifestCopy& manifest, const StopFlag& stop) {
  const ZipEntry& entry = archive_.Entries()[step.entry];
  switch (step.kind) {
    case StepKind::kCheckFolder:
      return CheckFolderEntry(entry.data, reader_);
    case StepKind::kSameAsManifest:
      return CheckSameAsManifest(entry.data, manifest.bytes, reader_);
    default:
      break;
  }
  uint32_t error = platform::kErrorSuccess;
  const platform::Folder* folder = folders_.Open(step.folder, error);
  if (folder == nullptr) {
    StepResult result;
    result.failure = SystemReason("cannot create the file", error);
    return result;
  }
  return ExtractEntry(entry.data, *folder, FileNameOf(entry), reader_, stop);
}

// Both arrays get their full length here and never grow, so threads can hold references to their
// elements while others work on theirs.
StepWorkers::StepWorkers(const ZipArchive& archive, const Plan& plan,
                         const platform::Folder& staging, const ManifestCopy& manifest,
                         base::WorkPool& pool)
    : archive_(archive),
      plan_(plan),
      staging_(staging),
      manifest_(manifest),
      states_(new StepState[plan.steps.size()]),
      runners_(pool.threads()),
      group_(pool) {}

void StepWorkers::Start(StepRunner& here) {
  for (const Batch& batch : plan_.batches) {
    const Batch* posted = &batch;
    try {
      group_.Post([this, posted](unsigned worker) { RunBatch(*posted, nullptr, worker); });
    } catch (const std::bad_alloc&) {
      RunBatch(batch, &here, 0);
    }
  }
}

// The index must belong to a batch given to Start, or the wait has no end. The acquire load pairs
// with MarkDone's release store, so the result is seen complete even when the lock is never taken.
StepResult& StepWorkers::WaitFor(uint32_t index) {
  StepState& state = states_[index];
  if (!state.done.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&state] { return state.done.load(std::memory_order_acquire); });
  }
  return state.result;
}

void StepWorkers::Stop() {
  stop_.store(true);
  try {
    group_.Wait();
  } catch (...) {
    // A worker's exception ended its step, which the commit meets again.
  }
  // Dropped only after the wait, since until then a task may be using its runner.
  for (std::unique_ptr<StepRunner>& runner : runners_) runner.reset();
}

// Needs no lock: a slot is touched by its own pool thread alone until Stop has waited for the
// tasks. Making the runner may throw, so callers keep this call inside their try block.
StepRunner& StepWorkers::RunnerFor(unsigned worker) {
  std::unique_ptr<StepRunner>& slot = runners_[worker];
  if (slot == nullptr) slot.reset(new StepRunner(archive_, plan_.tree, staging_));
  return *slot;
}

void StepWorkers::MarkDone(uint32_t index) {
  states_[index].done.store(true, std::memory_order_release);
  // A waiter that found the flag unset holds the mutex until it sleeps; taking it here keeps the
  // notify from falling into that gap and being lost.
  std::lock_guard<std::mutex> lock(mutex_);
  done_.notify_all();
}

void StepWorkers::Finish(uint32_t index, const std::string& failure) {
  states_[index].result.failure = failure;
  MarkDone(index);
}

// Runs a folder's steps in the archive's order, so that its files are made
// in that order whatever the number of threads; with `on` null, on the
// pool's thread `worker`.
void StepWorkers::RunBatch(const Batch& batch, StepRunner* on, unsigned worker) {
  // Declared outside the try because the clean-up goes on from it: if the third of five steps
  // throws, next is 2, that step gets the exception's text, and steps 3 and 4 of the batch get
  // kNotExtracted.
  size_t next = 0;
  try {
    StepRunner& runner = on != nullptr ? *on : RunnerFor(worker);
    for (; next < batch.steps.size() && !stop_.load() && !platform::InterruptRequested(); ++next) {
      RunStep(batch.steps[next], runner);
    }
  } catch (const std::exception& error) {
    // No memory: the step fails here and is met again on the committing
    // thread, where the exception takes its course.
    if (next < batch.steps.size()) Finish(batch.steps[next++], error.what());
  }
  for (; next < batch.steps.size(); ++next) Finish(batch.steps[next], kNotExtracted);
}

void StepWorkers::RunStep(uint32_t index, StepRunner& runner) {
  const Step& step = plan_.steps[index];
  if (step.kind != StepKind::kWrite || step.size == StepSize::kSmall) {
    states_[index].result = runner.Run(step, manifest_, stop_);
    MarkDone(index);
    return;
  }
  uint32_t error = platform::kErrorSuccess;
  const platform::Folder* folder = runner.folders().Open(step.folder, error);
  if (folder == nullptr) {
    Finish(index, SystemReason("cannot create the file", error));
    return;
  }
  const std::u16string name = FileNameOf(archive_.Entries()[step.entry]);
  if (step.size == StepSize::kLarge) {
    WriteLarge(index, *folder, name, runner);
  } else {
    WriteParted(index, *folder, name, runner);
  }
}

// The file is made here, in the folder's order; its data is written by a
// task of its own.
void StepWorkers::WriteLarge(uint32_t index, const platform::Folder& folder,
                             const std::u16string& name, StepRunner& runner) {
  const EntryData& data = archive_.Entries()[plan_.steps[index].entry].data;
  StepState& state = states_[index];
  auto file = std::make_shared<platform::File>();
  state.result = CreateEntryFile(data, folder, name, runner.reader(), *file);
  if (!state.result.ok()) {
    MarkDone(index);
    return;
  }
  // With `on` null, on the pool's thread `worker`, whose reader may be made
  // here: no memory for it fails the step, as any failure of the write does.
  const auto write = [this, index, file, &data](StepRunner* on, unsigned worker) {
    try {
      EntryReader& reader = (on != nullptr ? *on : RunnerFor(worker)).reader();
      WriteEntryData(data, *file, reader, stop_, states_[index].result);
    } catch (const std::exception& error) {
      states_[index].result.failure = error.what();
    }
    // Closed before the step counts as done, so that the commit does not meet the file still open.
    file->Close();
    MarkDone(index);
  };
  try {
    group_.Post([write](unsigned worker) { write(nullptr, worker); });
  } catch (const std::exception&) {
    write(&runner, 0);  // not handed over: written here
  }
}

void StepWorkers::WriteParted(uint32_t index, const platform::Folder& folder,
                              const std::u16string& name, StepRunner& runner) {
  const EntryData& data = archive_.Entries()[plan_.steps[index].entry].data;
  StepState& state = states_[index];
  // Checked before the file is made, so a failure here leaves no file behind.
  const DataOutcome checked = runner.reader().CheckStored(data);
  if (checked.kind != DataOutcome::Kind::kWhole) {
    Finish(index, DataFailure(checked, data.size));
    return;
  }
  platform::File file;
  state.result = CreateEntryFile(data, folder, name, runner.reader(), file);
  if (!state.result.ok()) {
    MarkDone(index);
    return;
  }
  // Set before the first part is posted, because CopyPart finds it through the state on another
  // thread.
  state.parted.reset(new PartedEntry(data, std::move(file)));
  PartedEntry& parted = *state.parted;
  for (size_t part = 0; part < parted.parts(); ++part) {
    try {
      group_.Post([this, index, part](unsigned worker) { CopyPart(index, part, worker); });
    } catch (const std::exception&) {
      // The parts not handed over fail the entry; the last to end ends it.
      for (; part < parted.parts(); ++part) {
        // With three parts and the second not handed over, parts 1 and 2 are skipped here; if part
        // 0 is still copying, its own task gets true and finishes the entry instead.
        if (parted.SkipPart(part)) FinishParted(index);
      }
      return;
    }
  }
}

void StepWorkers::CopyPart(uint32_t index, size_t part, unsigned worker) {
  PartedEntry& parted = *states_[index].parted;
  bool last;
  try {
    // A skipped part still counts as ended, so the entry is finished and its waiter released even
    // when the run stops.
    last = stop_.load() || platform::InterruptRequested()
               ? parted.SkipPart(part)
               : parted.CopyPart(part, RunnerFor(worker).reader(), stop_);
  } catch (const std::exception&) {
    last = parted.SkipPart(part);
  }
  if (last) FinishParted(index);
}

void StepWorkers::FinishParted(uint32_t index) {
  StepState& state = states_[index];
  state.parted->Finish(state.result);
  MarkDone(index);
}

}  // namespace ombrel
