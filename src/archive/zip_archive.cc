#include "archive/zip_archive.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include <unzip.h>

#include "archive/entry_name.h"
#include "text/text.h"

namespace ombrel {
namespace {

unzFile AsHandle(void* handle) { return static_cast<unzFile>(handle); }

// The fixed parts of the records read here.
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64EndRecordSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr uint64_t kCentralRecordSize = 46;
constexpr uint64_t kLocalHeaderSize = 30;
constexpr char kEndRecordSignature[] = "PK\x05\x06";
constexpr char kZip64EndRecordSignature[] = "PK\x06\x06";
constexpr char kZip64LocatorSignature[] = "PK\x06\x07";
// How far back from the end of the file minizip looks for an end record.
constexpr uint64_t kSearchBack = 0xFFFF;
// A classic end record counts entries in 16 bits.
constexpr uint64_t kCountWrap = 0x10000;

uint64_t LittleEndian(const unsigned char* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// unzOpen refuses an archive whose end-of-central-directory record stands at
// offset 0: its search reports "found at 0" and "not found" alike. Such a
// file is an archive without entries when the record is the whole file (its
// comment included), declares nothing, and is the last record of its kind,
// the one minizip's backward search would have taken.
bool IsArchiveWithoutEntries(const std::u16string& path) {
  platform::File file;
  if (!file.OpenToRead(path)) return false;
  const int64_t size = file.Size();
  if (size < static_cast<int64_t>(kEndRecordSize) ||
      size > static_cast<int64_t>(kEndRecordSize + 0xFFFF)) {
    return false;
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  if (file.ReadAt(0, bytes.data(), bytes.size()) != size) return false;
  const unsigned char* record = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(record, kEndRecordSignature, 4) != 0) return false;
  // Disk numbers, entry counts, directory size and offset: all zero.
  for (size_t i = 4; i < 20; ++i) {
    if (record[i] != 0) return false;
  }
  if (LittleEndian(record + 20, 2) != bytes.size() - kEndRecordSize) return false;
  return bytes.find(kEndRecordSignature, 1, 4) == std::string::npos;
}

// Where the central directory lies, as minizip found it when it opened the
// archive: the records fill [end - size, end) of the file, `end` being where
// the (Zip64) end record starts; `offset` is the first record's position as
// the end record states it, which minizip's record positions count from.
struct DirectoryPlace {
  uint64_t end = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t count = 0;
  bool zip64 = false;
};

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

// Reads `count` bytes at `offset` whole.
bool ReadRecord(ArchiveStream& stream, uint64_t offset, unsigned char* record, size_t count) {
  return stream.ReadAt(offset, record, count) == count;
}

// The records that minizip read in unzOpen, read again for the two fields it
// keeps to itself: the directory's size and where its end record lies. The
// Zip64 end record is the one a locator points at, when that locator names
// disk 0 of 1 and a Zip64 record stands there; otherwise the classic one.
bool ReadEndRecord(ArchiveStream& stream, DirectoryPlace& place) {
  unsigned char record[kZip64EndRecordSize];
  const uint64_t locator = SearchBackward(stream, kZip64LocatorSignature);
  if (locator != 0 && ReadRecord(stream, locator, record, kZip64LocatorSize) &&
      LittleEndian(record + 4, 4) == 0 && LittleEndian(record + 16, 4) == 1) {
    const uint64_t at = LittleEndian(record + 8, 8);
    if (at != 0 && ReadRecord(stream, at, record, kZip64EndRecordSize) &&
        std::memcmp(record, kZip64EndRecordSignature, 4) == 0) {
      place.end = at;
      place.count = LittleEndian(record + 32, 8);
      place.size = LittleEndian(record + 40, 8);
      place.offset = LittleEndian(record + 48, 8);
      place.zip64 = true;
      return true;
    }
  }
  const uint64_t at = SearchBackward(stream, kEndRecordSignature);
  if (at == 0 || !ReadRecord(stream, at, record, kEndRecordSize)) return false;
  place.end = at;
  place.count = LittleEndian(record + 10, 2);
  place.size = LittleEndian(record + 12, 4);
  place.offset = LittleEndian(record + 16, 4);
  place.zip64 = false;
  return true;
}

// The directory as the end record places it, which must lie before that
// record.
bool FindDirectory(ArchiveStream& stream, DirectoryPlace& place) {
  if (!ReadEndRecord(stream, place)) return false;
  return place.offset <= place.end && place.size <= place.end - place.offset;
}

// What a reader of the central directory makes of `records` found where the
// end record counts `count`. A classic end record holds the count in 16 bits,
// and writers that go beyond 65,535 entries without a Zip64 record let it
// wrap: the records are all taken then, as other readers take them.
bool CountMatches(uint64_t records, const DirectoryPlace& place) {
  if (records == place.count) return true;
  return !place.zip64 && records > place.count && (records - place.count) % kCountWrap == 0;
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

}  // namespace

ZipArchive::ZipArchive() = default;

ZipArchive::~ZipArchive() { Close(); }

bool ZipArchive::Open(const std::string& path) {
  Close();
  // The archive is opened by its wide name, as every other file; a name that
  // cannot be converted names no archive that could be opened.
  std::u16string wide_path;
  try {
    wide_path = NarrowToWidePath(path);
  } catch (const std::system_error&) {
    return false;
  }
  // minizip reads through stream_, which hands it the name as it is.
  zlib_filefunc64_def functions = stream_.Functions();
  handle_ = unzOpen2_64(&wide_path, &functions);
  if (handle_ == nullptr) {
    open_ = IsArchiveWithoutEntries(wide_path);
    return open_;
  }
  open_ = true;
  if (!BuildIndex()) {
    Close();
    return false;
  }
  return true;
}

void ZipArchive::Close() {
  if (!open_) return;
  entries_.clear();
  folders_.clear();
  if (handle_ != nullptr) unzClose(AsHandle(handle_));
  handle_ = nullptr;
  open_ = false;
}

bool ZipArchive::BuildIndex() {
  entries_.clear();
  folders_.clear();
  unzFile handle = AsHandle(handle_);
  unz_global_info64 global;
  if (unzGetGlobalInfo64(handle, &global) != UNZ_OK) return false;
  DirectoryPlace place;
  if (!FindDirectory(stream_, place) || place.count != global.number_entry) return false;

  // The directory is walked by its size: each record is selected where the
  // one before it ends, and must end exactly where the directory does.
  // Names are fetched into a buffer that grows to the longest stored name, so
  // that each one arrives whole; the entry keeps exactly its stored length.
  std::string name_buffer(260, '\0');
  std::vector<Span> spans;
  const uint64_t directory_end = place.offset + place.size;
  uint64_t records = 0;
  uint64_t at = place.offset;
  for (; at < directory_end; ++records) {
    unz64_file_pos position = {at, records};
    if (unzGoToFilePos64(handle, &position) != UNZ_OK) return false;
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(handle, &info, name_buffer.data(),
                                static_cast<uLong>(name_buffer.size()), nullptr, 0, nullptr,
                                0) != UNZ_OK) {
      return false;
    }
    if (info.size_filename > name_buffer.size()) {
      name_buffer.resize(info.size_filename);
      if (unzGetCurrentFileInfo64(handle, &info, name_buffer.data(),
                                  static_cast<uLong>(name_buffer.size()), nullptr, 0, nullptr,
                                  0) != UNZ_OK) {
        return false;
      }
    }
    at += kCentralRecordSize + info.size_filename + info.size_file_extra + info.size_file_comment;

    // Raw: the local header is read and compared with the record, and
    // nothing of the data. A header that does not match is kept with the
    // entry, for the extraction to report in its turn.
    ZipEntry entry;
    entry.data.open_error = unzOpenCurrentFile2(handle, nullptr, nullptr, /*raw=*/1);
    if (entry.data.open_error == UNZ_OK) {
      entry.data.offset = unzGetCurrentFileZStreamPos64(handle);
      const int local_extra = unzGetLocalExtrafield(handle, nullptr, 0);
      unzCloseCurrentFile(handle);
      const uint64_t header =
          kLocalHeaderSize + info.size_filename + static_cast<uint64_t>(std::max(local_extra, 0));
      spans.push_back(
          {entry.data.offset - header, SaturatingAdd(entry.data.offset, info.compressed_size)});
    }
    if (info.size_filename == 0) continue;  // no name: nothing to list or write

    entry.name.assign(name_buffer.data(), info.size_filename);
    const char last = entry.name.back();
    entry.is_folder = last == '/' || last == '\\';
    entry.utf8_flag = (info.flag & (1u << 11)) != 0;
    entry.data.method = static_cast<uint16_t>(info.compression_method);
    entry.data.crc = static_cast<uint32_t>(info.crc);
    entry.data.compressed_size = info.compressed_size;
    entry.data.size = info.uncompressed_size;
    std::string parent = WindowsParentPath(entry.name);
    if (!parent.empty()) entry.parent = *folders_.insert(std::move(parent)).first;
    entries_.push_back(std::move(entry));
  }
  if (at != directory_end || !CountMatches(records, place)) return false;
  // The directory itself is no entry's data either.
  spans.push_back({place.end - place.size, std::numeric_limits<uint64_t>::max()});
  return NoneOverlap(spans);
}

std::set<std::string> ZipArchive::GetFolders() const { return folders_; }

std::vector<std::string> ZipArchive::GetFiles() const {
  std::vector<std::string> files;
  for (const ZipEntry& entry : entries_) {
    if (!entry.is_folder) files.push_back(entry.name);
  }
  return files;
}

}  // namespace ombrel
