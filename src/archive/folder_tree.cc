/*
 * Maps the folder part of archive names to numbered nodes, so that different spellings of one
 * Windows folder share a node. Walk takes a name element by element and asks Find for each, which
 * tries the raw bytes, then the decoded and case-folded name. Find leaves both keys in members,
 * under which Walk registers a missing node. Find and WidePath work in scratch members, so threads
 * must not overlap in them on one tree, though WidePath is const.
 */
#include "archive/folder_tree.h"

#include <stdexcept>

#include "platform/win32.h"

namespace ombrel {

std::u16string FolderTree::NameKey(uint32_t node, std::string_view element,
                                   NameEncoding encoding) const {
  std::u16string decoded;
  AppendDecodedName(element, encoding, decoded);
  // The node id fills exactly two units, so keys under different parents cannot run into each
  // other.
  std::u16string key(reinterpret_cast<const char16_t*>(&node), sizeof(node) / sizeof(char16_t));
  key += platform::FoldCase(decoded);
  return key;
}

uint64_t FolderTree::NameHash(uint32_t node, std::string_view element,
                              NameEncoding encoding) const {
  // FNV-1a over the node and the folded units. ASCII, the common case, is
  // folded here as FoldCase folds it, without decoding.
  uint64_t hash = 14695981039346656037u;
  const auto add = [&hash](uint32_t value) { hash = (hash ^ value) * 1099511628211u; };
  add(node);
  bool ascii = true;
  for (char c : element) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // Taking 32 from 'a' (97) gives 'A' (65), so "Data" and "DATA" hash alike.
    for (char c : element) add(static_cast<uint32_t>(c >= 'a' && c <= 'z' ? c - 32 : c));
    return hash;
  }
  std::u16string decoded;
  AppendDecodedName(element, encoding, decoded);
  for (char16_t unit : platform::FoldCase(decoded)) add(unit);
  return hash;
}

uint32_t FolderTree::Find(uint32_t parent, std::string_view element, NameEncoding encoding) {
  spelling_key_.assign(reinterpret_cast<const char*>(&parent), sizeof(parent));
  spelling_key_.append(element.data(), element.size());
  const auto spelled = spellings_.find(spelling_key_);
  if (spelled != spellings_.end()) return spelled->second;
  name_key_ = NameKey(parent, element, encoding);
  const auto named = names_.find(name_key_);
  if (named == names_.end()) return kNone;
  // The next lookup of these bytes needs no decoding.
  spellings_.emplace(spelling_key_, named->second);
  return named->second;
}

bool FolderTree::Walk(std::string_view name, bool skip_last, NameEncoding encoding,
                      std::vector<uint32_t>* made, uint32_t& node, size_t& end) {
  node = kRoot;
  end = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t stop = start;
    while (stop < name.size() && !IsNameSeparator(name[stop])) ++stop;
    // For "a/b.txt" this stops before the file name; for "a/" the last element is the empty one
    // after the separator, so "a" is still walked.
    if (stop == name.size() && skip_last) break;
    const std::string_view element = name.substr(start, stop - start);
    if (!element.empty() && element != ".") {
      uint32_t found = kNone;
      try {
        found = Find(node, element, encoding);
      } catch (const std::range_error&) {
        // Bytes that do not decode name no folder made so far.
        if (made != nullptr) throw;
      }
      if (found != kNone) {
        node = found;
      } else {
        // The node and end stay at the deepest folder found.
        if (made == nullptr) return false;
        Node child{node, {}};
        // The tail starts where the last counted element ended, so skipped text is kept: in
        // "a//./b", b's tail is decoded from "//./b".
        AppendDecodedName(name.substr(end, stop - end), encoding, child.tail);
        const uint32_t id = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back(std::move(child));
        // Find missed on both keys, so both members still describe this element.
        spellings_.emplace(spelling_key_, id);
        names_.emplace(name_key_, id);
        made->push_back(id);
        node = id;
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
  // Parents are reached from the leaf upwards, so the tails are joined in reverse; the root gives
  // an empty path.
  for (uint32_t at = node; at != kRoot; at = nodes_[at].parent) chain_.push_back(at);
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) out += nodes_[*it].tail;
}

}  // namespace ombrel
