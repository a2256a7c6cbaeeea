#include "archive/entry_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include "archive/deflate_check.h"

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
    case LocalMismatch::kDescriptor:
      return Outcome(Kind::kLocalDescriptor);
  }
  return Outcome(Kind::kWhole);
}

// No stream at all yields nothing, which is right for an empty entry.
bool IsEmptyStream(const EntryData& entry) { return entry.compressed_size == 0 && entry.size == 0; }

DataOutcome EmptyStreamOutcome(const EntryData& entry) {
  return Outcome(entry.crc == 0 ? DataOutcome::Kind::kWhole : DataOutcome::Kind::kCrcMismatch);
}

// How much of a deflated entry's compressed data minizip's pieces would get:
// all of it, or, when the file ends first, the whole pieces before that end.
struct StreamBytes {
  StreamBytes(const EntryData& entry, uint64_t file_size) {
    const uint64_t in_file = entry.offset < file_size ? file_size - entry.offset : 0;
    present = std::min(entry.compressed_size, in_file);
    cut = present < entry.compressed_size;
    readable = cut ? present / kMinizipPiece * kMinizipPiece : present;
  }
  uint64_t present;
  bool cut;
  uint64_t readable;
};

}  // namespace

// Follows a stream with a DeflateCheck on a thread of its own, a piece at a
// time, while ISA-L inflates the same piece: following the stream's symbols
// costs about what inflating them does, and this way the two overlap. The
// caller hands over a piece only when the previous one is followed (Wait),
// and keeps the piece's bytes in place until then.
class CheckThread {
 public:
  explicit CheckThread(DeflateCheck& check) : check_(check), thread_([this] { Run(); }) {}
  ~CheckThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  CheckThread(const CheckThread&) = delete;
  CheckThread& operator=(const CheckThread&) = delete;

  /// Starts following the next piece (after waiting for the previous one).
  void Feed(const uint8_t* data, size_t size, bool last) {
    Wait();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      data_ = data;
      size_ = size;
      last_ = last;
      pending_ = true;
    }
    changed_.notify_all();
  }
  /// Waits until the pieces handed over are followed; throws what the check threw.
  DeflateCheck::State Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return check_.state();
  }
  /// Waits as Wait does, whatever the check threw (for a read that ends early).
  void Settle() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    error_ = nullptr;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_ || stop_; });
      if (stop_) return;
      lock.unlock();
      try {
        check_.Feed(data_, size_, last_);
      } catch (...) {
        error_ = std::current_exception();
      }
      lock.lock();
      pending_ = false;
      changed_.notify_all();
    }
  }

  DeflateCheck& check_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // The piece handed over; set, then read by the thread, only while pending_.
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool last_ = false;
  bool pending_ = false;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts once the rest is in place
};

// Entries whose compressed data fills more than one piece are followed on
// the check's thread; a piece or less costs less in line than handing over.
constexpr uint64_t kSmallestCheckedAhead = 2 * kBufferSize;

// Entries of this size or more inflate into a buffer of this size: a write
// costs the system about a fifth less per byte in pieces of 1 MiB than in
// pieces of 128 KiB.
constexpr size_t kLargeOutputSize = 1024 * 1024;

// ISA-L inflates the data (several times zlib's speed), DeflateCheck holds it
// to what zlib reads, and zlib reads again what either refuses, so that a
// failure is reported as zlib sees it.
struct EntryReader::Inflater {
  Inflater() {
    if (inflateInit2(&zlib, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    isal_inflate_init(&isal);
  }
  ~Inflater() { inflateEnd(&zlib); }
  z_stream zlib = {};
  inflate_state isal;
  DeflateCheck check;
  std::unique_ptr<CheckThread> check_thread;  // made for the first large entry
  // What a large entry inflates into: fewer, longer writes (made for the
  // first such entry).
  std::unique_ptr<char[]> large_output;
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
  uint32_t sum = 0;
  for (uint64_t done = begin; done < end;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(end - done, kBufferSize));
    const char* data = Fetch(entry.offset + done, count);
    if (data == nullptr) return Outcome(DataOutcome::Kind::kReadError, kMinizipReadError);
    sum = crc32_gzip_refl(sum, reinterpret_cast<const unsigned char*>(data), count);
    Deliver(data, count, sink, outcome);
    done += count;
  }
  crc = sum;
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
//
// ISA-L inflates and DeflateCheck follows the same bytes; the entry is whole
// when both reach the stream's end where its compressed size ends, with the
// declared size and CRC-32.
// Anything else is settled by zlib, which reads the entry once more: its
// outcome is the one reported, as it always has been.
DataOutcome EntryReader::ReadDeflated(const EntryData& entry, EntrySink* sink) {
  if (IsEmptyStream(entry)) return EmptyStreamOutcome(entry);
  const uint64_t readable = StreamBytes(entry, file_size_).readable;
  inflate_state& state = inflater_->isal;
  isal_inflate_reset(&state);
  // The reset keeps the input: bytes the previous stream left after its end
  // would be read as this one's.
  state.next_in = nullptr;
  state.avail_in = 0;
  state.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, with the CRC-32 of what it yields
  DeflateCheck& check = inflater_->check;
  CheckThread* ahead = nullptr;
  if (entry.compressed_size >= kSmallestCheckedAhead) {
    // With no thread or no memory to be had for the check's thread (the
    // user's limit, the system's), the stream is followed in line, as a
    // small entry's is, to the same result.
    if (!inflater_->check_thread) {
      try {
        inflater_->check_thread.reset(new CheckThread(check));
      } catch (const std::system_error&) {
      } catch (const std::bad_alloc&) {
      }
    }
    ahead = inflater_->check_thread.get();
  }
  // However the read ends, the check's thread is done with the piece before
  // the buffer is read into again.
  struct Settle {
    CheckThread* thread;
    ~Settle() {
      if (thread != nullptr) thread->Settle();
    }
  } settle{ahead};
  check.Reset();
  char* output = output_.get();
  size_t output_size = kBufferSize;
  if (entry.size >= kLargeOutputSize) {
    if (!inflater_->large_output)
      inflater_->large_output.reset(new (std::nothrow) char[kLargeOutputSize]);
    if (inflater_->large_output) {
      output = inflater_->large_output.get();
      output_size = kLargeOutputSize;
    }
  }
  DataOutcome outcome;
  uint64_t fed = 0;
  uint64_t delivered = 0;
  bool finished = false;
  for (;;) {
    if (state.avail_in == 0 && fed < readable) {
      if (ahead != nullptr && ahead->Wait() == DeflateCheck::State::kRefused) break;
      const size_t count = static_cast<size_t>(std::min<uint64_t>(readable - fed, kBufferSize));
      const char* data = Fetch(entry.offset + fed, count);
      if (data == nullptr) break;
      const auto* bytes = reinterpret_cast<const uint8_t*>(data);
      fed += count;
      if (ahead != nullptr) {
        ahead->Feed(bytes, count, fed == readable);
      } else if (check.Feed(bytes, count, fed == readable) == DeflateCheck::State::kRefused) {
        break;
      }
      // ISA-L only reads what next_in points to.
      state.next_in = const_cast<uint8_t*>(bytes);
      state.avail_in = static_cast<uint32_t>(count);
    }
    const uint32_t avail_in = state.avail_in;
    state.next_out = reinterpret_cast<uint8_t*>(output);
    state.avail_out = static_cast<uint32_t>(output_size);
    const int result = isal_inflate(&state);
    const size_t produced = output_size - state.avail_out;
    if (result < 0 || produced > entry.size - delivered) break;
    Deliver(output, produced, sink, outcome);
    delivered += produced;
    if (state.block_state == ISAL_BLOCK_FINISH) {
      finished = true;
      break;
    }
    // No progress: the stream wants bytes that are not there.
    if (produced == 0 && state.avail_in == avail_in && (avail_in != 0 || fed == readable)) break;
  }
  if (ahead != nullptr) ahead->Wait();
  // The check may wait for bytes past the stream's end before it sees that
  // end (trailing bytes, or the next piece).
  while (finished && check.state() == DeflateCheck::State::kMore) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(readable - fed, kBufferSize));
    const char* data = count == 0 ? "" : Fetch(entry.offset + fed, count);
    if (data == nullptr) break;
    fed += count;
    check.Feed(reinterpret_cast<const uint8_t*>(data), count, fed == readable);
  }
  // Whole: the stream ends where its compressed size does (bytes after it
  // would be dropped unread), with the declared size and CRC-32.
  if (finished && check.state() == DeflateCheck::State::kEnd && delivered == entry.size &&
      check.produced() == delivered && check.consumed() == entry.compressed_size &&
      state.crc == entry.crc) {
    return outcome;
  }
  DataOutcome reference = ReadWithZlib(entry, nullptr);
  if (reference.kind != DataOutcome::Kind::kWhole || sink == nullptr) {
    reference.sink_failed = outcome.sink_failed;
    return reference;
  }
  // zlib reads whole what ISA-L or the check did not: never met (the
  // differential fuzz target looks for it). The sink then has nothing yet,
  // or bytes that cannot be taken back, and the entry is refused.
  if (delivered == 0) return ReadWithZlib(entry, sink);
  return Outcome(DataOutcome::Kind::kReadError, Z_DATA_ERROR);
}

// The reading every failure's outcome comes from: zlib's inflate, with
// minizip's pieces.
DataOutcome EntryReader::ReadWithZlib(const EntryData& entry, EntrySink* sink) {
  if (IsEmptyStream(entry)) return EmptyStreamOutcome(entry);
  const StreamBytes bytes(entry, file_size_);
  const uint64_t present = bytes.present;
  const bool cut = bytes.cut;
  const uint64_t readable = bytes.readable;

  z_stream& stream = inflater_->zlib;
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
