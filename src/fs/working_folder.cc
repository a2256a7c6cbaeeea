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

ManifestCopy CopyManifest(const std::string& from, const platform::Folder& folder,
                          const std::string& folder_path, const std::u16string& name) {
  const std::u16string source_path = NarrowToWidePath(from);
  const std::u16string target_path = NarrowToWidePath(folder_path) + u'\\' + name;
  const auto fail = [&](uint32_t code) {
    throw FileSystemError("copy_file", code, source_path, target_path);
  };
  platform::File source;
  if (!source.OpenToRead(source_path)) fail(platform::LastError());
  ManifestCopy copy;
  char chunk[64 * 1024];
  for (;;) {
    const int64_t got = source.Read(chunk, sizeof chunk);
    if (got < 0) fail(platform::LastError());
    if (got == 0) break;
    copy.bytes.append(chunk, static_cast<size_t>(got));
  }
  platform::File target;
  if (!target.CreateIn(folder, name)) fail(platform::LastError());
  if (!target.Write(copy.bytes.data(), copy.bytes.size()) || !target.CopyPermissionsFrom(source) ||
      !target.Commit() || !target.GetIdentity(copy.identity)) {
    const uint32_t code = platform::LastError();
    target.Remove(folder, name);
    fail(code);
  }
  if (!target.Close()) {
    const uint32_t code = platform::LastError();
    folder.RemoveFile(name, copy.identity);
    fail(code);
  }
  return copy;
}

}  // namespace ombrel
