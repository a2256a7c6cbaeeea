// Reading one entry's data from the archive file: the compressed bytes are
// read at the offset the index recorded, in pieces of a fixed size, inflated
// when deflated (with ISA-L; with zlib where the data is damaged), and checked
// as they flow (the declared size, the end of the deflate stream, the CRC-32). Each piece is handed
// to a sink, so that no buffer grows with an entry and entries of any size Zip64 allows are read.
//
// An EntryReader holds its buffers and its inflate state for reuse; one
// reader serves one thread, and several readers may read one archive at
// once, since platform::File::ReadAt keeps no position.
//
// Failure rule: Read never throws; it says how the data ended. Where the
// data is damaged, the codes are those minizip's reads give for the same
// bytes (UNZ_ERRNO for data the file does not hold, zlib's codes for the
// stream), so that a package fails as it always has.
#ifndef OMBREL_ARCHIVE_ENTRY_READER_H_
#define OMBREL_ARCHIVE_ENTRY_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/zip_archive.h"
#include "platform/win32.h"

namespace ombrel {

/// Takes an entry's data piece by piece, in order.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  /// Takes the next `size` bytes; false when it cannot (it keeps its reason).
  virtual bool Put(const char* data, size_t size) = 0;
};

/// How reading an entry's data ended.
struct DataOutcome {
  enum class Kind {
    kWhole,  // the declared size, the stream ending there, the CRC-32 matching
    // What the directory says of the entry, before any of its data is read:
    kStronglyEncrypted,  // general purpose bit 6
    kEncrypted,          // bit 0
    kPatchData,          // bit 5
    kMaskedHeader,       // bit 13: the local header's values are masked
    kLocalName,          // the local header names another file (LocalMismatch)
    kLocalMethod,        // ... holds another compression method
    kLocalFlags,         // ... holds other flags (LocalMismatch::kFlags)
    kLocalDescriptor,    // the data descriptor says otherwise (LocalMismatch::kDescriptor)
    kUnsupportedMethod,  // neither stored (0) nor deflated (8): `code` is the method
    kCannotOpen,         // the local header does not match: `code` is minizip's
    kReadError,          // `code` as minizip's read gives it, after `delivered` bytes
    kEndsEarly,          // the data ends after `delivered` bytes
    kLonger,             // the data goes on past the declared size (a stored entry:
                         // its compressed size is larger)
    kCrcMismatch,
    kStreamEndsEarly,  // the deflate stream ends before its compressed size does
  };
  Kind kind = Kind::kWhole;
  int code = 0;
  /// kReadError: the bytes that reads before the failing one delivered (a
  /// read of the whole entry that fails delivers nothing); kEndsEarly: the
  /// bytes there are.
  uint64_t delivered = 0;
  /// The sink refused a piece. Reading went on without it, so that damaged
  /// data is still reported as such.
  bool sink_failed = false;
};

/// Reads entries' data from one archive file.
class EntryReader {
 public:
  /// Reads from `file`, whose size was `file_size` when its index was built.
  EntryReader(const platform::File& file, uint64_t file_size);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  /// Reads the entry's data into `sink`, or only checks it when `sink` is null.
  DataOutcome Read(const EntryData& entry, EntrySink* sink);

  // A stored entry's data is a plain copy, which may be read in parts, on
  // several readers at once; Read does the same in one part.
  /// The bytes a stored entry's data holds: its size, or its compressed size
  /// when that is less.
  static uint64_t StoredBytes(const EntryData& entry);
  /// What is known before the data of a stored entry is read (its method,
  /// its local header, whether the file holds what minizip would read):
  /// kWhole when it may be read.
  DataOutcome CheckStored(const EntryData& entry) const;
  /// Reads bytes [begin, end) of a stored entry's data into `sink` (null:
  /// only reads them), and their CRC-32 into `crc`: kWhole, or kReadError
  /// when the file does not give them.
  DataOutcome ReadStoredRange(const EntryData& entry, uint64_t begin, uint64_t end, EntrySink* sink,
                              uint32_t& crc);
  /// How a stored entry ends whose StoredBytes read whole with `crc`.
  static DataOutcome EndOfStored(const EntryData& entry, uint32_t crc);
  /// The CRC-32 of `size` bytes at `data`.
  static uint32_t Crc(const void* data, size_t size);
  /// The CRC-32 of two parts one after the other, from theirs (the second
  /// part below 2 GiB).
  static uint32_t CombineCrc(uint32_t first, uint32_t second, uint32_t second_size);

  /// Reads a deflated entry as zlib alone reads it: the reading that Read's
  /// failures are reported from, and that the differential fuzz target holds
  /// Read to.
  DataOutcome ReadWithZlib(const EntryData& entry, EntrySink* sink);

 private:
  // `count` bytes (at most a buffer's worth) at `offset` of the file, or
  // null when the file cannot give them. Reads a buffer's worth ahead, so
  // that the small entries that follow are read with the same call.
  const char* Fetch(uint64_t offset, size_t count);
  DataOutcome ReadStored(const EntryData& entry, EntrySink* sink);
  DataOutcome ReadDeflated(const EntryData& entry, EntrySink* sink);
  // Hands a piece to the sink, unless it has failed before.
  void Deliver(const char* data, size_t size, EntrySink* sink, DataOutcome& outcome);

  const platform::File& file_;
  const uint64_t file_size_;
  std::unique_ptr<char[]> input_;  // the file from input_offset_, input_length_ bytes
  uint64_t input_offset_ = 0;
  size_t input_length_ = 0;
  std::unique_ptr<char[]> output_;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_ENTRY_READER_H_
