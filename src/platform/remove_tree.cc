#include "platform/remove_tree.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "base/work_pool.h"
#include "platform/interrupt.h"

namespace ombrel::platform::internal {
namespace {

using Child = TreeOps::Child;
using Outcome = TreeOps::Outcome;

// A place in the walk's order: the listing index of each entry from the top
// down. A folder's own listing stands at its place, before everything in
// it; its removal at its place with kAfter added, after everything in it.
// Made only for a failure, from the indexes the walk holds: a place held for
// every folder of a chain would take memory as the square of its depth.
using Place = std::vector<uint32_t>;
constexpr uint32_t kAfter = std::numeric_limits<uint32_t>::max();

// The entries of a folder that are no folders go to one run unless they are
// more: removing a file locks its folder, so runs in one folder mostly wait
// for each other.
constexpr size_t kEntriesPerRun = 512;

Place At(const Place& place, uint32_t step) {
  Place at = place;
  at.push_back(step);
  return at;
}

// The first failure under each entry of the top folder, from any thread.
class Failures {
 public:
  void Record(const Place& place, std::u16string path, uint32_t error, std::u16string top) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = first_.try_emplace(place.front());
    if (!added && !(place < it->second.place)) return;
    it->second.place = place;
    it->second.failure = RemoveFailure{std::move(path), error, std::move(top)};
  }
  std::vector<RemoveFailure> InOrder() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RemoveFailure> failures;
    for (auto& [index, first] : first_) failures.push_back(std::move(first.failure));
    return failures;
  }

 private:
  struct First {
    Place place;
    RemoveFailure failure;
  };
  std::mutex mutex_;
  std::map<uint32_t, First> first_;
};

// The runs of one folder still at work, whether one of them failed, and the
// first entry that failed in the listing's order, which the walker records
// once it has waited for them: it alone knows the folder's path and place.
class Runs {
 public:
  struct Failed {
    uint32_t index;
    NativeString name;
    uint32_t error;
  };
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
  }
  void Done(bool failed, std::optional<Failed> first) {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = failed_ || failed;
    if (first && (!first_ || first->index < first_->index)) first_ = std::move(first);
    if (--pending_ == 0) done_.notify_all();
  }
  bool Busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_ > 0;
  }
  /// Waits for every run; true when one of them failed, with the first
  /// entry that failed in `first` (taken from here) when there is one.
  bool Wait(std::optional<Failed>& first) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    first = std::exchange(first_, std::nullopt);
    return failed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  size_t pending_ = 0;
  bool failed_ = false;
  std::optional<Failed> first_;
};

// Bounds the runs at work at once, and with them the handles they hold.
class Slots {
 public:
  explicit Slots(size_t count) : free_(count), count_(count) {}
  void Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void Give() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
    freed_.notify_all();
  }
  /// Waits until no run is at work.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return free_ == count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t free_;
  const size_t count_;
};

class Walk {
 public:
  Walk(TreeOps& ops, const Folder& top, const std::u16string& path, base::WorkPool* helpers)
      : ops_(ops),
        top_(top),
        path_(path),
        threads_(helpers != nullptr ? helpers->threads() : 0),
        slots_(2 * threads_ + 1),
        group_(threads_ > 0 ? std::make_unique<base::TaskGroup>(*helpers) : nullptr) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  std::vector<RemoveFailure> Run(std::vector<Child> children) {
    frames_.emplace_back();
    frames_.back().children = std::move(children);
    // A run that is to end stops here; the folders the walk stands in are
    // left as they are, with what runs were at work done first.
    while (!frames_.empty() && !InterruptRequested()) Step();
    while (!frames_.empty()) {
      WaitForRunsHere();
      frames_.pop_back();
    }
    if (group_ != nullptr) group_->Wait();
    return failures_.InOrder();
  }

 private:
  using Batch = std::vector<std::pair<uint32_t, NativeString>>;

  // A folder that was left while runs in it were still at work: it is
  // removed before the folder it lies in.
  struct Deferred {
    NativeString name;
    Folder folder;  // open only where the walk holds ancestors
    uint32_t index;
    bool failed_inside = false;
    std::shared_ptr<Runs> runs;
  };

  // A folder the walk stands in, or above it. The first is the top folder,
  // which the caller holds.
  struct Frame {
    Folder folder;
    FileIdentity identity;
    NativeString name;   // in the folder above
    uint32_t index = 0;  // of `name` in the folder above's listing
    std::vector<Child> children;
    size_t next = 0;
    bool failed_inside = false;
    Batch batch;  // entries for the next run
    std::shared_ptr<Runs> runs;
    std::vector<Deferred> deferred;
  };

  bool AtTop() const { return frames_.size() == 1; }
  const Folder& FolderOf(const Frame& frame) const {
    return &frame == &frames_.front() ? top_ : frame.folder;
  }

  // The path of the folder the walk stands in.
  std::u16string CurrentPath() const {
    std::u16string path = path_;
    for (size_t i = 1; i < frames_.size(); ++i) {
      path += u'\\';
      path += ops_.Text(frames_[i].name);
    }
    return path;
  }

  // The place of the folder the walk stands in.
  Place Here() const {
    Place place;
    place.reserve(frames_.size() - 1);
    for (size_t i = 1; i < frames_.size(); ++i) place.push_back(frames_[i].index);
    return place;
  }

  // The entry of the top folder under which `place` lies.
  std::u16string TopName(const Place& place) const {
    return ops_.Text(frames_.front().children[place.front()].name);
  }

  // A failure at `name` in the folder the walk stands in.
  void Record(const Place& place, const NativeString& name, uint32_t error) {
    failures_.Record(place, CurrentPath() + u'\\' + ops_.Text(name), error, TopName(place));
  }

  void Step() {
    Frame& frame = frames_.back();
    if (frame.next == frame.children.size()) {
      Leave();
      return;
    }
    const uint32_t index = static_cast<uint32_t>(frame.next++);
    Child& child = frame.children[index];
    if (child.is_folder) {
      Enter(frame, index);
      return;
    }
    frame.batch.emplace_back(index, child.name);
    if (frame.batch.size() == kEntriesPerRun) PostBatch(frame);
  }

  void Enter(Frame& frame, uint32_t index) {
    const NativeString& name = frame.children[index].name;
    // The runs so far get a handle of their own before this folder's may be
    // closed.
    PostBatch(frame);
    Folder folder;
    FileIdentity identity;
    uint32_t error = kErrorSuccess;
    Outcome opened = ops_.OpenFolder(FolderOf(frame), name, folder, identity, error);
    if (opened == Outcome::kFailed && ShortOfHandles(error)) {
      opened = ops_.OpenFolder(FolderOf(frame), name, folder, identity, error);
    }
    switch (opened) {
      case Outcome::kGone:
        return;
      case Outcome::kNotFolder:
        RemoveHere(frame, index, name);
        return;
      case Outcome::kFailed:
        Record(At(Here(), index), name, error);
        frame.failed_inside = true;
        return;
      case Outcome::kDone:
      case Outcome::kIsFolder:
        break;
    }
    std::vector<Child> children;
    if (!ops_.List(folder, children, error) &&
        (!ShortOfHandles(error) || !ops_.List(folder, children, error))) {
      Record(At(Here(), index), name, error);
      frame.failed_inside = true;
      return;
    }
    CallTestHook(TestPoint::kFolderListed, ops_.Text(name));
    if (!ops_.HoldsAncestors()) frame.folder.Close();
    Frame next;
    next.folder = std::move(folder);
    next.identity = identity;
    next.name = name;
    next.index = index;
    next.children = std::move(children);
    frames_.push_back(std::move(next));
  }

  // The runs at work hold handles that a walk alone would not: when a call
  // found none left, they are waited for, so that a second try meets what a
  // walk alone meets. True when that is worth a second try.
  bool ShortOfHandles(uint32_t error) {
    if (error != kErrorTooManyOpenFiles || group_ == nullptr) return false;
    slots_.Drain();
    return true;
  }

  // Removes an entry that is no folder, on this thread.
  void RemoveHere(Frame& frame, uint32_t index, const NativeString& name) {
    uint32_t error = kErrorSuccess;
    const Outcome removed = ops_.RemoveEntry(FolderOf(frame), name, error);
    if (removed == Outcome::kDone || removed == Outcome::kGone) return;
    // A folder where something else was listed: someone is changing the
    // tree while it goes.
    if (removed == Outcome::kIsFolder) error = kErrorCantAccessFile;
    Record(At(Here(), index), name, error);
    frame.failed_inside = true;
  }

  // Hands the entries gathered in `frame` to a run on the pool's threads, or
  // removes them here without threads (or when no handle can be had).
  void PostBatch(Frame& frame) {
    if (frame.batch.empty()) return;
    Batch batch;
    batch.swap(frame.batch);
    Folder shared;
    uint32_t error = kErrorSuccess;
    if (group_ == nullptr || !ops_.Share(FolderOf(frame), shared, error)) {
      for (const auto& [index, name] : batch) RemoveHere(frame, index, name);
      return;
    }
    if (frame.runs == nullptr) frame.runs = std::make_shared<Runs>();
    frame.runs->Add();
    slots_.Take();
    auto run = std::make_shared<PostedRun>();
    run->folder = std::move(shared);
    run->batch = std::move(batch);
    run->at_top = AtTop();
    run->runs = frame.runs;
    try {
      group_->Post([this, run](unsigned) { RunBatch(*run); });
    } catch (const std::bad_alloc&) {
      RunBatch(*run);  // not handed over (no memory): removed here
    }
  }

  struct PostedRun {
    Folder folder;
    Batch batch;
    bool at_top = false;  // its entries are the top folder's own
    std::shared_ptr<Runs> runs;
  };

  // On a pool's thread. Whatever happens, the walker learns that the run is
  // done (an exception then reaches it through the group's Wait). Each entry
  // of the top folder has a failure of its own; below it, the run's first
  // goes to the walker.
  void RunBatch(PostedRun& run) {
    struct Finish {
      PostedRun& run;
      Slots& slots;
      bool failed = true;  // until the loop has ended
      std::optional<Runs::Failed> first;
      ~Finish() {
        run.folder.Close();
        run.runs->Done(failed, std::move(first));
        slots.Give();
      }
    } finish{run, slots_, true, std::nullopt};
    bool failed = false;
    for (const auto& [index, name] : run.batch) {
      if (InterruptRequested()) {
        failed = true;  // what stays keeps its folder
        break;
      }
      uint32_t error = kErrorSuccess;
      const Outcome removed = ops_.RemoveEntry(run.folder, name, error);
      if (removed == Outcome::kDone || removed == Outcome::kGone) continue;
      if (removed == Outcome::kIsFolder) error = kErrorCantAccessFile;
      failed = true;
      if (run.at_top) {
        const std::u16string text = ops_.Text(name);
        failures_.Record(Place{index}, path_ + u'\\' + text, error, text);
      } else if (!finish.first) {
        finish.first = Runs::Failed{index, name, error};
      }
    }
    finish.failed = failed;
  }

  // Waits for `runs`; true when one of them failed. Their first failure is
  // recorded at the place and path of their folder, which `where` makes
  // only then.
  template <class Where>
  bool WaitForRuns(const std::shared_ptr<Runs>& runs, Where where) {
    if (runs == nullptr) return false;
    std::optional<Runs::Failed> first;
    const bool failed = runs->Wait(first);
    if (first) {
      const auto [place, path] = where();
      failures_.Record(At(place, first->index), path + u'\\' + ops_.Text(first->name), first->error,
                       TopName(place));
    }
    return failed;
  }

  // Waits for the runs of `done`, a folder in the one the walk stands in.
  bool WaitForRunsIn(const Deferred& done) {
    return WaitForRuns(done.runs, [&] {
      return std::make_pair(At(Here(), done.index), CurrentPath() + u'\\' + ops_.Text(done.name));
    });
  }

  // Waits for every run in the folder the walk stands in and in the folders
  // in it that it left.
  void WaitForRunsHere() {
    Frame& frame = frames_.back();
    for (const Deferred& deferred : frame.deferred) WaitForRunsIn(deferred);
    if (AtTop()) {
      // The top folder's runs record their failures themselves.
      std::optional<Runs::Failed> none;
      if (frame.runs != nullptr) frame.runs->Wait(none);
    } else {
      WaitForRuns(frame.runs, [&] { return std::make_pair(Here(), CurrentPath()); });
    }
  }

  void RemoveFolderIn(Frame& parent, Deferred& done) {
    // Waited for whatever else failed: their failures are recorded here.
    const bool runs_failed = WaitForRunsIn(done);
    if (done.failed_inside || runs_failed) {
      done.folder.Close();
      parent.failed_inside = true;
      return;
    }
    uint32_t error = kErrorSuccess;
    if (!ops_.RemoveFolder(FolderOf(parent), done.name, done.folder, error)) {
      Record(At(At(Here(), done.index), kAfter), done.name, error);
      parent.failed_inside = true;
    }
  }

  // Every entry of the folder the walk stands in has been seen: the folder
  // goes, now or, while runs in it are at work, before its parent does.
  void Leave() {
    Frame& frame = frames_.back();
    PostBatch(frame);
    for (Deferred& deferred : frame.deferred) RemoveFolderIn(frame, deferred);
    frame.deferred.clear();
    if (AtTop()) {
      WaitForRunsHere();
      frames_.pop_back();
      return;
    }
    Frame& parent = frames_[frames_.size() - 2];
    if (!FolderOf(parent).IsOpen()) {
      uint32_t error = kErrorSuccess;
      if (!ops_.OpenParent(frame.folder, parent.identity, parent.folder, error) &&
          (!ShortOfHandles(error) ||
           !ops_.OpenParent(frame.folder, parent.identity, parent.folder, error))) {
        // Moved away meanwhile: the walk cannot get back up by it, and
        // leaves everything above it but the top. The failure is the
        // folder's own, whose path is the one the walk stands in.
        const Place place = At(Here(), kAfter);
        failures_.Record(place, CurrentPath(), error, TopName(place));
        Abandon();
        return;
      }
    }
    Deferred done{std::move(frame.name), std::move(frame.folder), frame.index, frame.failed_inside,
                  std::move(frame.runs)};
    frames_.pop_back();
    if (!ops_.HoldsAncestors()) done.folder.Close();
    if (done.runs != nullptr && done.runs->Busy()) {
      parent.deferred.push_back(std::move(done));
      return;
    }
    RemoveFolderIn(parent, done);
  }

  // Ends the walk of every folder but the top, which goes on with its next
  // entry; the runs at work in them finish first.
  void Abandon() {
    while (!AtTop()) {
      WaitForRunsHere();
      frames_.pop_back();
    }
    frames_.front().failed_inside = true;
  }

  TreeOps& ops_;
  const Folder& top_;
  const std::u16string& path_;
  const unsigned threads_;
  Slots slots_;
  Failures failures_;
  std::deque<Frame> frames_;  // references stay valid as frames come and go
  // Last, so that it goes first: when an exception leaves the walk, the runs
  // still at work use what is above until its destructor has waited for them.
  std::unique_ptr<base::TaskGroup> group_;
};

}  // namespace

std::vector<RemoveFailure> RemoveListed(TreeOps& ops, const Folder& folder,
                                        const std::u16string& path, base::WorkPool* helpers,
                                        const std::u16string& keep) {
  std::vector<Child> children;
  uint32_t error = kErrorSuccess;
  if (!ops.List(folder, children, error)) return {RemoveFailure{path, error, std::u16string()}};
  if (!keep.empty()) {
    // By the name as the host holds it: a POSIX name that is not UTF-8 reads
    // as text without its stray bytes, and so could read as `keep`.
    NativeString host_keep;
    const bool by_host = HostPath(keep, host_keep);
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [&](const Child& child) {
                                    return by_host ? child.name == host_keep
                                                   : ops.Text(child.name) == keep;
                                  }),
                   children.end());
  }
  CallTestHook(TestPoint::kFolderListed, path);
  return Walk(ops, folder, path, helpers).Run(std::move(children));
}

std::optional<RemoveFailure> RemoveNamed(TreeOps& ops, const Folder& parent,
                                         const std::u16string& parent_path,
                                         const NativeString& name, base::WorkPool* helpers) {
  // What stands there decides how the walk begins.
  Folder folder;
  FileIdentity identity;
  uint32_t error = kErrorSuccess;
  Child child{name, false};
  switch (ops.OpenFolder(parent, name, folder, identity, error)) {
    case Outcome::kGone:
      return std::nullopt;
    case Outcome::kFailed:
      return RemoveFailure{parent_path + u'\\' + ops.Text(name), error, ops.Text(name)};
    case Outcome::kDone:
    case Outcome::kIsFolder:
      child.is_folder = true;
      break;
    case Outcome::kNotFolder:
      break;
  }
  folder.Close();
  std::vector<RemoveFailure> failures =
      Walk(ops, parent, parent_path, helpers).Run(std::vector<Child>{std::move(child)});
  if (failures.empty()) return std::nullopt;
  return std::move(failures.front());
}

}  // namespace ombrel::platform::internal
