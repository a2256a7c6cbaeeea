#include "fs/working_folder.h"

#include <vector>

#include "fs/errors.h"
#include "platform/win32.h"
#include "text/text.h"

namespace ombrel {

std::u16string CurrentDirectory() {
  std::vector<char16_t> buffer(260);
  uint32_t length;
  for (;;) {
    length = platform::GetCurrentDirectoryW(static_cast<uint32_t>(buffer.size()), buffer.data());
    if (length == 0 || length < buffer.size()) break;
    // Too small: the call reported the size it needs, terminating zero included.
    buffer.resize(length);
  }
  if (length == 0) throw FileSystemError("current_path()", platform::LastError());
  return std::u16string(buffer.data(), length);
}

std::string ManifestPath() { return WideToNarrowPath(CurrentDirectory()) + "\\manifest.dat"; }

void CopyManifest(const std::string& from, const std::string& to) {
  const std::u16string source = NarrowToWidePath(from);
  const std::u16string target = NarrowToWidePath(to);
  // A manifest from installation media or a package cache is often marked
  // read-only, and CopyFileW copies the mark.
  if (!platform::CopyFileW(source, target, /*fail_if_exists=*/true) ||
      !platform::MakeWritable(target)) {
    throw FileSystemError("copy_file", platform::LastError(), source, target);
  }
}

}  // namespace ombrel
