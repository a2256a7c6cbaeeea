// Following a raw deflate stream's structure as zlib's inflate reads it,
// without producing its data: each block's header with the checks zlib makes
// on it (the counts of codes, the code lengths of each Huffman code, complete
// as zlib requires them), and each symbol with zlib's checks on it (codes
// that are not in the set, distances that reach before the data's start).
//
// The entry reader inflates with ISA-L, which reads some streams that zlib
// refuses (a dynamic block whose literal/length code is incomplete, for one):
// this check stands beside it, so that an entry is whole only when both say
// so, and one reading holds whichever inflater produced the bytes. A stream
// this check refuses is read once more with zlib, whose verdict is the one
// reported: the check may refuse what zlib reads (it never has, and the
// differential fuzz target looks for it), but never the other way round.
//
// The stream comes in pieces of any size; between pieces the check keeps at
// most one block header's worth of bytes.
#ifndef OMBREL_ARCHIVE_DEFLATE_CHECK_H_
#define OMBREL_ARCHIVE_DEFLATE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ombrel {

class DeflateCheck {
 public:
  enum class State {
    kMore,     // the stream goes on: more bytes are wanted
    kEnd,      // the final block has ended
    kRefused,  // zlib would refuse the stream, or it ends before its final block
  };

  DeflateCheck();
  ~DeflateCheck();
  DeflateCheck(const DeflateCheck&) = delete;
  DeflateCheck& operator=(const DeflateCheck&) = delete;

  /// Starts a new stream.
  void Reset();
  /// Takes the stream's next `size` bytes; `last` when no more follow. Once
  /// the state is kEnd or kRefused, further bytes are ignored.
  State Feed(const uint8_t* data, size_t size, bool last);
  State state() const { return state_; }
  /// The bytes the stream inflates to, so far.
  uint64_t produced() const { return produced_; }
  /// Once the state is kEnd: the stream's bytes, up to the one that holds its
  /// last bit (as many as zlib's inflate takes of them). Bytes after them
  /// belong to no stream.
  uint64_t consumed() const { return dropped_ + (pos_ + 7) / 8; }

  /// A Huffman code as zlib builds and checks it (deflate_check.cc).
  struct Code;

 private:
  enum class Step { kHeader, kCoded, kStored };
  // Follows the stream in work_[0, size) from bit pos_; `last` when nothing
  // follows those bytes.
  void Run(size_t size, bool last);
  // Each returns false when it stopped for want of bytes (`last` unset) or
  // set state_ to kRefused.
  bool ReadHeader(uint64_t limit, bool last);
  bool ReadDynamicHeader(uint64_t limit);
  bool ReadSymbols(uint64_t limit, bool last);
  bool SkipStored(uint64_t limit);
  uint64_t Peek(uint64_t pos) const;

  State state_ = State::kMore;
  Step step_ = Step::kHeader;
  bool final_block_ = false;
  uint64_t produced_ = 0;
  uint32_t stored_left_ = 0;  // kStored: bytes of the stored block still to come
  // The bytes being followed: those kept from the previous piece, then the
  // new piece; pos_ is the next bit to read in them.
  std::unique_ptr<uint8_t[]> work_;
  size_t work_capacity_ = 0;
  size_t kept_ = 0;
  uint64_t pos_ = 0;
  uint64_t dropped_ = 0;  // the stream's bytes before work_[0]
  std::unique_ptr<Code> lengths_code_;
  std::unique_ptr<Code> literal_code_;
  std::unique_ptr<Code> distance_code_;
  const Code* literals_ = nullptr;  // the current block's codes: fixed or its own
  const Code* distances_ = nullptr;
};

}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_DEFLATE_CHECK_H_
