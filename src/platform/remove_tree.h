// The walk of RemoveTree and RemoveContents (remove_tree.cc), shared by the
// two bodies of win32.h, which supply its system calls as a TreeOps. Private
// to the platform layer.
//
// One thread walks the tree, folder by folder, holding one folder at a time
// on POSIX (it climbs back to a parent through "..", checked against the
// parent's identity) and the chain of folders it stands in on Windows, where
// a held handle is what keeps a folder from being renamed. It removes the
// entries of a folder that are not folders itself, or hands them to the
// pool's threads in runs, each run with a handle of its own on the folder; a
// folder whose runs are still at work when the walker leaves it is removed
// later, before its parent is. The number of runs at work at once is bounded,
// and so the handles held.
#ifndef OMBREL_PLATFORM_REMOVE_TREE_H_
#define OMBREL_PLATFORM_REMOVE_TREE_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/win32.h"

namespace ombrel::platform::internal {

/// The system calls of the walk, one body each. Names are the host's own
/// (bytes on POSIX, UTF-16 on Windows), exactly as listed.
class TreeOps {
 public:
  virtual ~TreeOps() = default;

  struct Child {
    NativeString name;
    /// Listed as a real folder; what stands there is checked again on the
    /// handle when it is opened.
    bool is_folder = false;
  };

  enum class Outcome {
    kDone,       // opened, or removed
    kGone,       // nothing stands at the name (any more)
    kIsFolder,   // a real folder stands there: to be walked
    kNotFolder,  // something that is no real folder stands there: to be removed itself
    kFailed,     // `error` says why
  };

  /// True when the walk keeps the folders above the one it stands in open
  /// (Windows), false when it climbs back to them through "..".
  virtual bool HoldsAncestors() const = 0;
  /// Reads the names in `folder` ("." and ".." left out).
  virtual bool List(const Folder& folder, std::vector<Child>& children, uint32_t& error) = 0;
  /// Opens the real folder `name` in `parent`, not following a link, and
  /// reads its identity: kDone, kGone, kNotFolder or kFailed.
  virtual Outcome OpenFolder(const Folder& parent, const NativeString& name, Folder& folder,
                             FileIdentity& identity, uint32_t& error) = 0;
  /// Opens the folder above `folder`, which must be `expected` (else kFailed
  /// with kErrorCantAccessFile). Only called when !HoldsAncestors().
  virtual bool OpenParent(const Folder& folder, const FileIdentity& expected, Folder& parent,
                          uint32_t& error) = 0;
  /// Removes `name` in `parent` when it is no real folder (a file, a link,
  /// anything else): kDone, kGone, kIsFolder or kFailed.
  virtual Outcome RemoveEntry(const Folder& parent, const NativeString& name, uint32_t& error) = 0;
  /// Removes the folder `name` in `parent`, now empty; `folder` is its open
  /// handle when the walk still holds it (Windows removes through it), and is
  /// closed either way.
  virtual bool RemoveFolder(const Folder& parent, const NativeString& name, Folder& folder,
                            uint32_t& error) = 0;
  /// A second handle on `folder`, for a run of removals on another thread.
  virtual bool Share(const Folder& folder, Folder& copy, uint32_t& error) = 0;
  /// `name` as text, for a failure's path.
  virtual std::u16string Text(const NativeString& name) const = 0;
};

/// Calls the test hook, when one is set (win32.cc).
void CallTestHook(TestPoint point, const std::u16string& name);
/// True while a test hook is set.
bool HasTestHook();

/// The body's calls.
TreeOps& HostTreeOps();

/// Removes every entry of `folder` (named `path` in failures) but the one
/// whose name reads `keep`, each with everything below it: one failure per
/// entry that could not be removed whole, in the order of the listing.
std::vector<RemoveFailure> RemoveListed(TreeOps& ops, const Folder& folder,
                                        const std::u16string& path, base::WorkPool* helpers,
                                        const std::u16string& keep);
/// Removes `name` in `parent` (named `parent_path` in failures) with
/// everything below it.
std::optional<RemoveFailure> RemoveNamed(TreeOps& ops, const Folder& parent,
                                         const std::u16string& parent_path,
                                         const NativeString& name, base::WorkPool* helpers);

}  // namespace ombrel::platform::internal

#endif  // OMBREL_PLATFORM_REMOVE_TREE_H_
