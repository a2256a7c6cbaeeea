#include "archive/folder_tree.h"

namespace ombrel {

bool FolderTree::Walk(std::string_view name, bool skip_last, NameEncoding encoding,
                      std::vector<uint32_t>* made, uint32_t& node, size_t& end) {
  node = kRoot;
  end = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t stop = start;
    while (stop < name.size() && !IsNameSeparator(name[stop])) ++stop;
    if (stop == name.size() && skip_last) break;
    const std::string_view element = name.substr(start, stop - start);
    if (!element.empty() && element != ".") {
      key_.assign(reinterpret_cast<const char*>(&node), sizeof(node));
      for (char c : element) key_ += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      const auto found = children_.find(key_);
      if (found != children_.end()) {
        node = found->second;
      } else {
        if (made == nullptr) return false;
        Node child{node, {}};
        AppendDecodedName(name.substr(end, stop - end), encoding, child.tail);
        node = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back(std::move(child));
        children_.emplace(key_, node);
        made->push_back(node);
      }
      end = stop;
    }
    start = stop + 1;
  }
  return true;
}

void FolderTree::WidePath(uint32_t node, std::u16string& out) const {
  out.clear();
  chain_.clear();
  for (uint32_t at = node; at != kRoot; at = nodes_[at].parent) chain_.push_back(at);
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) out += nodes_[*it].tail;
}

}  // namespace ombrel
