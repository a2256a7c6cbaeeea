/*
 * Turns entry names into numbered folder nodes, then reaches those folders on disk by opening each
 * one inside its parent. A name is walked element by element: its raw bytes are looked up first,
 * and only on a miss are they decoded and compared by folded name. The ids that come out drive the
 * opener, which climbs from a node to the nearest folder it holds and opens downwards from there.
 * Folders must be created parents first, the order in which new ids are reported.
 */
#include "extract/folder_tree.h"

#include <algorithm>
#include <stdexcept>

namespace ombrel {
namespace {

// The parent id takes a fixed four bytes in front, so where it ends and the element begins is
// never ambiguous.
std::string SpellingKey(uint32_t parent, std::string_view element) {
  std::string key(reinterpret_cast<const char*>(&parent), sizeof(parent));
  key.append(element.data(), element.size());
  return key;
}

}  // namespace

std::u16string FolderTree::NameKey(uint32_t node, const std::u16string& name) {
  std::u16string key(reinterpret_cast<const char16_t*>(&node), sizeof(node) / sizeof(char16_t));
  key += platform::FoldCase(name);
  return key;
}

std::optional<uint32_t> FolderTree::ChildNamed(uint32_t parent, const std::u16string& name) const {
  const auto found = names_.find(NameKey(parent, name));
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

uint32_t FolderTree::Add(std::string_view name, bool skip_last, NameEncoding encoding,
                         std::vector<uint32_t>& made, size_t& end) {
  uint32_t node = kRoot;
  // The result can be ignored: the walk returns false only when `made` is null. If an element
  // throws, the nodes made before it stay in the tree and in `made`.
  Walk(name, skip_last, encoding, &made, node, end);
  return node;
}

std::optional<uint32_t> FolderTree::Find(std::string_view name, bool skip_last,
                                         NameEncoding encoding, size_t& end) const {
  uint32_t node = kRoot;
  try {
    if (!const_cast<FolderTree*>(this)->Walk(name, skip_last, encoding, nullptr, node, end)) {
      return std::nullopt;
    }
  } catch (const std::range_error&) {
    return std::nullopt;  // bytes that do not decode name no folder of the tree
  }
  return node;
}

// Without `made`, the walk changes nothing: it only looks nodes up.
bool FolderTree::Walk(std::string_view name, bool skip_last, NameEncoding encoding,
                      std::vector<uint32_t>* made, uint32_t& node, size_t& end) {
  node = kRoot;
  end = 0;
  size_t start = 0;
  // `<=` lets an empty last element be seen: with `skip_last`, "a/b/" drops only that one and
  // leads to b with `end` 3, while "a/b" leads to a with `end` 1.
  while (start <= name.size()) {
    size_t stop = start;
    while (stop < name.size() && !IsNameSeparator(name[stop])) ++stop;
    if (stop == name.size() && skip_last) break;
    const std::string_view element = name.substr(start, stop - start);
    start = stop + 1;
    if (element.empty() || element == ".") continue;
    std::string spelling = SpellingKey(node, element);
    if (const auto spelled = spellings_.find(spelling); spelled != spellings_.end()) {
      node = spelled->second;
      end = stop;
      continue;
    }
    std::u16string decoded;
    AppendDecodedName(element, encoding, decoded);
    // Built before `decoded` is moved into the new node.
    std::u16string key = NameKey(node, decoded);
    if (const auto named = names_.find(key); named != names_.end()) {
      node = named->second;
      // The next lookup of these bytes needs no decoding.
      if (made != nullptr) spellings_.emplace(std::move(spelling), node);
    } else {
      if (made == nullptr) return false;
      const uint32_t id = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{node, std::move(decoded)});
      spellings_.emplace(std::move(spelling), id);
      names_.emplace(std::move(key), id);
      made->push_back(id);
      node = id;
    }
    end = stop;
  }
  return true;
}

const platform::Folder* FolderOpener::FindHeld(uint32_t node) {
  for (size_t i = 0; i < held_.size(); ++i) {
    if (held_[i].node != node) continue;
    // Nodes 5, 3, 9 become 9, 5, 3 when 9 is found. Only the pointers move, so a Folder keeps its
    // address.
    std::rotate(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(i),
                held_.begin() + static_cast<ptrdiff_t>(i) + 1);
    return held_.front().folder.get();
  }
  return nullptr;
}

const platform::Folder& FolderOpener::Keep(uint32_t node, platform::Folder folder) {
  // The last one is the least recently used. OpenFrom's parent, if held, is at the front and so
  // outlives this.
  if (held_.size() == kHeld) held_.pop_back();
  held_.insert(held_.begin(), Held{node, std::make_unique<platform::Folder>(std::move(folder))});
  return *held_.front().folder;
}

const platform::Folder* FolderOpener::Open(uint32_t node, uint32_t& error) {
  if (node == FolderTree::kRoot) return &staging_;
  if (const platform::Folder* held = FindHeld(node)) return held;
  return OpenFrom(node, error);
}

const platform::Folder* FolderOpener::OpenFrom(uint32_t node, uint32_t& error) {
  // Down from the nearest folder held (the staging folder at worst), one
  // element at a time.
  std::vector<uint32_t> chain;
  // With only a held, a/b/c gives the chain c, b, which is then opened in reverse.
  const platform::Folder* parent = nullptr;
  for (uint32_t at = node; parent == nullptr; at = tree_.Parent(at)) {
    if (at == FolderTree::kRoot) {
      parent = &staging_;
    } else if (const platform::Folder* held = FindHeld(at)) {
      parent = held;
    } else {
      chain.push_back(at);
    }
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    platform::Folder folder;
    if (!folder.OpenIn(*parent, tree_.Name(*it))) {
      error = platform::LastError();
      if (error != platform::kErrorTooManyOpenFiles || held_.empty()) return nullptr;
      // The folders held for later are what a walk alone does not need.
      platform::Folder keep;
      const bool parent_held = parent != &staging_;
      // A held parent is at the front here, and is moved out because clearing the list would close
      // it.
      if (parent_held) keep = std::move(*held_.front().folder);
      held_.clear();
      if (parent_held) parent = &Keep(tree_.Parent(*it), std::move(keep));
      if (!folder.OpenIn(*parent, tree_.Name(*it))) {
        error = platform::LastError();
        return nullptr;
      }
    }
    parent = &Keep(*it, std::move(folder));
  }
  return parent;
}

bool FolderOpener::Create(uint32_t node, platform::FolderAccess access, uint32_t& error) {
  const platform::Folder* parent = Open(tree_.Parent(node), error);
  if (parent == nullptr) return false;
  platform::Folder folder;
  if (!folder.CreateIn(*parent, tree_.Name(node), access)) {
    error = platform::LastError();
    return false;
  }
  // Held at the front, so that its subfolders can be made next without reopening it.
  Keep(node, std::move(folder));
  return true;
}

}  // namespace ombrel
