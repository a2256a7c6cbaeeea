// Read-only access to one zip archive through minizip's unzip interface: an
// index of its entries and folders, built and checked at open. Reading an
// entry's data is EntryReader's (entry_reader.h), from the offsets the index
// records, on any thread.
//
// Writes nothing to the run log; its callers report. Failures come back as
// plain results (false, or a minizip error code kept with the entry), never
// as exceptions, except for running out of memory.
#ifndef OMBREL_ARCHIVE_ZIP_ARCHIVE_H_
#define OMBREL_ARCHIVE_ZIP_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace ombrel {

class ArchiveStream;

/// How an entry's local header disagrees with its central directory record,
/// in what a reader that follows local headers would read otherwise.
enum class LocalMismatch : uint8_t {
  kNone,
  kName,        // the name's bytes, or the name its Unicode Path field gives
  kMethod,      // the compression method
  kFlags,       // encrypted, patch data, strong encryption (bits 0, 5, 6), or
                // for a name beyond ASCII the UTF-8 flag (bit 11)
  kDescriptor,  // sizes after the data (bit 3), and no data descriptor there
                // holding the record's CRC-32 and sizes
};

/// What the index records of an entry's data: all that reading it needs.
struct EntryData {
  /// General purpose bit flags of the central directory record, with bit 13
  /// (a masked local header) also when only the local header sets it.
  uint16_t flags = 0;
  LocalMismatch local_mismatch = LocalMismatch::kNone;
  /// The compression method of the central directory record.
  uint16_t method = 0;
  uint32_t crc = 0;
  /// Where the data starts in the archive file, behind its local header.
  uint64_t offset = 0;
  uint64_t compressed_size = 0;
  /// The uncompressed size.
  uint64_t size = 0;
  /// 0, or minizip's code for a local header that does not match the record
  /// (the entry cannot be extracted; the extraction says so in its turn).
  int open_error = 0;
};

/// One entry of the archive as the index records it.
struct ZipEntry {
  /// The name as stored: every byte of it, no re-encoding. When the record's
  /// Unicode Path extra field (0x7075) names the stored bytes (its CRC-32 is
  /// theirs), the UTF-8 name it gives, with `utf8_flag` set.
  std::string name;
  /// The bytes the record stores as its name when the Unicode Path field
  /// replaced them in `name`; empty otherwise.
  std::string stored_name;
  /// The folder the entry lies in by the parent rule (an element of the
  /// archive's folder set); empty for an entry at the top level.
  std::string_view parent;
  /// The name ends in '/' or '\': a folder entry, which has no content.
  bool is_folder = false;
  /// General purpose flag bit 11: the writer declares the name UTF-8.
  bool utf8_flag = false;
  EntryData data;
};

class ZipArchive {
 public:
  ZipArchive();
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  /// Closes any open archive, opens `path` (a regular file) and indexes
  /// every record of its central directory, read by the directory's size.
  /// False, with the archive closed, when it cannot be opened, its end does
  /// not read one way (ReadArchiveEnd in zip_archive.cc), bytes in front of
  /// the archive hold a record where the end record's offset points, a
  /// record or an extra field cannot be read whole by its own length, the
  /// records found differ from the end record's count other than by a
  /// multiple of 65,536 (a 16-bit count that wrapped), the local headers,
  /// data and data descriptors of two entries overlap, or a local header
  /// that no record names stands before the directory. An archive that is
  /// nothing but an end-of-central-directory record opens with no entries.
  /// How an entry's local header or data descriptor disagrees with its
  /// record is kept with the entry's data, for the extraction to report in
  /// its turn.
  bool Open(const std::string& path);
  /// Closes the archive; does nothing when none is open.
  void Close();
  /// True between a successful Open and Close.
  bool IsOpen() const { return open_; }

  /// A copy of the distinct parent folders of all entries, ordered byte-wise.
  std::set<std::string> GetFolders() const;
  /// A copy of the names of the file entries, in central-directory order.
  std::vector<std::string> GetFiles() const;
  /// Every entry, folder entries and entries without a name included, in
  /// central-directory order. Valid until the next Open or Close.
  const std::vector<ZipEntry>& Entries() const { return entries_; }

  /// The open archive file, for positional reads of entries' data from any
  /// thread; and its size at open. Valid until the next Open or Close.
  const platform::File& File() const;
  uint64_t FileSize() const;

  /// Where the central directory lies (zip_archive.cc).
  struct Place;

 private:
  bool BuildIndex(const Place& place);

  // minizip's reading of the file (archive_stream.h), kept behind this
  // class, so that neither minizip's nor zlib's macros reach its users.
  std::unique_ptr<ArchiveStream> stream_;
  void* handle_ = nullptr;  // unzFile; null also for an open archive without entries
  bool open_ = false;
  std::vector<ZipEntry> entries_;
  std::set<std::string> folders_;
};

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_ZIP_ARCHIVE_H_
