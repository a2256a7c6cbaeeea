// The archive's folders as they are made below the staging folder: one node
// per folder on disk, however many spellings of it the archive holds.
#ifndef OMBREL_ARCHIVE_FOLDER_TREE_H_
#define OMBREL_ARCHIVE_FOLDER_TREE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/entry_name.h"

namespace ombrel {

/// Each folder is a node under the folder it lies in. Spellings that lead to
/// the same folder on Windows lead to the same node: ASCII case is ignored,
/// and "." elements and repeated separators do not count. A node keeps the
/// wide text of the spelling that made it, so that every later folder and
/// file in it is built on exactly the text the folder was created with.
class FolderTree {
 public:
  static constexpr uint32_t kRoot = 0;

  FolderTree() : nodes_(1) {}

  /// The node reached by the folder elements of `name`; the last element is
  /// included unless `skip_last`. With `made`, missing nodes are made, their
  /// text decoded in `encoding`, and appended to `made`; without it a missing
  /// node ends the walk with false. `end` is where the text of the node's last
  /// element ends in `name` (0 for the root). Throws std::range_error for a
  /// new node whose text is not valid in `encoding`.
  bool Walk(std::string_view name, bool skip_last, NameEncoding encoding,
            std::vector<uint32_t>* made, uint32_t& node, size_t& end);

  /// The node's wide text relative to the staging folder, into `out`.
  void WidePath(uint32_t node, std::u16string& out) const;

 private:
  struct Node {
    uint32_t parent;
    // The separators and elements since the parent's last element, decoded,
    // with '\' separators.
    std::u16string tail;
  };
  std::vector<Node> nodes_;
  std::unordered_map<std::string, uint32_t> children_;  // parent id bytes + lower-case element
  std::string key_;
  mutable std::vector<uint32_t> chain_;
};

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_FOLDER_TREE_H_
