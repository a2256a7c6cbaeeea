#include "archive/extract.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/entry_name.h"
#include "archive/entry_reader.h"
#include "archive/extract_entry.h"
#include "archive/folder_tree.h"
#include "fs/folders.h"
#include "log/run_log.h"
#include "platform/win32.h"
#include "text/text.h"

namespace ombrel {

const char kGoneReason[] =
    "the file is gone after it was written (another run may have cleaned out the staging folder)";

namespace {

// CreateFolders gets the folder list in parts of at most this many UTF-16
// units, so that a name nested thousands of levels deep (whose ancestors
// alone add up to the square of its length) is never held whole in memory.
// One call per part does what one call with the whole list does: the names
// are created in the same order and the first failure ends it.
constexpr size_t kFolderBatchUnits = size_t{1} << 22;

// How many entries past the one being committed are handed to the workers:
// enough to keep every worker busy in a folder of its own while the commit
// waits for one entry, few enough that their paths and log lines take
// little memory (a few hundred bytes each).
constexpr size_t kEntriesAheadPerWorker = 512;

// Creating a file locks the folder it is made in, so workers that create
// small files in one folder wait for each other: the small entries of one
// folder go to one worker at a time, in order. Larger ones, whose data
// costs more than their creation, go to any worker.
constexpr uint64_t kSmallEntry = 256 * 1024;

[[noreturn]] void Fail(const std::string& what, const std::string& reason) {
  throw ExtractError("Failed to extract " + what + ": " + reason);
}

bool IsDotFolder(const std::string& name) { return name == "." || name == ".."; }

// ---- Staging the folders -------------------------------------------------------

// Creates the archive's folders, each preceded by the folders above it, and
// never the same folder twice, so that no clean-out removes a folder that
// was made before it.
void StageFolders(const ZipArchive& archive, const std::string& staging_folder,
                  const std::u16string& staging_folder_wide, FolderTree& tree,
                  platform::WorkPool& pool) {
  const std::set<std::string> folders = archive.GetFolders();
  // A folder's name is decoded as the first entry that lies in it is.
  std::unordered_map<std::string_view, NameEncoding> encodings;
  for (const ZipEntry& entry : archive.Entries()) {
    if (!entry.parent.empty() && encodings.find(entry.parent) == encodings.end()) {
      encodings.emplace(entry.parent, EncodingOf(entry.name, entry.utf8_flag));
    }
  }
  const auto judge = [&encodings](const std::string& folder) {
    const auto found = encodings.find(folder);
    return JudgeName(folder, found != encodings.end() ? found->second : NameEncoding::kUtf8);
  };
  for (const std::string& folder : folders) {
    RunLog << "Iterating over folder: " << folder << std::endl;
    if (IsDotFolder(folder)) continue;
    const NameVerdict verdict = judge(folder);
    if (verdict.action == NameAction::kSkip) RunLog << verdict.text << std::endl;
  }

  std::vector<std::u16string> batch;
  size_t batch_units = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    if (const std::optional<FolderFailure> failure =
            CreateFolders(staging_folder_wide, batch, FolderLayout::kSideBySide, pool)) {
      RunLog << failure->Describe() << std::endl;
      Fail(staging_folder, "cannot create the archive's folders");
    }
    batch.clear();
    batch_units = 0;
  };
  std::vector<uint32_t> made;
  for (const std::string& folder : folders) {
    if (IsDotFolder(folder)) continue;
    const NameVerdict verdict = judge(folder);
    if (verdict.action == NameAction::kSkip) continue;
    if (verdict.action == NameAction::kRefuse) Fail(folder, verdict.text);
    const NameEncoding encoding = verdict.encoding;
    uint32_t node;
    size_t end;
    made.clear();
    try {
      tree.Walk(folder, /*skip_last=*/false, encoding, &made, node, end);
    } catch (const std::range_error& error) {
      Fail(folder, error.what());
    }
    // Outermost first: each folder's parent is listed before it.
    for (uint32_t id : made) {
      batch.emplace_back();
      tree.WidePath(id, batch.back());
      batch_units += batch.back().size() + 1;
      if (batch_units >= kFolderBatchUnits) flush();
    }
  }
  flush();
}

// ---- Planning the file entries (the committing thread) --------------------------

// One file entry on its way: what the commit writes and checks, and the
// work handed to a worker, whose result comes back in `result`.
struct Step {
  size_t index = 0;  // in the archive's entries
  std::string line;  // the log line written when the step is committed
  std::string output_name;
  // A failure known before any work (the path cannot be made); else the job.
  std::string failure;
  bool has_job = false;
  EntryJob job;
  uint32_t folder = FolderTree::kRoot;  // the node the file is made in
  // Another entry before this one writes the same file (as Windows names
  // files): the entry is extracted only once everything before it is
  // committed, on the committing thread.
  bool in_order = false;
  bool handed_over = false;
  // A large stored entry, written in parts on several workers.
  std::unique_ptr<PartedEntry> parted;
  std::atomic<bool> done{false};
  EntryResult result;
};

// Builds the steps of the file entries in the archive's order.
class Planner {
 public:
  Planner(const ZipArchive& archive, const std::string& staging_folder,
          const std::u16string& staging_folder_wide, FolderTree& tree)
      : entries_(archive.Entries()),
        staging_folder_(staging_folder),
        staging_folder_wide_(staging_folder_wide),
        tree_(tree) {
    // The run's own copy of manifest.dat stands in the staging folder.
    written_.reserve(entries_.size() + 1);
    written_.insert(tree_.NameHash(FolderTree::kRoot, "manifest.dat", NameEncoding::kUtf8));
  }

  /// False when no file entry is left; else fills `step`.
  bool Next(Step& step) {
    while (next_ < entries_.size() && entries_[next_].is_folder) ++next_;
    if (next_ == entries_.size()) return false;
    Plan(next_++, step);
    return true;
  }

 private:
  void Plan(size_t index, Step& step) {
    const ZipEntry& entry = entries_[index];
    step.index = index;
    const NameVerdict verdict = JudgeEntryName(entry.name, entry.utf8_flag);
    if (verdict.action == NameAction::kSkip) {
      step.line = verdict.text;
      return;
    }
    step.output_name = entry.name;
    ToBackslashes(step.output_name);
    step.line =
        "Extracting " + step.output_name + " to " + staging_folder_ + '\\' + step.output_name;
    if (verdict.action == NameAction::kRefuse) {
      step.failure = verdict.text;
      return;
    }
    const NameEncoding encoding = verdict.encoding;
    uint32_t node;
    size_t end;
    if (!tree_.Walk(entry.name, /*skip_last=*/true, encoding, nullptr, node, end)) {
      step.failure = "its folder was not created";
      return;
    }
    try {
      BuildPath(entry.name, encoding, node, end, step.job.path);
    } catch (const std::range_error& error) {
      step.failure = error.what();
      return;
    }
    // The file's own name: what follows the last separator.
    const std::string_view name = entry.name;
    size_t last = name.size();
    while (last > end && !IsNameSeparator(name[last - 1])) --last;
    const bool repeated =
        !written_.insert(tree_.NameHash(node, name.substr(last), encoding)).second;
    step.has_job = true;
    step.folder = node;
    step.job.data = entry.data;
    step.job.check_first = repeated;
    step.in_order = repeated;
  }

  // The staging folder, the folder `node` and the rest of `name` from `end`.
  void BuildPath(const std::string& name, NameEncoding encoding, uint32_t node, size_t end,
                 std::u16string& path) {
    if (node != folder_node_) {
      tree_.WidePath(node, folder_wide_);
      folder_node_ = node;
    }
    path = staging_folder_wide_;
    path += u'\\';
    path += folder_wide_;
    AppendDecodedName(std::string_view(name).substr(end), encoding, path);
  }

  const std::vector<ZipEntry>& entries_;
  const std::string& staging_folder_;
  const std::u16string& staging_folder_wide_;
  FolderTree& tree_;
  size_t next_ = 0;
  // The files that entries so far write, by FolderTree::NameHash: an entry
  // whose hash is there is taken for a repeat, which costs it nothing but
  // speed when it is none.
  std::unordered_set<uint64_t> written_;
  uint32_t folder_node_ = UINT32_MAX;
  std::u16string folder_wide_;
};

// ---- Committing in the archive's order --------------------------------------------

// The files an extraction wrote, in the archive's order: each entry's index
// and its path below the staging folder, kept in one block of text.
class WrittenFiles {
 public:
  explicit WrittenFiles(size_t staging_units) : staging_units_(staging_units) {}
  void Add(size_t index, const std::u16string& path) {
    files_.push_back({index, paths_.size()});
    paths_.append(path, staging_units_ + 1, std::u16string::npos);
  }
  size_t size() const { return files_.size(); }
  size_t index(size_t i) const { return files_[i].index; }
  // `staging_folder` + '\' + the file's path below it.
  void Path(size_t i, const std::u16string& staging_folder, std::u16string& path) const {
    const size_t end = i + 1 < files_.size() ? files_[i + 1].start : paths_.size();
    path = staging_folder;
    path += u'\\';
    path.append(paths_, files_[i].start, end - files_[i].start);
  }

 private:
  struct File {
    size_t index;
    size_t start;  // in paths_
  };
  size_t staging_units_;
  std::vector<File> files_;
  std::u16string paths_;
};

// Where the committing thread waits for a worker's step.
class Completion {
 public:
  void MarkDone(Step& step) {
    step.done.store(true);
    if (waiting_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
  }
  void WaitFor(const Step& step) {
    if (step.done.load()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.store(true);
    done_.wait(lock, [&step] { return step.done.load(); });
    waiting_.store(false);
  }

 private:
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  std::condition_variable done_;
};

// Small entries waiting for the worker of their folder.
struct FolderQueue {
  std::deque<Step*> steps;
  bool draining = false;  // a task works through the queue
};

class Committer {
 public:
  Committer(const ZipArchive& archive, Planner& planner, const std::u16string& staging_folder,
            platform::WorkPool& pool)
      : archive_(archive),
        planner_(planner),
        staging_units_(staging_folder.size()),
        group_(pool),
        main_reader_(archive.File(), archive.FileSize()),
        readers_(pool.threads()),
        ahead_(pool.threads() == 0 ? 1 : kEntriesAheadPerWorker * pool.threads()) {}

  // The workers are done before anything they use goes. An exception of
  // theirs is dropped here: either one is already on its way, or the run
  // ended without needing their work.
  ~Committer() {
    stop_.store(true);
    try {
      group_.Wait();
    } catch (...) {
    }
  }

  /// Extracts every file entry; the files written, in order.
  WrittenFiles Run() {
    WrittenFiles written(staging_units_);
    for (;;) {
      Refill();
      if (steps_.empty()) break;
      Step& step = steps_.front();
      RunLog << step.line << std::endl;
      if (!step.failure.empty()) FailAt(step.output_name, step.failure);
      if (step.has_job) {
        if (step.handed_over) {
          completion_.WaitFor(step);
          // A worker's failure may come from files written ahead of it (a
          // disk they filled): it is met again here, with those files gone,
          // as a one-thread run meets it.
          if (!step.result.ok()) {
            Rewind();
            step.result = ExtractEntry(step.job, main_reader_);
            if (step.result.ok()) HandOverAgain();
          }
        } else {
          step.result = ExtractEntry(step.job, main_reader_);
        }
        if (!step.result.ok()) FailAt(step.output_name, step.result.failure);
        written.Add(step.index, step.job.path);
      }
      steps_.pop_front();
    }
    return written;
  }

 private:
  // Plans the entries ahead and hands their work to the workers.
  void Refill() {
    while (steps_.size() < ahead_) {
      Step& step = steps_.emplace_back();
      if (!planner_.Next(step)) {
        steps_.pop_back();
        return;
      }
      HandOver(step);
    }
  }

  void HandOver(Step& step) {
    if (!step.has_job || step.in_order || group_.threads() == 0) return;
    step.handed_over = true;
    if (PartedEntry::Suits(step.job)) {
      step.parted.reset(new PartedEntry(step.job));
      group_.Post([this, &step](unsigned worker) { BeginParts(step, worker); });
      return;
    }
    if (step.job.data.size > kSmallEntry || step.job.data.compressed_size > kSmallEntry) {
      group_.Post([this, &step](unsigned worker) { Work(step, worker); });
      return;
    }
    std::lock_guard<std::mutex> lock(folders_mutex_);
    FolderQueue& queue = folder_queues_[step.folder];
    queue.steps.push_back(&step);
    if (queue.draining) return;
    queue.draining = true;
    group_.Post([this, &queue](unsigned worker) { Drain(queue, worker); });
  }

  // Works through one folder's small entries until none is left.
  void Drain(FolderQueue& queue, unsigned worker) {
    for (;;) {
      Step* step;
      {
        std::lock_guard<std::mutex> lock(folders_mutex_);
        if (queue.steps.empty()) {
          queue.draining = false;
          return;
        }
        step = queue.steps.front();
        queue.steps.pop_front();
      }
      Work(*step, worker);
    }
  }

  // Stops the workers and takes back every step after the front one: the
  // files written for them are removed, and they are to be done again.
  void Rewind() {
    stop_.store(true);
    group_.Wait();
    for (size_t i = 1; i < steps_.size(); ++i) {
      Step& later = steps_[i];
      if (later.handed_over && later.result.ok()) platform::DeleteFileW(later.job.path);
      later.handed_over = false;
      later.done.store(false);
      later.result = EntryResult();
      later.parted.reset();
    }
    stop_.store(false);
  }

  void HandOverAgain() {
    for (size_t i = 1; i < steps_.size(); ++i) HandOver(steps_[i]);
  }

  EntryReader& Reader(unsigned worker) {
    std::unique_ptr<EntryReader>& reader = readers_[worker];
    if (reader == nullptr) reader.reset(new EntryReader(archive_.File(), archive_.FileSize()));
    return *reader;
  }

  void Work(Step& step, unsigned worker) {
    // Once the commit has failed, nothing more is written. An exception
    // (no memory) fails the entry here; the committing thread meets the
    // entry again, where the exception takes its course.
    try {
      if (!stop_.load()) {
        step.result = ExtractEntry(step.job, Reader(worker));
      } else {
        step.result.failure = "not extracted";
      }
    } catch (const std::exception& error) {
      step.result.failure = error.what();
    }
    completion_.MarkDone(step);
  }

  // Creates a parted entry's file and hands its parts to the workers; the
  // part that finishes last ends the entry.
  void BeginParts(Step& step, unsigned worker) {
    PartedEntry& parted = *step.parted;
    bool begun = false;
    try {
      const bool stopped = stop_.load();
      begun = !stopped && parted.Begin(Reader(worker));
      if (!begun) step.result = stopped ? EntryResult{"not extracted"} : parted.result();
    } catch (const std::exception& error) {
      step.result.failure = error.what();  // met again on the committing thread
    }
    if (!begun) {
      completion_.MarkDone(step);
      return;
    }
    for (size_t i = 0; i < parted.parts(); ++i) {
      group_.Post([this, &step, i](unsigned part_worker) {
        PartedEntry& entry = *step.parted;
        bool last;
        try {
          last = stop_.load() ? entry.SkipPart(i) : entry.CopyPart(i, Reader(part_worker));
        } catch (const std::exception&) {
          last = entry.SkipPart(i);  // a part not copied fails the entry
        }
        if (!last) return;
        step.result = entry.Finish();
        completion_.MarkDone(step);
      });
    }
  }

  // Ends the extraction at the front step: the workers stop, and files they
  // wrote for later entries go, so that the tree is the one-thread run's.
  [[noreturn]] void FailAt(const std::string& output_name, const std::string& reason) {
    Rewind();
    Fail(output_name, reason);
  }

  const ZipArchive& archive_;
  Planner& planner_;
  const size_t staging_units_;
  platform::TaskGroup group_;
  EntryReader main_reader_;
  std::vector<std::unique_ptr<EntryReader>> readers_;  // one per worker, made on first use
  const size_t ahead_;
  std::deque<Step> steps_;  // from the one to commit next; references stay valid
  Completion completion_;
  std::mutex folders_mutex_;
  std::unordered_map<uint32_t, FolderQueue> folder_queues_;  // nodes stay put on insertion
  std::atomic<bool> stop_{false};
};

// ---- The final check ----------------------------------------------------------------

// Runs on the same data root take no lock: another run's clean-out of the
// update folder may have removed what this one wrote. Success is reported
// only for a staging folder that still holds every file written; the first
// file gone, in the archive's order, is reported. The files are looked at on
// the pool's threads, a run of them each.
void CheckWrittenFiles(const ZipArchive& archive, const WrittenFiles& written,
                       const std::u16string& staging_folder_wide, platform::WorkPool& pool) {
  constexpr size_t kFilesPerTask = 1024;
  std::atomic<size_t> first_gone{written.size()};
  {
    platform::TaskGroup group(pool);
    for (size_t start = 0; start < written.size(); start += kFilesPerTask) {
      group.Post([&, start](unsigned) {
        std::u16string path;
        const size_t end = std::min(written.size(), start + kFilesPerTask);
        for (size_t i = start; i < end && i < first_gone.load(); ++i) {
          written.Path(i, staging_folder_wide, path);
          if (platform::GetEntryKind(path) == platform::EntryKind::kFile) continue;
          size_t seen = first_gone.load();
          while (i < seen && !first_gone.compare_exchange_weak(seen, i)) {
          }
          return;
        }
      });
    }
  }
  if (first_gone.load() < written.size()) {
    std::string output_name = archive.Entries()[written.index(first_gone.load())].name;
    ToBackslashes(output_name);
    Fail(output_name, kGoneReason);
  }
}

}  // namespace

void ExtractArchive(ZipArchive& archive, const std::string& zip_file,
                    const std::string& staging_folder, const std::u16string& staging_folder_wide,
                    platform::WorkPool& pool) {
  FolderTree tree;
  StageFolders(archive, staging_folder, staging_folder_wide, tree, pool);
  RunLog << "Expanding " << zip_file << " to " << staging_folder << std::endl;

  Planner planner(archive, staging_folder, staging_folder_wide, tree);
  const WrittenFiles written = Committer(archive, planner, staging_folder_wide, pool).Run();
  CheckWrittenFiles(archive, written, staging_folder_wide, pool);
}

}  // namespace ombrel
