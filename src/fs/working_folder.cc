/*
 * Reads the process's working folder and writes a manifest, already held in memory, into a staging
 * folder. The source is not read again here; it only supplies permissions, so the copy holds
 * exactly the bytes the caller passed in.
 */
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
    // Success returns the length without the terminating zero: 259 units fit the first buffer,
    // while 260 report 261 and go round again. It loops because the folder can change between
    // calls.
    if (length == 0 || length < buffer.size()) break;
    // Too small: the call reported the size it needs, terminating zero included.
    buffer.resize(length);
  }
  if (length == 0) throw RunError::FileSystem("current_path()", platform::LastError());
  return std::u16string(buffer.data(), length);
}

std::string ManifestPath() {
  const std::optional<std::string> folder = WideToNarrowPath(CurrentDirectory());
  if (!folder) throw RunError::System(platform::kErrorNoUnicodeTranslation);
  return *folder + "\\manifest.dat";
}

ManifestCopy CopyManifest(const std::string& from, const platform::File& source,
                          const std::string& bytes, const platform::Folder& folder,
                          const std::string& folder_path, const std::u16string& name) {
  const std::optional<std::u16string> wide_from = NarrowToWidePath(from);
  const std::optional<std::u16string> wide_folder = NarrowToWidePath(folder_path);
  // Checked before the target is created, so an unconvertible path leaves nothing behind.
  if (!wide_from || !wide_folder) throw RunError::System(platform::kErrorNoUnicodeTranslation);
  const std::u16string& source_path = *wide_from;
  const std::u16string target_path = *wide_folder + u'\\' + name;
  const auto fail = [&](uint32_t code) {
    throw RunError::FileSystem("copy_file", code, source_path, target_path);
  };
  ManifestCopy copy;
  copy.bytes = bytes;
  platform::File target;
  if (!target.CreateIn(folder, name)) fail(platform::LastError());
  // Evaluation stops at the first step that fails, so the error code read below belongs to that
  // step.
  if (!target.Write(copy.bytes.data(), copy.bytes.size()) || !target.CopyPermissionsFrom(source) ||
      !target.Commit() || !target.GetIdentity(copy.identity)) {
    const uint32_t code = platform::LastError();
    target.Remove(folder, name);
    fail(code);
  }
  copy.generation = target.Generation();
  if (!target.Close()) {
    // Saved first, since the removal may overwrite the last error.
    const uint32_t code = platform::LastError();
    folder.RemoveFile(name, copy.identity);
    fail(code);
  }
  return copy;
}

}  // namespace ombrel
