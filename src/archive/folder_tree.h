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
/// the same folder on Windows lead to the same node: "." elements and
/// repeated separators do not count, and elements are compared by their
/// decoded names as Windows' file systems compare them, case ignored
/// (platform::FoldCase), so that the CP437 and the UTF-8 bytes of "é", or
/// "É" and "é", are one folder. The same bytes always lead to the same node.
/// A node keeps the wide text of the spelling that made it, so that every
/// later folder and file in it is built on exactly the text the folder was
/// created with.
class FolderTree {
 public:
  static constexpr uint32_t kRoot = 0;

  FolderTree() : nodes_(1) {}

  /// The node reached by the folder elements of `name`, decoded in
  /// `encoding`; the last element is included unless `skip_last`. With
  /// `made`, missing nodes are made and appended to `made`, and a new node's
  /// text that is not valid in `encoding` throws std::range_error; without
  /// it a missing node ends the walk with false. `end` is where the text of
  /// the node's last element ends in `name` (0 for the root).
  bool Walk(std::string_view name, bool skip_last, NameEncoding encoding,
            std::vector<uint32_t>* made, uint32_t& node, size_t& end);

  /// The node's wide text relative to the staging folder, into `out`.
  void WidePath(uint32_t node, std::u16string& out) const;

  /// A hash of a name inside `node`, the same for every name Windows takes
  /// for the same one (the node and the folded decoded name); different
  /// names may share one, rarely.
  uint64_t NameHash(uint32_t node, std::string_view element, NameEncoding encoding) const;

 private:
  struct Node {
    uint32_t parent;
    // The separators and elements since the parent's last element, decoded,
    // with '\' separators.
    std::u16string tail;
  };
  // The node for `element` inside `parent`: by its bytes, else by its name.
  uint32_t Find(uint32_t parent, std::string_view element, NameEncoding encoding);

  // The node and the folded decoded name: one key for all the spellings of
  // a folder that Windows takes for one.
  std::u16string NameKey(uint32_t node, std::string_view element, NameEncoding encoding) const;

  std::vector<Node> nodes_;
  static constexpr uint32_t kNone = UINT32_MAX;
  std::unordered_map<std::string, uint32_t> spellings_;  // parent id bytes + element bytes
  std::unordered_map<std::u16string, uint32_t> names_;   // NameKey
  std::string spelling_key_;
  std::u16string name_key_;
  mutable std::vector<uint32_t> chain_;
};

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_FOLDER_TREE_H_
