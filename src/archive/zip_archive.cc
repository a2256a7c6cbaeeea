#include "archive/zip_archive.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <unzip.h>
#include <zlib.h>

#include "archive/entry_name.h"
#include "platform/win32.h"
#include "text/text.h"

namespace ombrel {
namespace {

unzFile AsHandle(void* handle) { return static_cast<unzFile>(handle); }

static_assert(ZipArchive::kCrcMismatch == UNZ_CRCERROR);

// The fixed part of an end-of-central-directory record.
constexpr size_t kEndRecordSize = 22;
constexpr char kEndRecordSignature[] = "PK\x05\x06";

uint32_t LittleEndian(const unsigned char* bytes, size_t count) {
  uint32_t value = 0;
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
  if (!file.Open(path, platform::File::Mode::kRead)) return false;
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

}  // namespace

char* EntryBuffer::Reserve(size_t size) {
  if (size > capacity_ || data_ == nullptr) {
    data_.reset();  // give the old block back before asking for the larger one
    data_.reset(new char[std::max<size_t>(size, 1)]);
    capacity_ = std::max<size_t>(size, 1);
  }
  return data_.get();
}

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
  if (entry_open_) unzCloseCurrentFile(AsHandle(handle_));
  entry_open_ = false;
  stored_read_ = false;
  stored_crc_mismatch_ = false;
  if (handle_ != nullptr) unzClose(AsHandle(handle_));
  handle_ = nullptr;
  open_ = false;
  last_error_ = 0;
}

bool ZipArchive::BuildIndex() {
  entries_.clear();
  folders_.clear();
  unzFile handle = AsHandle(handle_);
  unz_global_info64 global;
  if (unzGetGlobalInfo64(handle, &global) != UNZ_OK) return false;
  // Names are fetched into a buffer that grows to the longest stored name, so
  // that each one arrives whole; the entry keeps exactly its stored length.
  std::string name_buffer(260, '\0');
  for (uint64_t i = 0; i < global.number_entry; ++i) {
    if (i > 0 && unzGoToNextFile(handle) != UNZ_OK) return false;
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
    unz64_file_pos position;
    if (unzGetFilePos64(handle, &position) != UNZ_OK) return false;
    if (info.size_filename == 0) continue;  // no name: nothing to list or write

    ZipEntry entry;
    entry.name.assign(name_buffer.data(), info.size_filename);
    const char last = entry.name.back();
    entry.is_folder = last == '/' || last == '\\';
    entry.utf8_flag = (info.flag & (1u << 11)) != 0;
    entry.position = {position.pos_in_zip_directory, position.num_of_file};
    std::string parent = WindowsParentPath(entry.name);
    if (!parent.empty()) entry.parent = *folders_.insert(std::move(parent)).first;
    entries_.push_back(std::move(entry));
  }
  return true;
}

std::set<std::string> ZipArchive::GetFolders() const { return folders_; }

std::vector<std::string> ZipArchive::GetFiles() const {
  std::vector<std::string> files;
  for (const ZipEntry& entry : entries_) {
    if (!entry.is_folder) files.push_back(entry.name);
  }
  return files;
}

bool ZipArchive::OpenEntry(const std::string& name) {
  if (handle_ == nullptr) return entry_open_;
  CloseEntry();
  // minizip's limit: 256 bytes with the terminating zero. A name with a zero
  // byte inside could only match a shorter name.
  if (name.size() >= 256 || name.find('\0') != std::string::npos) {
    last_error_ = UNZ_PARAMERROR;
    return false;
  }
  last_error_ = unzLocateFile(AsHandle(handle_), name.c_str(), 2);
  if (last_error_ != UNZ_OK) return false;
  last_error_ = unzOpenCurrentFile(AsHandle(handle_));
  entry_open_ = last_error_ == UNZ_OK;
  return entry_open_;
}

bool ZipArchive::OpenEntryAt(size_t index) {
  if (handle_ == nullptr) return entry_open_;
  CloseEntry();
  if (index >= entries_.size()) {
    last_error_ = UNZ_PARAMERROR;
    return false;
  }
  const ZipEntryPosition& at = entries_[index].position;
  unz64_file_pos position = {at.offset_in_directory, at.number};
  last_error_ = unzGoToFilePos64(AsHandle(handle_), &position);
  if (last_error_ != UNZ_OK) return false;
  last_error_ = unzOpenCurrentFile(AsHandle(handle_));
  entry_open_ = last_error_ == UNZ_OK;
  return entry_open_;
}

EntryRead ZipArchive::ReadEntry(EntryBuffer& buffer) {
  EntryRead read;
  if (!entry_open_) {
    read.error = UNZ_PARAMERROR;
    return read;
  }
  unzFile handle = AsHandle(handle_);
  unz_file_info64 info;
  read.error = unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (read.error != UNZ_OK) return read;
  read.size = info.uncompressed_size;
  if (read.size > kMaxEntrySize) return read;
  char* data = buffer.Reserve(static_cast<size_t>(read.size));
  if (info.compression_method == 0 && (info.flag & 1) == 0) {
    ReadStored(info, data, read);
    return read;
  }
  while (read.count < read.size) {
    const int got = unzReadCurrentFile(handle, data + read.count,
                                       static_cast<unsigned>(read.size - read.count));
    if (got < 0) read.error = got;
    if (got <= 0) break;
    read.count += static_cast<uint64_t>(got);
  }
  return read;
}

// minizip copies a stored entry byte by byte through its 16 KiB buffer. Its
// data is read here instead, straight into the entry's buffer from where the
// opened entry says it starts, with what minizip would report: when the file
// ends before the last 16 KiB piece that minizip would have read, UNZ_ERRNO
// and nothing delivered (unzReadCurrentFile drops the count of the call that
// fails); data shorter than the entry's size ends the read there; and the
// CRC-32 is compared when the whole entry was read.
void ZipArchive::ReadStored(const unz_file_info64_s& info, char* data, EntryRead& read) {
  if (stored_read_) return;  // as minizip: the data was delivered once
  stored_read_ = true;
  constexpr uint64_t kMinizipPiece = 16384;  // UNZ_BUFSIZE
  const uint64_t offset = unzGetCurrentFileZStreamPos64(AsHandle(handle_));
  const uint64_t available = std::min<uint64_t>(info.compressed_size, read.size);
  const uint64_t pieces = (read.size + kMinizipPiece - 1) / kMinizipPiece;
  const uint64_t wanted = std::min<uint64_t>(info.compressed_size, pieces * kMinizipPiece);
  bool whole = stream_.ReadAt(offset, data, available) == available;
  if (whole && wanted > available) {
    char rest[kMinizipPiece];
    whole = stream_.ReadAt(offset + available, rest, wanted - available) == wanted - available;
  }
  if (!whole) {
    read.error = UNZ_ERRNO;
    return;
  }
  read.count = available;
  if (available == read.size && crc32_z(0, reinterpret_cast<const Bytef*>(data),
                                        static_cast<z_size_t>(available)) != info.crc) {
    stored_crc_mismatch_ = true;
  }
}

int ZipArchive::CloseEntry() {
  if (!entry_open_) return UNZ_OK;
  entry_open_ = false;
  int result = unzCloseCurrentFile(AsHandle(handle_));
  if (result == UNZ_OK && stored_crc_mismatch_) result = UNZ_CRCERROR;
  stored_read_ = false;
  stored_crc_mismatch_ = false;
  if (result != UNZ_OK) last_error_ = result;
  return result;
}

}  // namespace ombrel
