// What the two bodies of the platform layer share.
#include "platform/win32.h"

#include <atomic>

#include "platform/remove_tree.h"

namespace ombrel::platform {
namespace {

// Set by a test while no run's threads are at work; read from any thread.
std::atomic<TestHook> test_hook{nullptr};

}  // namespace

std::vector<RemoveFailure> RemoveContents(const Folder& folder, const std::u16string& path,
                                          base::WorkPool* helpers, const std::u16string& keep) {
  return internal::RemoveListed(internal::HostTreeOps(), folder, path, helpers, keep);
}

std::u16string LongPath(std::u16string_view full_path) {
  const auto is_separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  const auto is_letter = [](char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  };
  const auto is_drive = [&](std::u16string_view text) {
    return text.size() >= 2 && is_letter(text[0]) && text[1] == u':' &&
           (text.size() == 2 || is_separator(text[2]));
  };
  // The root that ".." never climbs above, and where the elements begin.
  std::u16string root = u"\\\\?\\";
  std::u16string_view rest;
  size_t fixed = 0;  // elements of the rest that belong to the root (server, share)
  if (full_path.size() >= 4 && is_separator(full_path[0]) && is_separator(full_path[1]) &&
      (full_path[2] == u'?' || full_path[2] == u'.') && is_separator(full_path[3])) {
    const std::u16string_view device = full_path.substr(4);
    const bool unc =
        device.size() >= 4 && is_separator(device[3]) && FoldCase(device.substr(0, 3)) == u"UNC";
    if (unc) {
      root += u"UNC";
      rest = device.substr(4);
      fixed = 2;
    } else if (is_drive(device)) {
      root += device.substr(0, 2);
      rest = device.substr(2);
    } else {
      // Another device (a volume by its GUID, GLOBALROOT): its name is the root.
      size_t end = 0;
      while (end < device.size() && !is_separator(device[end])) ++end;
      if (end == 0) return std::u16string();
      root += device.substr(0, end);
      rest = device.substr(end);
    }
  } else if (full_path.size() >= 2 && is_separator(full_path[0]) && is_separator(full_path[1])) {
    root += u"UNC";
    rest = full_path.substr(2);
    fixed = 2;
  } else if (is_drive(full_path) && full_path.size() > 2) {
    root += full_path.substr(0, 2);
    rest = full_path.substr(2);
  } else {
    return std::u16string();
  }
  std::vector<std::u16string_view> elements;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::u16string_view element = rest.substr(start, end - start);
    if (element == u"..") {
      if (elements.size() > fixed) elements.pop_back();
    } else if (!element.empty() && element != u".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  if (elements.size() < fixed) return std::u16string();
  std::u16string path = root;
  for (const std::u16string_view element : elements) {
    path += u'\\';
    path += element;
  }
  // A root is a folder only with its separator: \\?\C: names the volume.
  if (elements.size() == fixed) path += u'\\';
  return path;
}

void SetTestHookForTesting(TestHook hook) { test_hook = hook; }

void internal::CallTestHook(TestPoint point, const std::u16string& name) {
  if (const TestHook hook = test_hook.load()) hook(point, name);
}

bool internal::HasTestHook() { return test_hook.load() != nullptr; }

File::~File() { Close(); }

}  // namespace ombrel::platform
