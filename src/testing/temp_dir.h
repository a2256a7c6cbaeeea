// A fresh, empty folder per test, removed afterwards. Folders are made under
// the build tree's test-tmp folder, never in the machine's temp folder. Names
// are UTF-8 text on every platform.
#ifndef OMBREL_TESTING_TEMP_DIR_H_
#define OMBREL_TESTING_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.h"

namespace ombrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder.
  const std::filesystem::path& path() const { return path_; }
  /// `relative` below the folder, as a generic ('/') UTF-8 string.
  std::string Join(const std::string& relative) const;

  /// Writes `content` to `relative`, making the folders above it.
  void WriteFile(const std::string& relative, const std::string& content) const;
  /// The content of `relative`; empty when it cannot be read.
  std::string ReadFile(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  void MakeFolder(const std::string& relative) const;
  /// Sets the permission bits of `relative` to `permissions`.
  void SetPermissions(const std::string& relative, std::filesystem::perms permissions) const;
  /// Makes `link` a symbolic link to `target` (both relative); empty when it
  /// was made, else why it cannot be here (Wine, for one, makes none).
  std::string MakeLink(const std::string& target, const std::string& link) const;
  /// Makes `link` another hard link of the file `target` (both relative);
  /// empty when it was made, else why it cannot be here.
  std::string MakeHardLink(const std::string& target, const std::string& link) const;
  /// Makes `relative` read-only, or writable again: the owner's write
  /// permission on POSIX, the read-only attribute on Windows (folders too).
  void SetReadOnly(const std::string& relative, bool read_only) const;
  /// True when `relative` is read-only, as SetReadOnly makes it.
  bool IsReadOnly(const std::string& relative) const;
  /// Every entry below `relative`, relative to it, folders ending in '/', sorted.
  std::vector<std::string> ListTree(const std::string& relative = "") const;

 private:
  std::filesystem::path Below(const std::string& relative) const;

  std::filesystem::path path_;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_TEMP_DIR_H_
