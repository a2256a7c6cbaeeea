/*
 * Turns queued entries into zip bytes by two paths. ZipBuilder replays its queue through one
 * minizip handle and stops at the first error; RawZipBuilder appends record after record to a
 * string, remembering where each local header began so that the central directory can point back
 * to it. Both header kinds go through PutHeaderFields, which picks the central or the local
 * values, and the Put helpers write the numbers low byte first. ExtraBlock, DataDescriptor and
 * their like make bytes that a test can put into a RawEntry.
 */
#include "testing/zip_builder.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

namespace ombrel::testing {
namespace {

constexpr uint16_t kDosTime = 0x6000;  // 12:00:00
// Packed as years since 1980, month and day in 7, 4 and 5 bits: 45, 1 and 1 give 0x5A21.
constexpr uint16_t kDosDate = 0x5A21;  // 2025-01-01
constexpr uint32_t kMax32 = 0xFFFFFFFF;

// Higher bits are dropped without notice, so 0x12345 is written as the bytes 45 23.
void Put16(std::string& out, uint64_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void Put32(std::string& out, uint64_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, (value >> 16) & 0xFFFF);
}
void Put64(std::string& out, uint64_t value) {
  Put32(out, value & kMax32);
  Put32(out, value >> 32);
}

// The fields that a local header and a central directory record share, from
// "version needed" on, with the name and the Zip64 extra field. The central
// record (`local_offset` given) also has its comment, disk, attributes and
// the local header's offset between the lengths and the name.
void PutHeaderFields(std::string& out, const RawEntry& entry, const std::string& name,
                     const uint64_t* local_offset) {
  const bool central = local_offset != nullptr;
  std::string extra;
  if (entry.zip64) {
    // The block's length leaves out its own 4 bytes of id and length: two 8-byte sizes make 16,
    // and the central record's offset makes 24.
    Put16(extra, 0x0001);
    Put16(extra, central ? 24 : 16);
    // The uncompressed size comes first here, the reverse of the order in the fixed header fields
    // below.
    Put64(extra, entry.uncompressed_size);
    Put64(extra, entry.compressed_size);
    if (central) Put64(extra, *local_offset);
  }
  extra += central ? entry.central_extra : entry.local_extra;
  Put16(out, entry.zip64 ? 45 : 20);
  // value_or lets a test make the local header disagree with the central record; when unset, both
  // show the same value.
  Put16(out, central ? entry.flags : entry.local_flags.value_or(entry.flags));
  Put16(out, central ? entry.method : entry.local_method.value_or(entry.method));
  Put16(out, kDosTime);
  Put16(out, kDosDate);
  Put32(out, entry.crc);
  Put32(out, entry.zip64 ? kMax32 : entry.compressed_size);
  Put32(out, entry.zip64 ? kMax32 : entry.uncompressed_size);
  Put16(out, name.size());
  Put16(out, extra.size());
  if (central) {
    Put16(out, entry.comment.size());
    Put16(out, 0);  // disk number start
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, entry.zip64 ? kMax32 : *local_offset);
  }
  out += name;
  out += extra;
  if (central) out += entry.comment;
}

}  // namespace

ZipBuilder& ZipBuilder::File(const std::string& name, const std::string& content,
                             ZipEntryOptions options) {
  entries_.push_back({name, content, options});
  return *this;
}

ZipBuilder& ZipBuilder::Folder(const std::string& name) {
  entries_.push_back({name, "", {ZipMethod::kStored, false, false}});
  return *this;
}

bool ZipBuilder::Write(const std::string& path) const {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) {
    ADD_FAILURE() << "zipOpen64 failed for " << path;
    return false;
  }
  bool ok = true;
  for (const Entry& entry : entries_) {
    zip_fileinfo info = {};
    // The date goes in the upper 16 bits and the time in the lower, 0x5A216000. A fixed stamp
    // keeps the archive independent of the clock.
    info.dosDate = (static_cast<uLong>(kDosDate) << 16) | kDosTime;
    const int method = entry.options.method == ZipMethod::kDeflated ? Z_DEFLATED : 0;
    const uLong flags = entry.options.utf8_flag ? (1u << 11) : 0;
    // Negative window bits ask zlib for a raw deflate stream, which is what a zip entry holds.
    int result = zipOpenNewFileInZip4_64(
        zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
        Z_DEFAULT_COMPRESSION, /*raw=*/0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
        /*password=*/nullptr, 0, /*versionMadeBy=*/0, flags, entry.options.zip64 ? 1 : 0);
    if (result == ZIP_OK && !entry.content.empty()) {
      result = zipWriteInFileInZip(zip, entry.content.data(),
                                   static_cast<unsigned>(entry.content.size()));
    }
    if (result == ZIP_OK) result = zipCloseFileInZip(zip);
    if (result != ZIP_OK) {
      ADD_FAILURE() << "zip.c failed with " << result << " on " << entry.name;
      ok = false;
      break;
    }
  }
  // Runs after a failed entry too, because the handle must still be released.
  if (zipClose(zip, nullptr) != ZIP_OK) {
    ADD_FAILURE() << "zipClose failed for " << path;
    ok = false;
  }
  return ok;
}

std::string ExtraBlock(uint16_t id, const std::string& data) {
  std::string block;
  Put16(block, id);
  Put16(block, data.size());
  return block + data;
}

std::string Zip64Sizes(uint64_t size, uint64_t compressed_size) {
  std::string data;
  Put64(data, size);
  Put64(data, compressed_size);
  return data;
}

std::string DataDescriptor(uint32_t crc, uint64_t compressed_size, uint64_t size, bool signature,
                           bool wide) {
  std::string descriptor;
  if (signature) Put32(descriptor, 0x08074b50);
  Put32(descriptor, crc);
  // Both helpers have the same signature, so one pointer picks 8-byte or 4-byte sizes; the CRC
  // above takes 4 bytes either way.
  const auto put_size = wide ? Put64 : Put32;
  put_size(descriptor, compressed_size);
  put_size(descriptor, size);
  return descriptor;
}

std::string UnicodePathBlock(const std::string& stored, const std::string& utf8) {
  std::string data(1, '\x01');
  // The checksum ties the block to the stored name: a reader that finds it does not match the
  // header's name is to ignore the block.
  Put32(data, Crc32(stored));
  return ExtraBlock(0x7075, data + utf8);
}

ZipBuilder SmallRulesPackage() {
  ZipBuilder package;
  package.Folder("rules/").File("rules/a.json", "{\"a\": 1}").File("b.txt", "bee");
  return package;
}

const Lines kSmallRulesStaged = {"b.txt", "manifest.dat", "rules/", "rules/a.json"};

uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string Deflate(const std::string& data) {
  z_stream stream = {};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return std::string();
  }
  // deflateBound gives an upper limit for the output, so one deflate call with Z_FINISH has room
  // to end the stream; the string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) ADD_FAILURE() << "deflate did not finish";
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

RawEntry& RawZipBuilder::AddStored(const std::string& name, const std::string& content) {
  RawEntry entry;
  entry.name = entry.local_name = name;
  entry.data = content;
  entry.crc = Crc32(content);
  entry.compressed_size = entry.uncompressed_size = content.size();
  // The vector may move its entries when it grows, which is why the returned reference lasts only
  // until the next Add.
  entries_.push_back(std::move(entry));
  return entries_.back();
}

RawEntry& RawZipBuilder::AddDeflated(const std::string& name, const std::string& content) {
  RawEntry entry;
  entry.name = entry.local_name = name;
  entry.data = Deflate(content);
  entry.method = 8;
  entry.crc = Crc32(content);
  entry.compressed_size = entry.data.size();
  entry.uncompressed_size = content.size();
  entries_.push_back(std::move(entry));
  return entries_.back();
}

std::string RawZipBuilder::Build(RawLayout* layout) const {
  RawLayout where;
  std::string out = prefix_;
  std::vector<uint64_t> offsets;
  for (const RawEntry& entry : entries_) {
    // Offsets count from the start of the output, prefix included: a 10-byte prefix puts the first
    // local header at 10.
    offsets.push_back(out.size());
    where.local_headers.push_back(out.size());
    Put32(out, 0x04034b50);
    PutHeaderFields(out, entry, entry.local_name, /*local_offset=*/nullptr);
    where.data.push_back(out.size());
    out += entry.data;
  }

  const uint64_t directory_offset = out.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    where.central_headers.push_back(out.size());
    Put32(out, 0x02014b50);
    Put16(out, entries_[i].zip64 ? 45 : 20);  // made by
    PutHeaderFields(out, entries_[i], entries_[i].name, &offsets[i]);
  }
  const uint64_t directory_size = out.size() - directory_offset;
  const uint64_t count = entry_count_set_ ? entry_count_ : entries_.size();

  if (zip64_end_) {
    const uint64_t record_offset = out.size();
    where.zip64_end_record = out.size();
    Put32(out, 0x06064b50);
    // Counted after the signature and this field: two versions of 2 bytes, two disk numbers of 4
    // and four values of 8 make 44.
    Put64(out, 44);  // size of the rest of the record
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);  // this disk
    Put32(out, 0);  // disk of the central directory
    Put64(out, count);
    Put64(out, count);
    Put64(out, directory_size);
    Put64(out, directory_offset);
    // The locator takes 4 + 4 + 8 + 4 = 20 bytes and ends right where the classic end record
    // starts, which ArchiveWithHiddenDirectory relies on.
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, record_offset);
    Put32(out, 1);
  }
  where.end_record = out.size();
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // Without Zip64 the count is cut to 16 bits: 65536 would be written as 0.
  Put16(out, zip64_end_ ? 0xFFFF : count);
  Put16(out, zip64_end_ ? 0xFFFF : count);
  Put32(out, zip64_end_ ? kMax32 : directory_size);
  Put32(out, zip64_end_ ? kMax32 : directory_offset);
  // The length leaves out the suffix, so those bytes lie beyond the archive's declared end.
  Put16(out, comment_.size());
  out += comment_;
  out += suffix_;
  if (layout != nullptr) *layout = where;
  return out;
}

bool RawZipBuilder::Write(const std::string& path, RawLayout* layout) const {
  return WriteBytes(path, Build(layout));
}

std::string ArchiveWithHiddenDirectory(const std::string& name, const std::string& seen,
                                       const std::string& hidden) {
  // The hidden archive's entries, directory and Zip64 end record come first;
  // its locator, which names that record, is the seen archive's comment.
  RawZipBuilder second;
  second.AddStored(name, hidden);
  second.set_zip64_end(true);
  RawLayout layout;
  const std::string bytes = second.Build(&layout);
  const size_t locator = layout.end_record - 20;
  RawZipBuilder first;
  first.AddStored(name, seen);
  // The second archive was built without a prefix and its bytes start at 0 again here, so the
  // offset in its locator still points at its Zip64 record.
  first.set_prefix(bytes.substr(0, locator));
  first.set_comment(bytes.substr(locator, 20));
  return first.Build();
}

}  // namespace ombrel::testing
