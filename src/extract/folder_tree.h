// The archive's folders as they are made below the staging folder: one node
// per folder on disk, however many spellings of it the archive holds, and
// the means to reach a node's folder by handle.
#ifndef OMBREL_EXTRACT_FOLDER_TREE_H_
#define OMBREL_EXTRACT_FOLDER_TREE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/entry_name.h"
#include "platform/win32.h"

namespace ombrel {

/// Each folder is a node under the folder it lies in, named by one decoded
/// element. Spellings that lead to the same folder on Windows lead to the
/// same node: "." elements and repeated separators do not count, and
/// elements are compared by their decoded names as Windows' file systems
/// compare them, case ignored (platform::FoldCase), so that the CP437 and the
/// UTF-8 bytes of "é", or "É" and "é", are one folder. The first spelling of
/// a folder names it on disk.
class FolderTree {
 public:
  static constexpr uint32_t kRoot = 0;

  FolderTree() : nodes_(1) {}

  /// The node of the folder that `name`'s folder elements lead to (all its
  /// elements, or all but the last with `skip_last`), decoded in
  /// `encoding`; the nodes missing on the way are made and appended to
  /// `made`, outermost first. `end` is where the text of the node's last
  /// element ends in `name` (0 for the root). Throws std::range_error for an
  /// element that is not valid in `encoding`.
  uint32_t Add(std::string_view name, bool skip_last, NameEncoding encoding,
               std::vector<uint32_t>& made, size_t& end);
  /// The same without making nodes: nothing when a folder on the way is not
  /// in the tree (or its element does not decode).
  std::optional<uint32_t> Find(std::string_view name, bool skip_last, NameEncoding encoding,
                               size_t& end) const;

  uint32_t Parent(uint32_t node) const { return nodes_[node].parent; }
  /// The node's element as it is named on disk.
  const std::u16string& Name(uint32_t node) const { return nodes_[node].name; }
  /// The node named like `name` inside `parent` (as Windows compares names).
  std::optional<uint32_t> ChildNamed(uint32_t parent, const std::u16string& folded) const;
  /// The number of nodes, the root included.
  size_t size() const { return nodes_.size(); }

  /// A key for a name inside `node` that is the same for every name Windows
  /// takes for the same one: the node and the name in upper case.
  static std::u16string NameKey(uint32_t node, const std::u16string& name);

 private:
  struct Node {
    uint32_t parent;
    std::u16string name;
  };
  // The walk both Add and Find make; `made` null for Find.
  bool Walk(std::string_view name, bool skip_last, NameEncoding encoding,
            std::vector<uint32_t>* made, uint32_t& node, size_t& end);

  std::vector<Node> nodes_;
  std::unordered_map<std::string, uint32_t> spellings_;  // parent id bytes + element bytes
  std::unordered_map<std::u16string, uint32_t> names_;   // NameKey
};

/// Opens the folders of a FolderTree below the held staging folder, one
/// element at a time and never following a link, keeping the few used last
/// open. One per thread.
class FolderOpener {
 public:
  FolderOpener(const FolderTree& tree, const platform::Folder& staging)
      : tree_(tree), staging_(staging) {}

  /// The folder of `node`; null, with the Windows error code in `error`,
  /// when it cannot be opened. Valid until the next call.
  const platform::Folder* Open(uint32_t node, uint32_t& error);
  /// Makes the folder of `node` inside its parent's, which must be made
  /// already; false with `error`.
  bool Create(uint32_t node, platform::FolderAccess access, uint32_t& error);
  /// Closes every folder held.
  void CloseAll() { held_.clear(); }

 private:
  struct Held {
    uint32_t node;
    std::unique_ptr<platform::Folder> folder;
  };
  // The held folder of `node`, moved to the front; null when not held.
  const platform::Folder* FindHeld(uint32_t node);
  const platform::Folder& Keep(uint32_t node, platform::Folder folder);
  // Opens `node` in its parent's folder, opened first when needed.
  const platform::Folder* OpenFrom(uint32_t node, uint32_t& error);

  static constexpr size_t kHeld = 8;
  const FolderTree& tree_;
  const platform::Folder& staging_;
  std::vector<Held> held_;  // the most recent first
};

}  // namespace ombrel

#endif  // OMBREL_EXTRACT_FOLDER_TREE_H_
