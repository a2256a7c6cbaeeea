// Read-only access to one zip archive through minizip's unzip interface: an
// index of its file entries and folders, built at open, and whole-entry reads.
// Writes nothing to the run log; its callers report.
#ifndef OMBREL_ARCHIVE_ZIP_ARCHIVE_H_
#define OMBREL_ARCHIVE_ZIP_ARCHIVE_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace ombrel {

class ZipArchive {
 public:
  ZipArchive();
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  /// Closes any open archive, opens `path` and builds the index.
  bool Open(const std::string& path);
  /// Closes the open entry and the archive; does nothing when none is open.
  void Close();

  /// The distinct parent folders of all entries, ordered byte-wise.
  std::set<std::string> GetFolders() const;
  /// The names of the file entries, in central-directory order.
  std::vector<std::string> GetFiles() const;

  /// Selects the first entry named `name` (ASCII case ignored) and opens it.
  bool OpenEntry(const std::string& name);
  bool IsEntryOpen() const;

 private:
  void BuildIndex();

  void* handle_ = nullptr;  // unzFile
  bool entry_open_ = false;
  std::vector<std::string> files_;
  std::set<std::string> folders_;
};

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_ZIP_ARCHIVE_H_
