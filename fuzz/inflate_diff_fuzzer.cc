// zlib's inflate against the entry reader's (ISA-L's, held to zlib's reading
// by DeflateCheck), on every input, read two ways:
// - as a raw deflate stream (after a first byte that sets the sizes of the
//   pieces DeflateCheck is given): DeflateCheck reaches the stream's end
//   exactly when zlib does, with as many bytes; where both zlib and ISA-L
//   read it whole, they yield the same bytes; and an entry holding it reads
//   as zlib alone reads it (the same outcome, the same bytes), with the size
//   and CRC-32 of zlib's bytes, or of ISA-L's where zlib refuses the stream,
//   so that nothing but the reader's own checks stands between what ISA-L
//   inflates and a whole entry;
// - as a package (when it begins with a local header's signature): every
//   deflated entry reads as zlib alone reads it, with one reader for all.
#include <cstddef>
#include <cstdint>
#include <string>

#include <zlib.h>

#include "archive/deflate_check.h"
#include "archive/entry_reader.h"
#include "archive/zip_archive.h"
#include "fuzz_support.h"
#include "platform/win32.h"
#include "testing/files.h"
#include "testing/inflaters.h"
#include "text/text.h"

namespace {

using ombrel::DataOutcome;
using ombrel::DeflateCheck;
using ombrel::EntryData;
using ombrel::EntryReader;
using ombrel::testing::Inflated;
using ombrel::testing::StringSink;

// What a stream may inflate to here: more is not followed (a few kilobytes
// of input can ask for gigabytes).
constexpr size_t kMostOutput = 8 << 20;

void CheckSameOutcome(const DataOutcome& read, const DataOutcome& reference) {
  FUZZ_CHECK(read.kind == reference.kind);
  FUZZ_CHECK(read.code == reference.code);
  FUZZ_CHECK(read.delivered == reference.delivered);
}

// Reads the entry with the reader's own path and with zlib alone, into
// sinks and without: the same outcomes, and the same bytes when whole.
void CheckEntry(EntryReader& reader, const EntryData& entry) {
  StringSink read_bytes;
  StringSink reference_bytes;
  const DataOutcome read = reader.Read(entry, &read_bytes);
  const DataOutcome reference = reader.ReadWithZlib(entry, &reference_bytes);
  CheckSameOutcome(read, reference);
  if (read.kind == DataOutcome::Kind::kWhole) FUZZ_CHECK(read_bytes.bytes == reference_bytes.bytes);
  CheckSameOutcome(reader.Read(entry, nullptr), reference);
}

void OpenBytes(const std::string& name, const std::string& bytes, ombrel::platform::File& file) {
  const std::filesystem::path path = ombrel::fuzz::ProcessWorkFolder() / name;
  ombrel::fuzz::WriteBytesOrFail(path, bytes);
  if (!file.OpenToRead(ombrel::testing::Utf16(path.string()))) {
    ombrel::fuzz::Fail("cannot open " + path.string());
  }
}

void CheckRawStream(const std::string& stream, size_t piece) {
  const Inflated zlib = ombrel::testing::InflateWithZlib(stream, kMostOutput);
  const Inflated isal = ombrel::testing::InflateWithIsal(stream, kMostOutput);
  if (zlib.too_long || isal.too_long) return;

  DeflateCheck check;
  for (size_t at = 0;; at += piece) {
    const size_t size = std::min(piece, stream.size() - std::min(at, stream.size()));
    const bool last = at + size >= stream.size();
    const auto* data =
        reinterpret_cast<const uint8_t*>(stream.data()) + std::min(at, stream.size());
    if (check.Feed(data, size, last) != DeflateCheck::State::kMore || last) break;
  }
  FUZZ_CHECK((check.state() == DeflateCheck::State::kEnd) == zlib.whole);
  if (zlib.whole) FUZZ_CHECK(check.produced() == zlib.bytes.size());
  if (zlib.whole) FUZZ_CHECK(check.consumed() == zlib.used);
  if (zlib.whole && isal.whole) FUZZ_CHECK(zlib.bytes == isal.bytes);

  ombrel::platform::File file;
  OpenBytes("stream", stream, file);
  EntryReader reader(file, stream.size());
  EntryData entry;
  entry.method = 8;
  entry.compressed_size = stream.size();
  const std::string& declared = zlib.whole || !isal.whole ? zlib.bytes : isal.bytes;
  entry.size = declared.size();
  entry.crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(declared.data()), declared.size()));
  CheckEntry(reader, entry);
  // A compressed size past the file's end: read by minizip's whole pieces.
  entry.compressed_size = stream.size() + 16384 + piece;
  CheckEntry(reader, entry);
}

void CheckPackage(const std::string& bytes) {
  const std::filesystem::path path = ombrel::fuzz::ProcessWorkFolder() / "package.zip";
  ombrel::fuzz::WriteBytesOrFail(path, bytes);
  ombrel::ZipArchive archive;
  if (!archive.Open(path.string())) return;
  EntryReader reader(archive.File(), archive.FileSize());
  for (const ombrel::ZipEntry& entry : archive.Entries()) {
    // Read refuses before inflating an entry whose local header does not
    // match, or that is encrypted, patch data or masked.
    constexpr uint16_t kRefusedFlags = 1u << 0 | 1u << 5 | 1u << 6 | 1u << 13;
    if (entry.data.method != 8 || entry.data.open_error != 0 || entry.data.size > kMostOutput ||
        entry.data.local_mismatch != ombrel::LocalMismatch::kNone ||
        (entry.data.flags & kRefusedFlags) != 0) {
      continue;
    }
    CheckEntry(reader, entry.data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + size_t{data[0]} * 61;  // 1 to 15,556 bytes
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckRawStream(stream, piece);
  const std::string whole(reinterpret_cast<const char*>(data), size);
  if (whole.compare(0, 4, "PK\x03\x04", 4) == 0) CheckPackage(whole);
  return 0;
}
