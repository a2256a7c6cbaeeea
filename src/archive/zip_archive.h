// Read-only access to one zip archive through minizip's unzip interface: an
// index of its entries and folders, built at open, and whole-entry reads.
// Writes nothing to the run log; its callers report. Failures come back as
// plain results (false, or a minizip error code), never as exceptions, except
// for running out of memory.
#ifndef OMBREL_ARCHIVE_ZIP_ARCHIVE_H_
#define OMBREL_ARCHIVE_ZIP_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_stream.h"

struct unz_file_info64_s;

namespace ombrel {

/// Where an entry's record stands in the central directory (minizip's
/// unz64_file_pos), so that the entry can be selected without a search.
struct ZipEntryPosition {
  uint64_t offset_in_directory = 0;
  uint64_t number = 0;
};

/// One entry of the archive as the index records it.
struct ZipEntry {
  /// The name as stored: every byte of it, no re-encoding.
  std::string name;
  /// The folder the entry lies in by the parent rule (an element of the
  /// archive's folder set); empty for an entry at the top level.
  std::string_view parent;
  /// The name ends in '/' or '\': a folder entry, which has no content.
  bool is_folder = false;
  /// General purpose flag bit 11: the writer declares the name UTF-8.
  bool utf8_flag = false;
  ZipEntryPosition position;
};

/// A grow-only byte buffer that ZipArchive::ReadEntry fills. Reused across
/// entries, it allocates only for an entry larger than every one before it.
class EntryBuffer {
 public:
  /// Room for `size` bytes; the earlier content is not kept.
  char* Reserve(size_t size);
  const char* data() const { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

/// What ZipArchive::ReadEntry delivered.
struct EntryRead {
  /// The uncompressed size that the archive declares for the entry.
  uint64_t size = 0;
  /// Bytes delivered into the buffer.
  uint64_t count = 0;
  /// 0, or minizip's negative code of the call that ended the read early.
  int error = 0;
};

class ZipArchive {
 public:
  /// The largest entry that is read: a read call counts in signed 32 bits.
  static constexpr uint64_t kMaxEntrySize = 2147483647;
  /// CloseEntry's result when the data read does not match its CRC-32
  /// (minizip's UNZ_CRCERROR).
  static constexpr int kCrcMismatch = -105;

  ZipArchive();
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  /// Closes any open archive, opens `path` and indexes every entry that the
  /// archive's global information counts. False, with the archive closed,
  /// when it cannot be opened or an entry cannot be indexed. An archive that
  /// is nothing but an end-of-central-directory record opens with no entries.
  bool Open(const std::string& path);
  /// Closes the open entry and the archive; does nothing when none is open.
  void Close();
  /// True between a successful Open and Close.
  bool IsOpen() const { return open_; }

  /// A copy of the distinct parent folders of all entries, ordered byte-wise.
  std::set<std::string> GetFolders() const;
  /// A copy of the names of the file entries, in central-directory order.
  std::vector<std::string> GetFiles() const;
  /// Every entry with a non-empty name, folder entries included, in
  /// central-directory order. Valid until the next Open or Close.
  const std::vector<ZipEntry>& Entries() const { return entries_; }

  /// Selects the first entry named `name` (ASCII case ignored, at most 255
  /// bytes) and opens it for reading. Returns IsEntryOpen().
  bool OpenEntry(const std::string& name);
  /// Selects Entries()[index] by its position and opens it. Returns IsEntryOpen().
  bool OpenEntryAt(size_t index);
  /// True while an entry is open for reading.
  bool IsEntryOpen() const { return entry_open_; }
  /// minizip's code for the last failed selection, open or close of an entry.
  int LastError() const { return last_error_; }

  /// Reads the open entry whole into `buffer`: a compressed entry by calling
  /// minizip until the declared size is reached or a read delivers nothing, a
  /// stored one straight from the file with the results minizip would give.
  /// An entry above kMaxEntrySize is not read (count 0).
  EntryRead ReadEntry(EntryBuffer& buffer);
  /// Closes the open entry. After a read of all its data, minizip compares
  /// the CRC-32 here: kCrcMismatch on a mismatch. 0 when all is well or no
  /// entry was open.
  int CloseEntry();

 private:
  bool BuildIndex();
  void ReadStored(const unz_file_info64_s& info, char* data, EntryRead& read);

  ArchiveStream stream_;    // the file under handle_
  void* handle_ = nullptr;  // unzFile; null also for an open archive without entries
  bool open_ = false;
  bool entry_open_ = false;
  bool stored_read_ = false;          // the open stored entry's data was delivered
  bool stored_crc_mismatch_ = false;  // ... and does not match its CRC-32
  int last_error_ = 0;
  std::vector<ZipEntry> entries_;
  std::set<std::string> folders_;
};

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_ZIP_ARCHIVE_H_
