// The walk of RemoveTree, shared by the two bodies of win32.h, which supply
// the system calls as an `Ops` class:
//
//   using Entry = ...;  // one entry: its path as the body names it, its kind
//   bool IsRealFolder(const Entry&) const;  // a folder to walk into (no link)
//   bool Prepare(const Entry&, uint32_t& error);  // before all else (Windows:
//                                                // clears the read-only attribute)
//   bool List(const Entry&, std::vector<Entry>& children, uint32_t& error);
//   bool Remove(const Entry&, uint32_t& error);  // the entry itself, a folder once empty
//   std::u16string Describe(const Entry&) const;  // its path, for a failure
//   class Place;          // a folder opened for removals in it, closed with it;
//                         // movable, and empty when made by default
//   Place Enter(const Entry& folder);  // never fails: a Place may name it by path
//   bool RemoveIn(const Place&, const Entry& child, uint32_t& error);  // as Remove,
//                                       // for an entry of the folder that is no real folder
//
// The order of the walk is remove_all's: an entry is prepared, a folder's
// children are listed whole and removed one by one in the order listed, and
// the folder goes last. Alone, the walk stops at the first failure. With a
// pool, folders and runs of files in one folder are removed at once on the
// pool's threads; every failure is kept with its place in the walk's order
// and the first is reported, so that the report is the one the walk alone
// gives. A folder is removed only when everything in it was.
#ifndef OMBREL_PLATFORM_TREE_REMOVAL_H_
#define OMBREL_PLATFORM_TREE_REMOVAL_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "platform/work_pool.h"

namespace ombrel::platform::internal {

template <class Ops>
bool RemoveWalk(Ops& ops, const typename Ops::Entry& entry, RemoveTreeResult& result) {
  uint32_t error = kErrorSuccess;
  const auto fail = [&] {
    result.error = error;
    result.failed_path = ops.Describe(entry);
    return false;
  };
  if (!ops.Prepare(entry, error)) return fail();
  if (ops.IsRealFolder(entry)) {
    std::vector<typename Ops::Entry> children;
    if (!ops.List(entry, children, error)) return fail();
    // The folder stays open for a run of its files only, never while the
    // walk goes deeper: a deep tree would hold a folder open per level.
    typename Ops::Place place;
    bool entered = false;
    for (const typename Ops::Entry& child : children) {
      if (ops.IsRealFolder(child)) {
        place = typename Ops::Place();
        entered = false;
        if (!RemoveWalk(ops, child, result)) return false;
        continue;
      }
      if (!entered) {
        place = ops.Enter(entry);
        entered = true;
      }
      if (!ops.Prepare(child, error) || !ops.RemoveIn(place, child, error)) {
        result.error = error;
        result.failed_path = ops.Describe(child);
        return false;
      }
      ++result.removed;
    }
  }
  if (!ops.Remove(entry, error)) return fail();
  ++result.removed;
  return true;
}

template <class Ops>
class ParallelRemoval {
 public:
  using Entry = typename Ops::Entry;

  ParallelRemoval(Ops& ops, WorkPool& pool) : ops_(ops), group_(pool) {}

  RemoveTreeResult Run(Entry top) {
    if (!ops_.IsRealFolder(top)) {
      RemoveTreeResult result;
      RemoveWalk(ops_, top, result);
      return result;
    }
    Folder* root = MakeFolder(std::move(top), nullptr, {});
    group_.Post([this, root](unsigned) { Walk(root); });
    group_.Wait();
    RemoveTreeResult result;
    result.removed = removed_.load();
    if (has_failure_) {
      result.error = failure_error_;
      result.failed_path = std::move(failure_path_);
    }
    return result;
  }

 private:
  // A place in the walk's order: the child indexes from the top, then
  // kBefore for the folder's own preparation and listing, or kAfter for its
  // removal. Compared as sequences, places are in the walk's order.
  using Place = std::vector<uint32_t>;
  static constexpr uint32_t kBefore = 0;
  static constexpr uint32_t kAfter = std::numeric_limits<uint32_t>::max();
  // Files of one folder removed by one task. Removing a file locks its
  // folder, so tasks in one folder mostly wait for each other: a folder's
  // files go to one task unless they are very many.
  static constexpr size_t kFilesPerTask = 512;

  struct Folder {
    Entry entry;
    Folder* parent;
    Place place;
    // The listing and every task still at work on what the folder holds.
    std::atomic<size_t> pending{1};
    std::atomic<bool> failed_inside{false};
  };

  Folder* MakeFolder(Entry entry, Folder* parent, Place place) {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    folders_.emplace_back();
    Folder& folder = folders_.back();
    folder.entry = std::move(entry);
    folder.parent = parent;
    folder.place = std::move(place);
    return &folder;
  }

  static Place At(const Place& place, uint32_t step) {
    Place at = place;
    at.push_back(step);
    return at;
  }

  void Record(Place place, uint32_t error, const Entry& entry) {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    if (has_failure_ && !(place < failure_place_)) return;
    has_failure_ = true;
    failure_place_ = std::move(place);
    failure_error_ = error;
    failure_path_ = ops_.Describe(entry);
  }

  void Walk(Folder* folder) {
    uint32_t error = kErrorSuccess;
    std::vector<Entry> children;
    if (!ops_.Prepare(folder->entry, error) || !ops_.List(folder->entry, children, error)) {
      Record(At(folder->place, kBefore), error, folder->entry);
      folder->failed_inside = true;
      Finish(folder);
      return;
    }
    // Files go in runs, each folder on its own; child i is step i + 1.
    std::vector<std::pair<uint32_t, Entry>> run;
    const auto post_run = [&] {
      if (run.empty()) return;
      ++folder->pending;
      group_.Post([this, folder, files = std::move(run)](unsigned) { RemoveFiles(folder, files); });
      run.clear();
    };
    for (size_t i = 0; i < children.size(); ++i) {
      const uint32_t step = static_cast<uint32_t>(i + 1);
      if (ops_.IsRealFolder(children[i])) {
        Folder* child = MakeFolder(std::move(children[i]), folder, At(folder->place, step));
        ++folder->pending;
        group_.Post([this, child](unsigned) { Walk(child); });
        continue;
      }
      run.emplace_back(step, std::move(children[i]));
      if (run.size() == kFilesPerTask) post_run();
    }
    post_run();
    Finish(folder);
  }

  void RemoveFiles(Folder* folder, const std::vector<std::pair<uint32_t, Entry>>& files) {
    const typename Ops::Place place = ops_.Enter(folder->entry);
    for (const auto& [step, file] : files) {
      uint32_t error = kErrorSuccess;
      if (ops_.Prepare(file, error) && ops_.RemoveIn(place, file, error)) {
        ++removed_;
      } else {
        Record(At(folder->place, step), error, file);
        folder->failed_inside = true;
      }
    }
    Finish(folder);
  }

  // One piece of work on the folder's contents is done; after the last, the
  // folder itself goes, unless something in it could not be removed.
  void Finish(Folder* folder) {
    while (folder != nullptr && --folder->pending == 0) {
      Folder* parent = folder->parent;
      uint32_t error = kErrorSuccess;
      if (folder->failed_inside) {
        if (parent != nullptr) parent->failed_inside = true;
      } else if (ops_.Remove(folder->entry, error)) {
        ++removed_;
      } else {
        Record(At(folder->place, kAfter), error, folder->entry);
        if (parent != nullptr) parent->failed_inside = true;
      }
      folder = parent;
    }
  }

  Ops& ops_;
  TaskGroup group_;
  std::atomic<uint64_t> removed_{0};
  std::mutex folders_mutex_;
  std::deque<Folder> folders_;  // stable addresses
  std::mutex failure_mutex_;
  bool has_failure_ = false;
  Place failure_place_;
  uint32_t failure_error_ = kErrorSuccess;
  std::u16string failure_path_;
};

/// RemoveTree in either form; each body defines it (`helpers` may be null).
RemoveTreeResult RemoveTreeWith(const std::u16string& path, WorkPool* helpers);

/// The walk of the tree under `top`, alone or on `helpers`' threads.
template <class Ops>
RemoveTreeResult RemoveWith(Ops& ops, typename Ops::Entry top, WorkPool* helpers) {
  if (helpers == nullptr || helpers->threads() == 0) {
    RemoveTreeResult result;
    RemoveWalk(ops, top, result);
    return result;
  }
  return ParallelRemoval<Ops>(ops, *helpers).Run(std::move(top));
}

}  // namespace ombrel::platform::internal

#endif  // OMBREL_PLATFORM_TREE_REMOVAL_H_
