#include "archive/entry_reader.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include <zlib.h>

namespace ombrel {
namespace {

// The buffers' size: a few system calls per megabyte, and little memory for
// several readers at once.
constexpr size_t kBufferSize = 128 * 1024;

// minizip reads an entry's compressed data in pieces of this size (its
// UNZ_BUFSIZE) and fails with UNZ_ERRNO at the first piece that the file
// cannot fill; a stream's failure is therefore decided by where those
// pieces end, whatever the size this reader reads in.
constexpr uint64_t kMinizipPiece = 16384;
constexpr int kMinizipReadError = -1;  // UNZ_ERRNO

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

DataOutcome Outcome(DataOutcome::Kind kind, int code = 0, uint64_t delivered = 0) {
  DataOutcome outcome;
  outcome.kind = kind;
  outcome.code = code;
  outcome.delivered = delivered;
  return outcome;
}

// What the directory and the local header say of an entry that stops it
// before its data: entries this reader cannot read as they are meant to be
// read (their bytes are not the file's, or are masked), and local headers
// that a reader following them would read as another entry. kWhole for none.
DataOutcome CheckUpFront(const EntryData& entry) {
  using Kind = DataOutcome::Kind;
  if ((entry.flags & (1u << 6)) != 0) return Outcome(Kind::kStronglyEncrypted);
  if ((entry.flags & (1u << 0)) != 0) return Outcome(Kind::kEncrypted);
  if ((entry.flags & (1u << 5)) != 0) return Outcome(Kind::kPatchData);
  if ((entry.flags & (1u << 13)) != 0) return Outcome(Kind::kMaskedHeader);
  switch (entry.local_mismatch) {
    case LocalMismatch::kNone:
      break;
    case LocalMismatch::kName:
      return Outcome(Kind::kLocalName);
    case LocalMismatch::kMethod:
      return Outcome(Kind::kLocalMethod);
    case LocalMismatch::kFlags:
      return Outcome(Kind::kLocalFlags);
  }
  return Outcome(Kind::kWhole);
}

}  // namespace

struct EntryReader::Inflater {
  Inflater() {
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream); }
  z_stream stream = {};
};

EntryReader::EntryReader(const platform::File& file, uint64_t file_size)
    : file_(file),
      file_size_(file_size),
      input_(new char[kBufferSize]),
      output_(new char[kBufferSize]),
      inflater_(new Inflater) {}

EntryReader::~EntryReader() = default;

DataOutcome EntryReader::Read(const EntryData& entry, EntrySink* sink) {
  if (const DataOutcome refused = CheckUpFront(entry); refused.kind != DataOutcome::Kind::kWhole) {
    return refused;
  }
  if (entry.method != kStored && entry.method != kDeflated) {
    return Outcome(DataOutcome::Kind::kUnsupportedMethod, entry.method);
  }
  if (entry.open_error != 0) return Outcome(DataOutcome::Kind::kCannotOpen, entry.open_error);
  return entry.method == kStored ? ReadStored(entry, sink) : ReadDeflated(entry, sink);
}

const char* EntryReader::Fetch(uint64_t offset, size_t count) {
  if (offset < input_offset_ || offset - input_offset_ > input_length_ ||
      count > input_length_ - (offset - input_offset_)) {
    const uint64_t left = offset < file_size_ ? file_size_ - offset : 0;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kBufferSize, left));
    const int64_t got = wanted < count ? -1 : file_.ReadAt(offset, input_.get(), wanted);
    input_offset_ = offset;
    input_length_ = got < 0 ? 0 : static_cast<size_t>(got);
    if (input_length_ < count) return nullptr;
  }
  return input_.get() + (offset - input_offset_);
}

void EntryReader::Deliver(const char* data, size_t size, EntrySink* sink, DataOutcome& outcome) {
  if (sink != nullptr && !outcome.sink_failed && !sink->Put(data, size)) outcome.sink_failed = true;
}

// A stored entry yields as many bytes as it declares, or as its compressed
// size holds when that is less. minizip reads the pieces that this takes,
// the last one whole when the compressed size allows, and fails when the
// file cannot hold them; only then are the bytes read and passed on.
DataOutcome EntryReader::ReadStored(const EntryData& entry, EntrySink* sink) {
  DataOutcome outcome = CheckStored(entry);
  if (outcome.kind != DataOutcome::Kind::kWhole) return outcome;
  uint32_t crc = 0;
  outcome = ReadStoredRange(entry, 0, StoredBytes(entry), sink, crc);
  if (outcome.kind != DataOutcome::Kind::kWhole) return outcome;
  const DataOutcome end = EndOfStored(entry, crc);
  outcome.kind = end.kind;
  outcome.delivered = end.delivered;
  return outcome;
}

uint64_t EntryReader::StoredBytes(const EntryData& entry) {
  return std::min(entry.compressed_size, entry.size);
}

DataOutcome EntryReader::CheckStored(const EntryData& entry) const {
  if (const DataOutcome refused = CheckUpFront(entry); refused.kind != DataOutcome::Kind::kWhole) {
    return refused;
  }
  if (entry.method != kStored) return Outcome(DataOutcome::Kind::kUnsupportedMethod, entry.method);
  if (entry.open_error != 0) return Outcome(DataOutcome::Kind::kCannotOpen, entry.open_error);
  // Stored data is its own size: bytes past it would be dropped unread.
  if (entry.compressed_size > entry.size) return Outcome(DataOutcome::Kind::kLonger);
  const uint64_t pieces = entry.size / kMinizipPiece + (entry.size % kMinizipPiece != 0);
  const uint64_t piece_bytes =
      pieces > UINT64_MAX / kMinizipPiece ? UINT64_MAX : pieces * kMinizipPiece;
  const uint64_t wanted = std::min(entry.compressed_size, piece_bytes);
  if (entry.offset > file_size_ || wanted > file_size_ - entry.offset) {
    return Outcome(DataOutcome::Kind::kReadError, kMinizipReadError);
  }
  return Outcome(DataOutcome::Kind::kWhole);
}

DataOutcome EntryReader::ReadStoredRange(const EntryData& entry, uint64_t begin, uint64_t end,
                                         EntrySink* sink, uint32_t& crc) {
  DataOutcome outcome;
  uLong sum = crc32_z(0, nullptr, 0);
  for (uint64_t done = begin; done < end;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(end - done, kBufferSize));
    const char* data = Fetch(entry.offset + done, count);
    if (data == nullptr) return Outcome(DataOutcome::Kind::kReadError, kMinizipReadError);
    sum = crc32_z(sum, reinterpret_cast<const Bytef*>(data), count);
    Deliver(data, count, sink, outcome);
    done += count;
  }
  crc = static_cast<uint32_t>(sum);
  return outcome;
}

DataOutcome EntryReader::EndOfStored(const EntryData& entry, uint32_t crc) {
  const uint64_t available = StoredBytes(entry);
  if (available < entry.size) return Outcome(DataOutcome::Kind::kEndsEarly, 0, available);
  if (crc != entry.crc) return Outcome(DataOutcome::Kind::kCrcMismatch);
  return Outcome(DataOutcome::Kind::kWhole);
}

uint32_t EntryReader::Crc(const void* data, size_t size) {
  return static_cast<uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), static_cast<const Bytef*>(data), size));
}

uint32_t EntryReader::CombineCrc(uint32_t first, uint32_t second, uint32_t second_size) {
  // z_off_t is 32 bits on Windows; crc32_combine64 is not declared there.
  return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

// A deflated entry must yield exactly its declared size and its stream must
// end there. minizip stopped at the declared size; here the stream is
// followed further, so that one that goes on is caught.
DataOutcome EntryReader::ReadDeflated(const EntryData& entry, EntrySink* sink) {
  // No stream at all yields nothing, which is right for an empty entry.
  if (entry.compressed_size == 0 && entry.size == 0) {
    return Outcome(entry.crc == 0 ? DataOutcome::Kind::kWhole : DataOutcome::Kind::kCrcMismatch);
  }
  // The compressed bytes minizip's pieces would get: all of them, or, when
  // the file ends first, the whole pieces before that end.
  const uint64_t in_file = entry.offset < file_size_ ? file_size_ - entry.offset : 0;
  const uint64_t present = std::min(entry.compressed_size, in_file);
  const bool cut = present < entry.compressed_size;
  const uint64_t readable = cut ? present / kMinizipPiece * kMinizipPiece : present;

  z_stream& stream = inflater_->stream;
  inflateReset(&stream);
  stream.avail_in = 0;
  DataOutcome outcome;
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t fed = 0;        // compressed bytes read and handed to zlib
  uint64_t delivered = 0;  // bytes inflated
  bool wants_input = true;
  for (;;) {
    if (stream.avail_in == 0 && wants_input) {
      if (fed == readable) {
        // The stream needs bytes that are not there: cut short by the end
        // of the file, or by its compressed size (zlib's Z_BUF_ERROR).
        return Outcome(DataOutcome::Kind::kReadError, cut ? kMinizipReadError : Z_BUF_ERROR);
      }
      const size_t count = static_cast<size_t>(std::min<uint64_t>(readable - fed, kBufferSize));
      const char* data = Fetch(entry.offset + fed, count);
      if (data == nullptr) return Outcome(DataOutcome::Kind::kReadError, kMinizipReadError);
      // zlib only reads what next_in points to.
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
      stream.avail_in = static_cast<uInt>(count);
      fed += count;
    }
    stream.next_out = reinterpret_cast<Bytef*>(output_.get());
    stream.avail_out = static_cast<uInt>(kBufferSize);
    int result = inflate(&stream, Z_NO_FLUSH);
    if (result >= 0 && stream.msg != nullptr) result = Z_DATA_ERROR;  // as minizip takes it
    const size_t produced = kBufferSize - stream.avail_out;
    if (produced > entry.size - delivered) return Outcome(DataOutcome::Kind::kLonger);
    if (produced > 0) {
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(output_.get()), produced);
      Deliver(output_.get(), produced, sink, outcome);
      delivered += produced;
    }
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) {
      return Outcome(DataOutcome::Kind::kReadError, result);
    }
    // Room left in the output means zlib stopped for want of input.
    wants_input = stream.avail_out > 0;
  }
  if (delivered < entry.size) {
    // minizip's second read, which sees the stream's end, first reads the
    // next piece when the stream ended exactly where one did and compressed
    // bytes remain; when the file cannot fill that piece, the read fails.
    const uint64_t consumed = fed - stream.avail_in;
    if (consumed % kMinizipPiece == 0 && consumed < entry.compressed_size &&
        consumed + std::min(kMinizipPiece, entry.compressed_size - consumed) > present) {
      return Outcome(DataOutcome::Kind::kReadError, kMinizipReadError, delivered);
    }
    outcome.kind = DataOutcome::Kind::kEndsEarly;
    outcome.delivered = delivered;
  } else if (fed - stream.avail_in < entry.compressed_size) {
    // Compressed bytes after the stream's end would be dropped unread.
    outcome.kind = DataOutcome::Kind::kStreamEndsEarly;
  } else if (crc != entry.crc) {
    outcome.kind = DataOutcome::Kind::kCrcMismatch;
  }
  return outcome;
}

}  // namespace ombrel
