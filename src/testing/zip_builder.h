// Zip archives for tests, made inside the tests: ZipBuilder writes sound
// archives with minizip's own zip.c; RawZipBuilder lays every record out by
// hand from fields a test can set to anything, for archives that no writer
// would make (damaged headers, wrong sizes, Zip64 records, cut files).
#ifndef OMBREL_TESTING_ZIP_BUILDER_H_
#define OMBREL_TESTING_ZIP_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"

namespace ombrel::testing {

/// How an entry's data is stored.
enum class ZipMethod { kStored, kDeflated };

/// The choices for one entry that ZipBuilder writes.
struct ZipEntryOptions {
  ZipMethod method = ZipMethod::kDeflated;
  /// Write the local header with Zip64 sizes (zip.c's zip64 = 1).
  bool zip64 = false;
  /// Set general purpose bit 11: the name is UTF-8.
  bool utf8_flag = false;
};

/// Builds an archive with minizip's zip.c, entries in the order added.
class ZipBuilder {
 public:
  /// A file entry holding `content`.
  ZipBuilder& File(const std::string& name, const std::string& content,
                   ZipEntryOptions options = {});
  /// A folder entry: `name` as given (a folder entry's name ends in '/' or '\').
  ZipBuilder& Folder(const std::string& name);
  /// Writes the archive to `path`; false (and a test failure) when zip.c fails.
  bool Write(const std::string& path) const;

 private:
  struct Entry {
    std::string name;
    std::string content;
    ZipEntryOptions options;
  };
  std::vector<Entry> entries_;
};

/// The small package most end-to-end tests stage: the folder entry rules/,
/// rules/a.json and b.txt.
ZipBuilder SmallRulesPackage();
/// What a run stages of it, as TempDir::ListTree lists the staging folder.
extern const Lines kSmallRulesStaged;

/// CRC-32 of `data`, as zlib computes it.
uint32_t Crc32(const std::string& data);
/// `data` as a raw deflate stream (no zlib header), as zip entries hold it.
std::string Deflate(const std::string& data);

/// One entry of a hand-laid archive. Every field goes into the records as it
/// stands, so a test can make any of them wrong.
struct RawEntry {
  std::string name;        // in the central directory record
  std::string local_name;  // in the local header
  std::string data;        // the bytes after the local header, compressed already
  uint16_t method = 0;     // 0 stored, 8 deflated
  uint16_t flags = 0;      // general purpose bits
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  /// Record the sizes and offset as 0xFFFFFFFF with a Zip64 extra field, in
  /// both headers.
  bool zip64 = false;
  /// Extra field bytes after the Zip64 field (if any), as they stand.
  std::string central_extra;
  std::string local_extra;
  /// The local header's own general purpose bits and method, when they are
  /// to differ from the record's.
  std::optional<uint16_t> local_flags;
  std::optional<uint16_t> local_method;
  /// The record's comment.
  std::string comment;
};

/// One extra field block: its id, its length, `data`.
std::string ExtraBlock(uint16_t id, const std::string& data);
/// A size and a compressed size as a Zip64 block holds them (8 bytes each).
std::string Zip64Sizes(uint64_t size, uint64_t compressed_size);
/// A data descriptor: the CRC-32 and sizes that follow an entry's data when
/// its general purpose bit 3 is set, after the signature PK\7\8 when
/// `signature`, the sizes in 8 bytes each when `wide` (4 otherwise).
std::string DataDescriptor(uint32_t crc, uint64_t compressed_size, uint64_t size, bool signature,
                           bool wide = false);
/// An Info-ZIP Unicode Path block (0x7075, version 1) naming `stored` (the
/// CRC-32 is `stored`'s) as the UTF-8 name `utf8`.
std::string UnicodePathBlock(const std::string& stored, const std::string& utf8);

/// Where the records of a built archive start, for tests that damage them.
struct RawLayout {
  std::vector<size_t> local_headers;
  std::vector<size_t> data;  // first byte of each entry's data
  std::vector<size_t> central_headers;
  size_t end_record = 0;        // the classic end-of-central-directory record
  size_t zip64_end_record = 0;  // and the Zip64 one, when there is one
};

/// Lays out local headers with data, the central directory and the end
/// records (with a Zip64 end record and locator when asked), in that order.
class RawZipBuilder {
 public:
  /// A stored entry with true sizes and CRC; the returned entry may be changed
  /// until the next Add.
  RawEntry& AddStored(const std::string& name, const std::string& content);
  /// A deflated entry with true sizes and CRC.
  RawEntry& AddDeflated(const std::string& name, const std::string& content);
  RawEntry& entry(size_t index) { return entries_[index]; }

  /// Bytes before the first local header (a self-extractor stub, junk).
  void set_prefix(const std::string& prefix) { prefix_ = prefix; }
  /// Write a Zip64 end-of-central-directory record and locator, and 0xFFFF /
  /// 0xFFFFFFFF in the classic end record.
  void set_zip64_end(bool zip64_end) { zip64_end_ = zip64_end; }
  /// The archive's comment, and bytes after it.
  void set_comment(const std::string& comment) { comment_ = comment; }
  void set_suffix(const std::string& suffix) { suffix_ = suffix; }
  /// The entry count written into the end records; the true count otherwise.
  void set_entry_count(uint64_t count) {
    entry_count_ = count;
    entry_count_set_ = true;
  }

  /// The archive's bytes; `layout`, when given, receives where records start.
  std::string Build(RawLayout* layout = nullptr) const;
  /// Builds and writes to `path`; false (and a test failure) when it cannot.
  bool Write(const std::string& path, RawLayout* layout = nullptr) const;

 private:
  std::vector<RawEntry> entries_;
  std::string prefix_;
  std::string comment_;
  std::string suffix_;
  bool zip64_end_ = false;
  uint64_t entry_count_ = 0;
  bool entry_count_set_ = false;
};

/// Two readings of one file: an archive whose end record's directory holds
/// `name` with `seen`, and whose end record's comment holds the locator of a
/// second directory (before the first) that holds `name` with `hidden`.
std::string ArchiveWithHiddenDirectory(const std::string& name, const std::string& seen,
                                       const std::string& hidden);

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_ZIP_BUILDER_H_
