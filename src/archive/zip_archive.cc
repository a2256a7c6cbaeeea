#include "archive/zip_archive.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>

#include <unzip.h>
#include <zlib.h>

#include "archive/archive_stream.h"
#include "archive/entry_name.h"
#include "text/text.h"

namespace ombrel {

// Where the central directory lies: the records fill [end - size, end) of
// the file, `end` being where the (Zip64) end record starts; `offset` is the
// first record's position as the end record states it, which the records'
// own offsets count from (minizip's too).
struct ZipArchive::Place {
  uint64_t end = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t count = 0;
  bool zip64 = false;
};

namespace {

unzFile AsHandle(void* handle) { return static_cast<unzFile>(handle); }

// The fixed parts of the records read here.
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64EndRecordSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kCentralRecordSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr char kEndRecordSignature[] = "PK\x05\x06";
constexpr char kZip64EndRecordSignature[] = "PK\x06\x06";
constexpr char kZip64LocatorSignature[] = "PK\x06\x07";
constexpr char kCentralRecordSignature[] = "PK\x01\x02";
constexpr char kLocalHeaderSignature[] = "PK\x03\x04";
constexpr char kDataDescriptorSignature[] = "PK\x07\x08";
// A data descriptor at its longest: the signature, the CRC-32, two 8-byte sizes.
constexpr size_t kLongestDataDescriptor = 24;
// How far back from the end of the file minizip looks for an end record.
constexpr uint64_t kSearchBack = 0xFFFF;
// A classic end record counts entries in 16 bits.
constexpr uint64_t kCountWrap = 0x10000;
constexpr uint64_t kEscape16 = 0xFFFF;
constexpr uint64_t kEscape32 = 0xFFFFFFFF;

// General purpose flag bits.
constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint16_t kFlagDataDescriptor = 1u << 3;
constexpr uint16_t kFlagPatchData = 1u << 5;
constexpr uint16_t kFlagStrongEncryption = 1u << 6;
constexpr uint16_t kFlagUtf8 = 1u << 11;
constexpr uint16_t kFlagMaskedHeader = 1u << 13;
// The bits a local header must share with its record: how its data is to
// be read. Real writers leave the others (the data descriptor's bit 3 among
// them) as they are.
constexpr uint16_t kSharedFlags = kFlagEncrypted | kFlagPatchData | kFlagStrongEncryption;

// Extra field blocks this reader gives a meaning to.
constexpr uint16_t kZip64Block = 0x0001;
constexpr uint16_t kUnicodePathBlock = 0x7075;

uint64_t LittleEndian(const unsigned char* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

uint64_t LittleEndian(std::string_view bytes, size_t at, size_t count) {
  return LittleEndian(reinterpret_cast<const unsigned char*>(bytes.data()) + at, count);
}

// Reads `count` bytes at `offset` whole.
bool ReadRecord(ArchiveStream& stream, uint64_t offset, void* record, size_t count) {
  return stream.ReadAt(offset, record, count) == count;
}

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- The end of the archive ---------------------------------------------------

// The fields of a classic end record that a Zip64 end record widens.
struct WidenedField {
  size_t classic_at;
  size_t classic_width;
  size_t zip64_at;
  size_t zip64_width;
};
constexpr WidenedField kWidenedFields[] = {
    {4, 2, 16, 4},   // this disk
    {6, 2, 20, 4},   // the disk the directory starts on
    {8, 2, 24, 8},   // entries on this disk
    {10, 2, 32, 8},  // entries
    {12, 4, 40, 8},  // the directory's size
    {16, 4, 48, 8},  // its offset
};

// Field `i` of kWidenedFields in a classic end record, or in a Zip64 one.
uint64_t EndField(std::string_view record, bool zip64, size_t i) {
  const WidenedField& field = kWidenedFields[i];
  return zip64 ? LittleEndian(record, field.zip64_at, field.zip64_width)
               : LittleEndian(record, field.classic_at, field.classic_width);
}

// The directory as an end record (`at` in the file) places it; false unless
// it names one disk, the first, holding every entry.
bool TakePlace(std::string_view record, bool zip64, uint64_t at, ZipArchive::Place& place) {
  if (EndField(record, zip64, 0) != 0 || EndField(record, zip64, 1) != 0 ||
      EndField(record, zip64, 2) != EndField(record, zip64, 3)) {
    return false;
  }
  place.end = at;
  place.count = EndField(record, zip64, 3);
  place.size = EndField(record, zip64, 4);
  place.offset = EndField(record, zip64, 5);
  place.zip64 = zip64;
  return true;
}

// The end of the archive, read one way only. The classic end record is the
// last of its signature within the final 64 KiB, and its comment fits the
// file (bytes after the comment are allowed, as every reader allows them);
// no classic end record is no zip. A Zip64 end record counts only through a
// locator that stands immediately before the classic record (naming disk 0
// of 1, which is what makes it one): the Zip64 record stands exactly where
// the locator says and ends
// where the locator begins (a record without extensible data, as readers
// that take it from just before the locator read it), and each classic
// field is its escape value or the Zip64 value. One disk only. `record_at`
// receives where the classic record starts. Locators and Zip64 records
// elsewhere mean nothing here; the caller checks that minizip took the same
// records.
bool ReadArchiveEnd(ArchiveStream& stream, ZipArchive::Place& place, uint64_t& record_at) {
  const uint64_t size = stream.size();
  if (size < kEndRecordSize) return false;
  const uint64_t back = std::min<uint64_t>(size, kEndRecordSize + 0xFFFF);
  std::string tail(static_cast<size_t>(back), '\0');
  if (stream.ReadAt(size - back, tail.data(), back) != back) return false;
  const size_t found = tail.rfind(kEndRecordSignature, tail.size() - 4, 4);
  if (found == std::string::npos || tail.size() - found < kEndRecordSize) return false;
  const std::string_view record = std::string_view(tail).substr(found, kEndRecordSize);
  const uint64_t at = size - back + found;
  if (LittleEndian(record, 20, 2) > size - at - kEndRecordSize) return false;
  record_at = at;

  // A locator's signature whose fields name another disk is no locator:
  // those are the last bytes of the directory (a record's comment), as
  // minizip and other readers take them.
  char locator[kZip64LocatorSize];
  const std::string_view located(locator, kZip64LocatorSize);
  const bool has_locator = at >= kZip64LocatorSize &&
                           ReadRecord(stream, at - kZip64LocatorSize, locator, kZip64LocatorSize) &&
                           std::memcmp(locator, kZip64LocatorSignature, 4) == 0 &&
                           LittleEndian(located, 4, 4) == 0 && LittleEndian(located, 16, 4) == 1;
  if (!has_locator) return TakePlace(record, /*zip64=*/false, at, place);
  const uint64_t locator_at = at - kZip64LocatorSize;
  if (locator_at < kZip64EndRecordSize ||
      LittleEndian(located, 8, 8) != locator_at - kZip64EndRecordSize) {
    return false;
  }
  const uint64_t zip64_at = locator_at - kZip64EndRecordSize;
  char zip64_bytes[kZip64EndRecordSize];
  if (!ReadRecord(stream, zip64_at, zip64_bytes, kZip64EndRecordSize)) return false;
  const std::string_view zip64(zip64_bytes, kZip64EndRecordSize);
  if (std::memcmp(zip64_bytes, kZip64EndRecordSignature, 4) != 0 ||
      LittleEndian(zip64, 4, 8) != kZip64EndRecordSize - 12) {
    return false;
  }
  for (size_t i = 0; i < std::size(kWidenedFields); ++i) {
    const uint64_t classic = EndField(record, false, i);
    const uint64_t escape = kWidenedFields[i].classic_width == 2 ? kEscape16 : kEscape32;
    if (classic != escape && classic != EndField(zip64, true, i)) return false;
  }
  return TakePlace(zip64, /*zip64=*/true, zip64_at, place);
}

// minizip's backward search for a record's signature: the last one that
// starts within the final 0xFFFF bytes of the file. 0 for none, as minizip
// gives it (a signature at 0 counts as none).
uint64_t SearchBackward(ArchiveStream& stream, const char* signature) {
  const uint64_t size = stream.size();
  const uint64_t back = std::min(kSearchBack, size);
  if (back < 4) return 0;
  std::string tail(static_cast<size_t>(back), '\0');
  if (stream.ReadAt(size - back, tail.data(), back) != back) return 0;
  const size_t found = tail.rfind(signature, tail.size() - 4, 4);
  return found == std::string::npos ? 0 : size - back + found;
}

// Where unzOpen takes the directory to end, found as minizip finds it: at
// the Zip64 end record that the last locator within its reach points at,
// when that locator names disk 0 of 1 and the record's signature stands
// there (anywhere: minizip looks no further); otherwise at the last classic
// end record.
void MinizipDirectoryEnd(ArchiveStream& stream, uint64_t& end, bool& zip64) {
  char record[kZip64LocatorSize];
  const uint64_t locator = SearchBackward(stream, kZip64LocatorSignature);
  if (locator != 0 && ReadRecord(stream, locator, record, kZip64LocatorSize)) {
    const std::string_view located(record, kZip64LocatorSize);
    const uint64_t at = LittleEndian(located, 8, 8);
    char signature[4];
    if (LittleEndian(located, 4, 4) == 0 && LittleEndian(located, 16, 4) == 1 && at != 0 &&
        ReadRecord(stream, at, signature, 4) &&
        std::memcmp(signature, kZip64EndRecordSignature, 4) == 0) {
      end = at;
      zip64 = true;
      return;
    }
  }
  end = SearchBackward(stream, kEndRecordSignature);
  zip64 = false;
}

// The directory as the end record places it, which must lie before that
// record.
bool DirectoryFits(const ZipArchive::Place& place) {
  return place.offset <= place.end && place.size <= place.end - place.offset;
}

// Bytes in front of the archive (a self-extractor's stub) move every record
// from where the end record's offsets put it; the directory is read where
// the end record says it ends, and the offsets count from there. Readers
// that take the offsets as they stand (and some that try them first) read
// the directory at its stated offset: a record standing there too is a
// second directory, one for each reading.
bool OneBase(ArchiveStream& stream, const ZipArchive::Place& place) {
  if (place.end - place.size == place.offset) return true;
  char signature[4];
  return !ReadRecord(stream, place.offset, signature, 4) ||
         std::memcmp(signature, kCentralRecordSignature, 4) != 0;
}

// What a reader of the central directory makes of `records` found where the
// end record counts `count`. A classic end record holds the count in 16 bits,
// and writers that go beyond 65,535 entries without a Zip64 record let it
// wrap: the records are all taken then, as other readers take them.
bool CountMatches(uint64_t records, const ZipArchive::Place& place) {
  if (records == place.count) return true;
  return !place.zip64 && records > place.count && (records - place.count) % kCountWrap == 0;
}

// ---- Extra fields ---------------------------------------------------------------

// The blocks of an extra area that this reader gives a meaning to.
struct ExtraBlocks {
  std::optional<std::string_view> zip64;
  std::optional<std::string_view> unicode_path;
};

// Walks an extra area block by block, each by its own length. False when a
// block does not fit what is left of the area, or when a block with a
// meaning here stands twice (two readers could each take another). A
// remainder too short for a block's header is no block, as readers that
// walk by the lengths leave it (some writers pad the area); minizip reads
// one there from the bytes that follow, which the caller's comparison with
// minizip's reading catches where it matters.
bool WalkExtraArea(std::string_view area, ExtraBlocks& blocks) {
  size_t at = 0;
  while (area.size() - at >= 4) {
    const uint64_t id = LittleEndian(area, at, 2);
    const size_t length = static_cast<size_t>(LittleEndian(area, at + 2, 2));
    if (length > area.size() - at - 4) return false;
    const std::string_view data = area.substr(at + 4, length);
    std::optional<std::string_view>* slot = id == kZip64Block         ? &blocks.zip64
                                            : id == kUnicodePathBlock ? &blocks.unicode_path
                                                                      : nullptr;
    if (slot != nullptr) {
      if (slot->has_value()) return false;
      *slot = data;
    }
    at += 4 + length;
  }
  return true;
}

// What an Info-ZIP Unicode Path block makes of a header's name.
enum class UnicodePath {
  kNone,       // no block, or one that names other bytes or is of another version
  kHonoured,   // the name it gives
  kMalformed,  // too short for its own fields, or honoured and naming nothing or no UTF-8
};

// The block is honoured when it is version 1 and its CRC-32 is that of the
// name the header stores, as the extractors that know it take it; one whose
// CRC-32 is another's was left behind when the name changed, and is passed
// over as they pass it over.
UnicodePath ReadUnicodePath(const std::optional<std::string_view>& block, std::string_view stored,
                            std::string& name) {
  if (!block) return UnicodePath::kNone;
  if (block->size() < 5) return UnicodePath::kMalformed;
  const uint32_t stored_crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(stored.data()), stored.size()));
  if ((*block)[0] != 1 || LittleEndian(*block, 1, 4) != stored_crc) return UnicodePath::kNone;
  const std::string_view text = block->substr(5);
  if (text.empty()) return UnicodePath::kMalformed;
  if (!Utf8ToWide(text)) return UnicodePath::kMalformed;
  name.assign(text);
  return UnicodePath::kHonoured;
}

// The lengths a Zip64 block can have: the first fields of its layout (size,
// compressed size, local header offset, each 8 bytes; disk, 4 bytes).
bool IsZip64BlockLength(size_t length) {
  return length == 0 || length == 8 || length == 16 || length == 24 || length == 28;
}

// Takes each of `fields` whose value is its escape from the Zip64 block, in
// order, each from the next 8 bytes, as every reader takes them. False when
// a field is escaped and the block does not hold it (no block, or one too
// short: a reader would take the bytes after it), or the block is no Zip64
// block's length. The block may hold more of the layout than is escaped, as
// writers add the local header offset whatever it is.
template <size_t kCount>
bool TakeZip64Fields(const std::optional<std::string_view>& block,
                     uint64_t* const (&fields)[kCount], bool disk_escaped) {
  size_t wanted = disk_escaped ? 4 : 0;
  for (uint64_t* field : fields) wanted += *field == kEscape32 ? 8 : 0;
  if (wanted == 0) return !block || IsZip64BlockLength(block->size());
  if (!block || block->size() < wanted || !IsZip64BlockLength(block->size())) return false;
  size_t next = 0;
  for (uint64_t* field : fields) {
    if (*field != kEscape32) continue;
    *field = LittleEndian(*block, next, 8);
    next += 8;
  }
  return true;
}

// ---- Central directory records and local headers ----------------------------------

// A central directory record, read from the file on its own.
struct CentralRecord {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
  size_t name_length = 0;
  size_t extra_length = 0;
  size_t comment_length = 0;
  std::string stored_name;
  UnicodePath unicode_path = UnicodePath::kNone;
  std::string unicode_name;
};

// Reads the record at `at`, which must end by `end`, taking each field
// whose classic value is its escape from the Zip64 block. False when the
// record cannot be read whole, an extra block does not fit, the Zip64 block
// does not hold exactly the fields whose classic values are escapes (in
// their order: size, compressed size, local header offset, disk; no block
// when none is), or the Unicode Path block is malformed.
bool ReadCentralRecord(ArchiveStream& stream, uint64_t at, uint64_t end, std::string& buffer,
                       CentralRecord& record) {
  char fixed_bytes[kCentralRecordSize];
  if (end - at < kCentralRecordSize || !ReadRecord(stream, at, fixed_bytes, kCentralRecordSize) ||
      std::memcmp(fixed_bytes, kCentralRecordSignature, 4) != 0) {
    return false;
  }
  const std::string_view fixed(fixed_bytes, kCentralRecordSize);
  record.flags = static_cast<uint16_t>(LittleEndian(fixed, 8, 2));
  record.method = static_cast<uint16_t>(LittleEndian(fixed, 10, 2));
  record.crc = static_cast<uint32_t>(LittleEndian(fixed, 16, 4));
  record.compressed_size = LittleEndian(fixed, 20, 4);
  record.size = LittleEndian(fixed, 24, 4);
  record.name_length = static_cast<size_t>(LittleEndian(fixed, 28, 2));
  record.extra_length = static_cast<size_t>(LittleEndian(fixed, 30, 2));
  record.comment_length = static_cast<size_t>(LittleEndian(fixed, 32, 2));
  const uint64_t disk = LittleEndian(fixed, 34, 2);
  record.local_offset = LittleEndian(fixed, 42, 4);
  const size_t variable = record.name_length + record.extra_length;
  buffer.resize(variable);
  if (end - at - kCentralRecordSize < variable + record.comment_length ||
      !ReadRecord(stream, at + kCentralRecordSize, buffer.data(), variable)) {
    return false;
  }
  record.stored_name.assign(buffer, 0, record.name_length);
  ExtraBlocks blocks;
  if (!WalkExtraArea(std::string_view(buffer).substr(record.name_length), blocks)) return false;

  uint64_t* const wide_fields[] = {&record.size, &record.compressed_size, &record.local_offset};
  if (!TakeZip64Fields(blocks.zip64, wide_fields, disk == kEscape16)) return false;
  record.unicode_path =
      ReadUnicodePath(blocks.unicode_path, record.stored_name, record.unicode_name);
  return record.unicode_path != UnicodePath::kMalformed;
}

// The same record as minizip read it: a difference means that two readings
// of the directory are possible, and the archive is taken in neither.
bool MinizipReadTheSame(const CentralRecord& record, const unz_file_info64& info,
                        const std::string& name) {
  return info.flag == record.flags && info.compression_method == record.method &&
         info.crc == record.crc && info.compressed_size == record.compressed_size &&
         info.uncompressed_size == record.size && info.size_filename == record.name_length &&
         info.size_file_extra == record.extra_length &&
         info.size_file_comment == record.comment_length &&
         std::string_view(name).substr(0, record.name_length) == record.stored_name;
}

// A local header, read from the file on its own.
struct LocalHeader {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  // The sizes read alike by every reader: none escaped, or both, from a
  // block that holds both (readers that follow local headers take both from
  // their fixed places, others take the escaped ones in order).
  bool sizes_known = true;
  std::string name;
  UnicodePath unicode_path = UnicodePath::kNone;
  std::string unicode_name;
  uint64_t data_offset = 0;  // where the entry's data starts in the file
};

enum class LocalRead {
  kRead,
  kMissing,    // no local header there: minizip says why, in its turn
  kMalformed,  // its extra area cannot be read by its own lengths
};

// Reads the local header at `at`, escaped sizes from its Zip64 block.
LocalRead ReadLocalHeader(ArchiveStream& stream, uint64_t at, std::string& buffer,
                          LocalHeader& local) {
  char fixed_bytes[kLocalHeaderSize];
  if (!ReadRecord(stream, at, fixed_bytes, kLocalHeaderSize) ||
      std::memcmp(fixed_bytes, kLocalHeaderSignature, 4) != 0) {
    return LocalRead::kMissing;
  }
  const std::string_view fixed(fixed_bytes, kLocalHeaderSize);
  local.flags = static_cast<uint16_t>(LittleEndian(fixed, 6, 2));
  local.method = static_cast<uint16_t>(LittleEndian(fixed, 8, 2));
  local.crc = static_cast<uint32_t>(LittleEndian(fixed, 14, 4));
  local.compressed_size = LittleEndian(fixed, 18, 4);
  local.size = LittleEndian(fixed, 22, 4);
  const size_t name_length = static_cast<size_t>(LittleEndian(fixed, 26, 2));
  const size_t extra_length = static_cast<size_t>(LittleEndian(fixed, 28, 2));
  buffer.resize(name_length + extra_length);
  if (!ReadRecord(stream, at + kLocalHeaderSize, buffer.data(), buffer.size())) {
    return LocalRead::kMissing;
  }
  local.name.assign(buffer, 0, name_length);
  local.data_offset = at + kLocalHeaderSize + buffer.size();
  ExtraBlocks blocks;
  if (!WalkExtraArea(std::string_view(buffer).substr(name_length), blocks)) {
    return LocalRead::kMalformed;
  }
  const bool both_escaped = local.size == kEscape32 && local.compressed_size == kEscape32;
  local.sizes_known = local.size != kEscape32 && local.compressed_size != kEscape32;
  uint64_t* const sizes[] = {&local.size, &local.compressed_size};
  if (!TakeZip64Fields(blocks.zip64, sizes, false)) {
    // Escaped sizes no block holds are a disagreement with the record (for
    // an entry whose sizes the header gives); any other block that does not
    // fit is a fault of the archive.
    if (blocks.zip64 && !IsZip64BlockLength(blocks.zip64->size())) return LocalRead::kMalformed;
    local.sizes_known = false;
  } else if (both_escaped) {
    local.sizes_known = true;
  }
  local.unicode_path = ReadUnicodePath(blocks.unicode_path, local.name, local.unicode_name);
  return local.unicode_path == UnicodePath::kMalformed ? LocalRead::kMalformed : LocalRead::kRead;
}

// What a reader that follows local headers would read otherwise than the
// directory says. A Unicode Path block only in the record is no other
// reading: the local header then names the same bytes.
LocalMismatch Compare(const CentralRecord& record, const LocalHeader& local) {
  if (local.name != record.stored_name || (local.unicode_path == UnicodePath::kHonoured &&
                                           (record.unicode_path != UnicodePath::kHonoured ||
                                            local.unicode_name != record.unicode_name))) {
    return LocalMismatch::kName;
  }
  if (local.method != record.method) return LocalMismatch::kMethod;
  const uint16_t differ = local.flags ^ record.flags;
  if ((differ & kSharedFlags) != 0 || ((differ & kFlagUtf8) != 0 && !IsAscii(record.stored_name))) {
    return LocalMismatch::kFlags;
  }
  return LocalMismatch::kNone;
}

// The length of the data descriptor at `at` when it holds the record's
// CRC-32 and sizes, with its signature or without, the sizes in 4 bytes or
// in 8 (writers differ, and readers take either); 0 when it does not.
size_t DataDescriptorLength(ArchiveStream& stream, uint64_t at, const CentralRecord& record) {
  char bytes[kLongestDataDescriptor];
  const size_t got = static_cast<size_t>(stream.ReadAt(at, bytes, sizeof bytes));
  const std::string_view read(bytes, got);
  for (const bool signed_descriptor : {true, false}) {
    if (signed_descriptor && read.substr(0, 4) != std::string_view(kDataDescriptorSignature, 4)) {
      continue;
    }
    const size_t crc_at = signed_descriptor ? 4 : 0;
    for (const size_t width : {4, 8}) {
      const size_t length = crc_at + 4 + 2 * width;
      if (length <= got && LittleEndian(read, crc_at, 4) == record.crc &&
          LittleEndian(read, crc_at + 4, width) == record.compressed_size &&
          LittleEndian(read, crc_at + 4 + width, width) == record.size) {
        return length;
      }
    }
  }
  return 0;
}

// The sizes and CRC-32 of the local header are the record's, unless the
// local header says they follow the data (bit 3).
bool SameSizes(const CentralRecord& record, const LocalHeader& local) {
  if ((local.flags & kFlagDataDescriptor) != 0) return true;
  return local.sizes_known && local.crc == record.crc &&
         local.compressed_size == record.compressed_size && local.size == record.size;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The bytes an entry takes in the file: its local header and its data.
struct Span {
  uint64_t start;
  uint64_t end;
};

// True when no two spans share a byte. One span of data shared by many
// entries would make a small package ask for many times its size.
bool NoneOverlap(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end) return false;
  }
  return true;
}

// True when a local header's signature starts in [begin, end) of the file.
bool HoldsLocalHeader(ArchiveStream& stream, uint64_t begin, uint64_t end) {
  constexpr size_t kPiece = 64 * 1024;
  std::string piece;
  for (uint64_t at = begin; at < end;) {
    // Each piece after the first starts with the last 3 bytes of the one before.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kPiece, end - at));
    piece.resize(count);
    const size_t got = static_cast<size_t>(stream.ReadAt(at, piece.data(), count));
    if (std::string_view(piece.data(), got).find(std::string_view(kLocalHeaderSignature, 4)) !=
        std::string_view::npos) {
      return true;
    }
    if (got < count || at + got >= end) break;
    at += got - 3;
  }
  return false;
}

// Bytes before the directory that no record names (padding that some
// writers leave, junk) are passed over here; a reader that follows local
// headers, as streaming readers do, would take a local header standing in
// them for one more entry, and so would one that starts at the file's first
// byte, before bytes in front of the archive. `named` holds what the records
// name, from `archive_start` (where the offsets count from) on.
bool NoOtherLocalHeader(ArchiveStream& stream, std::vector<Span>& named, uint64_t archive_start,
                        uint64_t directory_start) {
  char first[4];
  if (archive_start > 0 && ReadRecord(stream, 0, first, 4) &&
      std::memcmp(first, kLocalHeaderSignature, 4) == 0) {
    return false;
  }
  std::sort(named.begin(), named.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  uint64_t at = archive_start;
  for (const Span& span : named) {
    if (at >= directory_start) return true;
    const uint64_t gap_end = std::min(span.start, directory_start);
    if (gap_end > at && HoldsLocalHeader(stream, at, gap_end)) return false;
    at = std::max(at, span.end);
  }
  return at >= directory_start || !HoldsLocalHeader(stream, at, directory_start);
}

}  // namespace

ZipArchive::ZipArchive() : stream_(std::make_unique<ArchiveStream>()) {}

ZipArchive::~ZipArchive() { Close(); }

bool ZipArchive::Open(const std::string& path) {
  Close();
  // The archive is opened by its wide name, as every other file; a name that
  // cannot be converted names no archive that could be opened.
  const std::optional<std::u16string> wide_path = NarrowToWidePath(path);
  if (!wide_path) return false;
  // Opened once: the records are read here and by minizip from this file.
  if (!stream_->Open(*wide_path)) return false;
  Place place;
  uint64_t record_at = 0;
  if (!ReadArchiveEnd(*stream_, place, record_at) || !DirectoryFits(place) ||
      !OneBase(*stream_, place)) {
    stream_->Close();
    return false;
  }
  if (record_at == 0) {
    // unzOpen refuses an archive whose end record stands at offset 0: its
    // search reports "found at 0" and "not found" alike. Nothing can stand
    // before such a record, so it is an archive without entries when it
    // declares none.
    open_ = place.count == 0 && place.size == 0 && place.offset == 0;
    if (!open_) stream_->Close();
    return open_;
  }
  uint64_t minizip_end = 0;
  bool minizip_zip64 = false;
  MinizipDirectoryEnd(*stream_, minizip_end, minizip_zip64);
  if (minizip_end != place.end || minizip_zip64 != place.zip64) {
    stream_->Close();
    return false;
  }
  zlib_filefunc64_def functions = stream_->Functions();
  handle_ = unzOpen2_64(&*wide_path, &functions);
  if (handle_ == nullptr) {
    stream_->Close();
    return false;
  }
  open_ = true;
  if (!BuildIndex(place)) {
    Close();
    return false;
  }
  return true;
}

void ZipArchive::Close() {
  entries_.clear();
  folders_.clear();
  if (handle_ != nullptr) unzClose(AsHandle(handle_));
  handle_ = nullptr;
  stream_->Close();
  open_ = false;
}

namespace {

// Selects the record at `at` (the `index`th) in minizip and reads minizip's
// view of it, the name into `name_buffer`, which grows to the longest stored
// name so that each one arrives whole.
bool SelectRecord(unzFile handle, uint64_t at, uint64_t index, std::string& name_buffer,
                  unz_file_info64& info) {
  unz64_file_pos position = {at, index};
  if (unzGoToFilePos64(handle, &position) != UNZ_OK) return false;
  for (int round = 0; round < 2; ++round) {
    if (unzGetCurrentFileInfo64(handle, &info, name_buffer.data(),
                                static_cast<uLong>(name_buffer.size()), nullptr, 0, nullptr,
                                0) != UNZ_OK) {
      return false;
    }
    if (info.size_filename <= name_buffer.size()) return true;
    name_buffer.resize(info.size_filename);
  }
  return true;
}

// Where the selected entry's data starts, as minizip opens it raw, and its
// local header read on its own and compared with the record: nothing of the
// data is read. A header that does not match is kept with the entry, for the
// extraction to report in its turn, and so is a data descriptor that does
// not hold the record's CRC-32 and sizes where either header says they
// follow the data (a reader that follows local headers takes them from
// there). False for an archive that two readings would see differently.
// The bytes the entry spans, its data descriptor's included, go to `spans`
// when it can be read; those its local header names go to `named` whenever
// it stands there.
bool LocateData(unzFile handle, ArchiveStream& stream, const CentralRecord& record, uint64_t shift,
                std::string& local_buffer, EntryData& data, std::vector<Span>& spans,
                std::vector<Span>& named) {
  data.flags = record.flags;
  data.open_error = unzOpenCurrentFile2(handle, nullptr, nullptr, /*raw=*/1);
  if (data.open_error == UNZ_OK) {
    data.offset = unzGetCurrentFileZStreamPos64(handle);
    unzCloseCurrentFile(handle);
  }
  LocalHeader local;
  uint64_t descriptor_length = 0;
  switch (ReadLocalHeader(stream, SaturatingAdd(record.local_offset, shift), local_buffer, local)) {
    case LocalRead::kMalformed:
      return false;
    case LocalRead::kMissing:
      break;
    case LocalRead::kRead:
      if (data.open_error == UNZ_OK && local.data_offset != data.offset) return false;
      data.local_mismatch = Compare(record, local);
      data.flags |= local.flags & kFlagMaskedHeader;
      if (data.open_error == UNZ_OK && !SameSizes(record, local)) {
        data.open_error = UNZ_BADZIPFILE;  // as minizip's own check of them fails
      }
      if (data.open_error == UNZ_OK && data.local_mismatch == LocalMismatch::kNone &&
          ((record.flags | local.flags) & kFlagDataDescriptor) != 0) {
        descriptor_length = DataDescriptorLength(
            stream, SaturatingAdd(data.offset, record.compressed_size), record);
        if (descriptor_length == 0) data.local_mismatch = LocalMismatch::kDescriptor;
      }
      named.push_back({record.local_offset + shift,
                       SaturatingAdd(SaturatingAdd(local.data_offset, record.compressed_size),
                                     descriptor_length)});
      break;
  }
  if (data.open_error == UNZ_OK) {
    spans.push_back(
        {record.local_offset + shift,
         SaturatingAdd(SaturatingAdd(data.offset, record.compressed_size), descriptor_length)});
  }
  return true;
}

// The rest of the entry from its record: its name (the Unicode Path's where
// it is honoured), what it is, its sizes.
void TakeRecord(CentralRecord& record, ZipEntry& entry) {
  if (record.unicode_path == UnicodePath::kHonoured) {
    entry.name = std::move(record.unicode_name);
    entry.stored_name = std::move(record.stored_name);
    entry.utf8_flag = true;
  } else {
    entry.name = std::move(record.stored_name);
    entry.utf8_flag = (record.flags & kFlagUtf8) != 0;
  }
  entry.is_folder = !entry.name.empty() && IsNameSeparator(entry.name.back());
  entry.data.method = record.method;
  entry.data.crc = record.crc;
  entry.data.compressed_size = record.compressed_size;
  entry.data.size = record.size;
}

}  // namespace

bool ZipArchive::BuildIndex(const Place& place) {
  entries_.clear();
  folders_.clear();
  unzFile handle = AsHandle(handle_);
  unz_global_info64 global;
  if (unzGetGlobalInfo64(handle, &global) != UNZ_OK || place.count != global.number_entry) {
    return false;
  }

  // The directory is walked by its size: each record is selected where the
  // one before it ends, and must end exactly where the directory does. Each
  // record and its local header are also read here on their own, and must
  // say what minizip read.
  std::string name_buffer(260, '\0');
  std::string record_buffer;
  std::string local_buffer;
  std::vector<Span> spans;
  std::vector<Span> named;
  const uint64_t shift = place.end - place.size - place.offset;  // bytes before the archive
  const uint64_t directory_end = place.offset + place.size;
  uint64_t records = 0;
  uint64_t at = place.offset;
  for (; at < directory_end; ++records) {
    unz_file_info64 info;
    CentralRecord record;
    if (!SelectRecord(handle, at, records, name_buffer, info) ||
        !ReadCentralRecord(*stream_, at + shift, directory_end + shift, record_buffer, record) ||
        !MinizipReadTheSame(record, info, name_buffer)) {
      return false;
    }
    at += kCentralRecordSize + record.name_length + record.extra_length + record.comment_length;
    ZipEntry entry;
    if (!LocateData(handle, *stream_, record, shift, local_buffer, entry.data, spans, named)) {
      return false;
    }
    TakeRecord(record, entry);
    std::string parent = WindowsParentPath(entry.name);
    if (!parent.empty()) entry.parent = *folders_.insert(std::move(parent)).first;
    entries_.push_back(std::move(entry));
  }
  if (at != directory_end || !CountMatches(records, place)) return false;
  // The directory itself is no entry's data either.
  const uint64_t directory_start = place.end - place.size;
  spans.push_back({directory_start, std::numeric_limits<uint64_t>::max()});
  // Nor are the bytes of an entry that is never read here (one minizip
  // cannot open, one passed over for its name): a reader that follows local
  // headers reads it where its header stands, and so must find it apart.
  std::vector<Span> standing = named;
  standing.push_back(spans.back());
  return NoneOverlap(spans) && NoneOverlap(standing) &&
         NoOtherLocalHeader(*stream_, named, shift, directory_start);
}

std::set<std::string> ZipArchive::GetFolders() const { return folders_; }

std::vector<std::string> ZipArchive::GetFiles() const {
  std::vector<std::string> files;
  for (const ZipEntry& entry : entries_) {
    if (!entry.is_folder) files.push_back(entry.name);
  }
  return files;
}

const platform::File& ZipArchive::File() const { return stream_->file(); }

uint64_t ZipArchive::FileSize() const { return stream_->size(); }

}  // namespace ombrel
