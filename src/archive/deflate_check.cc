#include "archive/deflate_check.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace ombrel {
namespace {

constexpr int kMaxBits = 15;  // the longest Huffman code deflate has
constexpr int kLiteralCount = 288;
constexpr int kDistanceCount = 32;
constexpr int kEndOfBlock = 256;
constexpr int kLengthSymbols = 286;   // symbols 286 and 287 code nothing
constexpr int kDistanceSymbols = 30;  // nor do distances 30 and 31

// The most bits a dynamic block header can take, from its type bits to its
// last code length (316 lengths of at most 7 + 7 bits), and the most that
// one literal/length and distance pair takes: a piece is followed up to
// where these may no longer fit, and the rest is kept for the next one.
constexpr uint64_t kMostHeaderBits = 3 + 14 + 19 * 3 + 316 * 14;
constexpr uint64_t kMostSymbolBits = 64;
// Reading a stream's last piece may look past its end by one symbol's worth
// before finding that it is cut short, and the bit buffer loads 8 bytes at
// a time ahead of what it has used.
constexpr size_t kPadding = 32;

const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header gives the code lengths' code lengths.
const uint8_t kLengthsOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};

uint64_t Mask(unsigned bits) { return (uint64_t{1} << bits) - 1; }

}  // namespace

// A canonical Huffman code for decoding, built from code lengths with the
// checks zlib's inflate_table makes. Codes up to kRootBits long are found
// in one look-up; longer ones (and bit strings no code has, which only an
// incomplete code leaves) are decoded bit by bit. The look-up table is as
// long as the code's longest length needs, at most 2^kRootBits: a header is
// read for every block, and most codes (the lengths' code always) are far
// shorter than kRootBits.
struct DeflateCheck::Code {
  enum class Kind { kLengths, kLiterals, kDistances };
  static constexpr unsigned kRootBits = 11;

  // False where zlib refuses the lengths: over-subscribed, or incomplete
  // (which zlib allows for literals and distances only as a single code of
  // one bit, or no code at all).
  bool Build(const uint8_t* lengths, int n, Kind kind) {
    std::fill(std::begin(count), std::end(count), uint16_t{0});
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    int max = kMaxBits;
    while (max > 0 && count[max] == 0) --max;
    // No code at all: zlib makes a table that refuses every bit string,
    // which is right for distances and literals; lengths' lengths all zero
    // decode to lengths of zero, which zlib refuses for want of an end of
    // block.
    if (max == 0 && kind == Kind::kLengths) return false;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
    }
    if (left > 0 && max > 0 && (kind == Kind::kLengths || max != 1)) return false;

    root_bits = std::min(kRootBits, static_cast<unsigned>(std::max(max, 1)));
    uint16_t offsets[kMaxBits + 2] = {};
    for (int len = 1; len <= kMaxBits; ++len) offsets[len + 1] = offsets[len] + count[len];
    // The first code of each length, as deflate assigns them (RFC 1951, 3.2.2).
    uint32_t next[kMaxBits + 1] = {};
    for (int len = 2; len <= kMaxBits; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
    std::fill(root, root + (size_t{1} << root_bits), 0u);
    for (int symbol = 0; symbol < n; ++symbol) {
      const unsigned len = lengths[symbol];
      if (len == 0) continue;
      symbols[offsets[len]++] = static_cast<uint16_t>(symbol);
      const uint32_t code = next[len]++;
      if (len > root_bits) continue;
      // Deflate sends a code's bits from its first; the table is indexed by
      // the stream's bits as they come, so by the reversed code.
      uint32_t reversed = 0;
      for (unsigned i = 0; i < len; ++i) reversed |= ((code >> i) & 1) << (len - 1 - i);
      for (uint32_t i = reversed; i < (1u << root_bits); i += 1u << len) {
        root[i] = static_cast<uint32_t>(symbol) << 4 | len;
      }
    }
    return true;
  }

  // The symbol that `bits` begin with, its code's length in `length`; -1
  // when no code matches them.
  int Decode(uint64_t bits, unsigned& length) const {
    const uint32_t entry = root[bits & Mask(root_bits)];
    if (entry != 0) {
      length = entry & 15;
      return static_cast<int>(entry >> 4);
    }
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(bits & 1);
      bits >>= 1;
      const int here = count[len];
      if (code - here < first) {
        length = len;
        return symbols[index + (code - first)];
      }
      index += here;
      first = (first + here) << 1;
      code <<= 1;
    }
    return -1;
  }

  uint32_t root[1u << kRootBits];  // (symbol << 4) | length; 0: decode bit by bit
  unsigned root_bits = kRootBits;  // the table's first 2^root_bits entries are in use
  uint16_t count[kMaxBits + 1];
  uint16_t symbols[kLiteralCount];  // by code length, then by value
};

namespace {

// The fixed codes of a block of type 1, built once. Its literal/length code
// has 288 symbols and its distance code 32, as zlib builds them; the last
// two of each code nothing and are refused where they are met.
struct FixedCodes {
  FixedCodes() {
    uint8_t lengths[kLiteralCount];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + kLiteralCount, 8);
    literals.Build(lengths, kLiteralCount, DeflateCheck::Code::Kind::kLiterals);
    std::fill(lengths, lengths + kDistanceCount, 5);
    distances.Build(lengths, kDistanceCount, DeflateCheck::Code::Kind::kDistances);
  }
  DeflateCheck::Code literals;
  DeflateCheck::Code distances;
};

const FixedCodes& Fixed() {
  static const FixedCodes codes;
  return codes;
}

}  // namespace

DeflateCheck::DeflateCheck()
    : lengths_code_(new Code), literal_code_(new Code), distance_code_(new Code) {}

DeflateCheck::~DeflateCheck() = default;

void DeflateCheck::Reset() {
  state_ = State::kMore;
  step_ = Step::kHeader;
  final_block_ = false;
  produced_ = 0;
  stored_left_ = 0;
  kept_ = 0;
  pos_ = 0;
  dropped_ = 0;
}

DeflateCheck::State DeflateCheck::Feed(const uint8_t* data, size_t size, bool last) {
  if (state_ != State::kMore) return state_;
  const size_t total = kept_ + size;
  if (total + kPadding > work_capacity_) {
    const size_t capacity = std::max(total + kPadding, work_capacity_ * 2);
    std::unique_ptr<uint8_t[]> work(new uint8_t[capacity]);
    if (kept_ > 0) std::memcpy(work.get(), work_.get(), kept_);
    work_ = std::move(work);
    work_capacity_ = capacity;
  }
  if (size > 0) std::memcpy(work_.get() + kept_, data, size);
  std::memset(work_.get() + total, 0, kPadding);
  Run(total, last);
  if (state_ == State::kMore) {
    if (last) {
      state_ = State::kRefused;  // the stream ends before its final block does
    } else {
      // Keep the bytes from the one holding the next bit.
      const size_t from = static_cast<size_t>(pos_ >> 3);
      kept_ = total - from;
      dropped_ += from;
      std::memmove(work_.get(), work_.get() + from, kept_);
      pos_ &= 7;
    }
  }
  return state_;
}

uint64_t DeflateCheck::Peek(uint64_t pos) const {
  uint64_t bits;
  std::memcpy(&bits, work_.get() + (pos >> 3), sizeof bits);  // little-endian, as deflate
  return bits >> (pos & 7);
}

void DeflateCheck::Run(size_t size, bool last) {
  const uint64_t limit = uint64_t{size} * 8;
  for (;;) {
    bool went_on = false;
    switch (step_) {
      case Step::kHeader:
        if (final_block_) {
          state_ = State::kEnd;
          return;
        }
        went_on = ReadHeader(limit, last);
        break;
      case Step::kCoded:
        went_on = ReadSymbols(limit, last);
        break;
      case Step::kStored:
        went_on = SkipStored(limit);
        if (!went_on && last) state_ = State::kRefused;
        break;
    }
    if (!went_on || state_ != State::kMore) return;
  }
}

bool DeflateCheck::ReadHeader(uint64_t limit, bool last) {
  if (!last && pos_ + kMostHeaderBits > limit) return false;
  const uint64_t bits = Peek(pos_);
  final_block_ = (bits & 1) != 0;
  const unsigned type = static_cast<unsigned>((bits >> 1) & 3);
  pos_ += 3;
  switch (type) {
    case 0: {
      pos_ = (pos_ + 7) & ~uint64_t{7};
      const uint64_t lengths = Peek(pos_);
      pos_ += 32;
      if (pos_ > limit || (lengths & 0xffff) != (((lengths >> 16) & 0xffff) ^ 0xffff)) {
        state_ = State::kRefused;  // zlib: "invalid stored block lengths"
        return false;
      }
      stored_left_ = static_cast<uint32_t>(lengths & 0xffff);
      step_ = Step::kStored;
      return true;
    }
    case 1:
      if (pos_ > limit) {
        state_ = State::kRefused;
        return false;
      }
      literals_ = &Fixed().literals;
      distances_ = &Fixed().distances;
      step_ = Step::kCoded;
      return true;
    case 2:
      if (!ReadDynamicHeader(limit)) {
        state_ = State::kRefused;
        return false;
      }
      literals_ = literal_code_.get();
      distances_ = distance_code_.get();
      step_ = Step::kCoded;
      return true;
    default:
      state_ = State::kRefused;  // zlib: "invalid block type"
      return false;
  }
}

// zlib's checks and their order: the counts ("too many length or distance
// symbols"), the lengths' code ("invalid code lengths set"), each repeat
// ("invalid bit length repeat"), the end of block's code ("invalid code --
// missing end-of-block"), then each code ("invalid literal/lengths set",
// "invalid distances set").
bool DeflateCheck::ReadDynamicHeader(uint64_t limit) {
  uint64_t bits = Peek(pos_);
  const int literal_count = 257 + static_cast<int>(bits & 31);
  const int distance_count = 1 + static_cast<int>((bits >> 5) & 31);
  const int lengths_count = 4 + static_cast<int>((bits >> 10) & 15);
  pos_ += 14;
  if (literal_count > kLengthSymbols || distance_count > kDistanceSymbols) return false;
  uint8_t lengths[kLiteralCount + kDistanceCount] = {};
  for (int i = 0; i < lengths_count; ++i) {
    lengths[kLengthsOrder[i]] = static_cast<uint8_t>(Peek(pos_) & 7);
    pos_ += 3;
  }
  if (pos_ > limit || !lengths_code_->Build(lengths, 19, Code::Kind::kLengths)) return false;

  const int total = literal_count + distance_count;
  std::fill(lengths, lengths + 19, 0);
  for (int have = 0; have < total;) {
    bits = Peek(pos_);
    unsigned length = 0;
    const int symbol = lengths_code_->Decode(bits, length);  // complete: always a symbol
    bits >>= length;
    pos_ += length;
    if (symbol < 16) {
      lengths[have++] = static_cast<uint8_t>(symbol);
    } else {
      uint8_t repeated = 0;
      int copies;
      if (symbol == 16) {
        if (have == 0) return false;
        repeated = lengths[have - 1];
        copies = 3 + static_cast<int>(bits & 3);
        pos_ += 2;
      } else if (symbol == 17) {
        copies = 3 + static_cast<int>(bits & 7);
        pos_ += 3;
      } else {
        copies = 11 + static_cast<int>(bits & 127);
        pos_ += 7;
      }
      if (have + copies > total) return false;
      std::fill(lengths + have, lengths + have + copies, repeated);
      have += copies;
    }
    if (pos_ > limit) return false;
  }
  if (lengths[kEndOfBlock] == 0) return false;
  return literal_code_->Build(lengths, literal_count, Code::Kind::kLiterals) &&
         distance_code_->Build(lengths + literal_count, distance_count, Code::Kind::kDistances);
}

// The stream's bits come through a 64-bit buffer refilled 8 bytes at a time
// (it then holds at least 56 bits, more than a literal/length and distance
// pair takes); `next` is the byte that the next load starts at, so the bit
// the buffer starts with is next * 8 - held.
bool DeflateCheck::ReadSymbols(uint64_t limit, bool last) {
  const Code& literals = *literals_;
  const Code& distances = *distances_;
  const uint8_t* const work = work_.get();
  const auto load = [work](uint64_t at) {
    uint64_t bits;
    std::memcpy(&bits, work + at, sizeof bits);  // little-endian, as deflate
    return bits;
  };
  uint64_t next = pos_ >> 3;
  uint64_t bits = load(next) >> (pos_ & 7);
  unsigned held = 64 - static_cast<unsigned>(pos_ & 7);
  next += 8;
  uint64_t produced = produced_;
  bool refused = false;
  bool ended = false;
  for (;;) {
    // A pair is followed only where it surely fits in what is there; in
    // the last piece, up to its end, past which the stream is cut short.
    const uint64_t pos = next * 8 - held;
    if (last ? pos > limit : pos + kMostSymbolBits > limit) {
      refused = last;
      break;
    }
    if (held < 56) {
      bits |= load(next) << held;
      next += (63 - held) >> 3;
      held |= 56;
    }
    unsigned length = 0;
    const int symbol = literals.Decode(bits, length);
    // zlib: "invalid literal/length code"
    if (symbol < 0 || symbol >= kLengthSymbols) {
      refused = true;
      break;
    }
    bits >>= length;
    held -= length;
    if (symbol < kEndOfBlock) {
      ++produced;
      continue;
    }
    if (symbol == kEndOfBlock) {
      ended = true;
      break;
    }
    const int index = symbol - 257;
    const unsigned extra = kLengthExtra[index];
    const uint32_t copy = kLengthBase[index] + static_cast<uint32_t>(bits & Mask(extra));
    bits >>= extra;
    held -= extra;
    const int code = distances.Decode(bits, length);
    // zlib: "invalid distance code"
    if (code < 0 || code >= kDistanceSymbols) {
      refused = true;
      break;
    }
    bits >>= length;
    held -= length;
    const unsigned distance_extra = kDistanceExtra[code];
    const uint32_t distance =
        kDistanceBase[code] + static_cast<uint32_t>(bits & Mask(distance_extra));
    bits >>= distance_extra;
    held -= distance_extra;
    // zlib: "invalid distance too far back" (no distance reaches past its
    // window, which holds the last 32 KiB).
    if (distance > produced) {
      refused = true;
      break;
    }
    produced += copy;
  }
  pos_ = next * 8 - held;
  produced_ = produced;
  if (ended) {
    refused = pos_ > limit;
    step_ = Step::kHeader;
  }
  if (refused) state_ = State::kRefused;
  return ended && !refused;
}

bool DeflateCheck::SkipStored(uint64_t limit) {
  const uint64_t available = (limit - pos_) / 8;
  const uint32_t skipped = static_cast<uint32_t>(std::min<uint64_t>(available, stored_left_));
  pos_ += uint64_t{skipped} * 8;
  produced_ += skipped;
  stored_left_ -= skipped;
  if (stored_left_ > 0) return false;
  step_ = Step::kHeader;
  return true;
}

}  // namespace ombrel
