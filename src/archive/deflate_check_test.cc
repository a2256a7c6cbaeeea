#include "archive/deflate_check.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "archive/entry_reader.h"
#include "testing/files.h"
#include "testing/inflaters.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel {
namespace {

using testing::Inflated;
using testing::InflateWithIsal;
using testing::InflateWithZlib;
using testing::StringSink;

constexpr size_t kMostOutput = 1 << 20;

// Writes a deflate stream bit by bit: values from their lowest bit, Huffman
// codes from their first.
class BitWriter {
 public:
  BitWriter& Bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
    return *this;
  }
  BitWriter& Code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
    return *this;
  }
  // A fixed block's literal/length symbol, and its distance symbol.
  BitWriter& FixedLiteral(int symbol) {
    if (symbol < 144) return Code(0x30 + symbol, 8);
    if (symbol < 256) return Code(0x190 + symbol - 144, 9);
    if (symbol < 280) return Code(symbol - 256, 7);
    return Code(0xc0 + symbol - 280, 8);
  }
  BitWriter& FixedDistance(int symbol) { return Code(symbol, 5); }
  std::string bytes() const { return bytes_; }

 private:
  void Bit(uint32_t bit) {
    if (used_ % 8 == 0) bytes_.push_back('\0');
    bytes_.back() = static_cast<char>(bytes_.back() | (bit << (used_ % 8)));
    ++used_;
  }
  std::string bytes_;
  size_t used_ = 0;
};

// The canonical codes of `lengths` (symbol -> length), as deflate assigns them.
std::map<int, std::pair<uint32_t, int>> CanonicalCodes(const std::map<int, int>& lengths) {
  std::map<int, std::pair<uint32_t, int>> codes;
  uint32_t code = 0;
  for (int length = 1; length <= 15; ++length) {
    for (const auto& [symbol, l] : lengths) {
      if (l == length) codes[symbol] = {code++, length};
    }
    code <<= 1;
  }
  return codes;
}

// A final dynamic block: its header gives `literals` (symbol -> length, of
// `literal_count` symbols) and `distances` through the code lengths' code
// `length_code`; then the literals in `text` and the end of block, coded
// with the block's code (whose lengths must make one for them).
struct DynamicBlock {
  std::map<int, int> literals;
  std::vector<int> distances = {0};
  std::map<int, int> length_code = {{0, 2}, {1, 2}, {2, 2}, {18, 2}};
  int literal_count = 257;
  std::string text;
  bool first_length_repeats = false;  // begin the lengths with code 16

  std::string Stream() const {
    static const int kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};
    BitWriter out;
    out.Bits(1, 1).Bits(2, 2);
    out.Bits(literal_count - 257, 5)
        .Bits(static_cast<uint32_t>(distances.size()) - 1, 5)
        .Bits(15, 4);
    for (int symbol : kOrder) {
      const auto it = length_code.find(symbol);
      out.Bits(it == length_code.end() ? 0 : it->second, 3);
    }
    const auto length_codes = CanonicalCodes(length_code);
    const auto put = [&](int symbol) {
      const auto& [code, length] = length_codes.at(symbol);
      out.Code(code, length);
    };
    std::vector<int> lengths(literal_count, 0);
    for (const auto& [symbol, length] : literals) lengths[symbol] = length;
    lengths.insert(lengths.end(), distances.begin(), distances.end());
    if (first_length_repeats) {
      put(16);
      out.Bits(0, 2);
    }
    for (size_t i = 0; i < lengths.size();) {
      size_t run = 0;
      while (i + run < lengths.size() && lengths[i + run] == 0 && run < 138) ++run;
      if (run >= 11) {
        put(18);
        out.Bits(static_cast<uint32_t>(run - 11), 7);
        i += run;
      } else {
        put(lengths[i]);
        ++i;
      }
    }
    const auto codes = CanonicalCodes(literals);
    for (char c : text)
      out.Code(codes.at(static_cast<unsigned char>(c)).first,
               codes.at(static_cast<unsigned char>(c)).second);
    if (codes.count(256) != 0) out.Code(codes.at(256).first, codes.at(256).second);
    return out.bytes();
  }
};

std::string Deflate(const std::string& data, int level, int strategy) {
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size() / 2);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FULL_FLUSH);  // two blocks at least, the first one ending on a byte
  z.avail_in = static_cast<uInt>(data.size() - data.size() / 2);
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

DeflateCheck::State CheckInPieces(DeflateCheck& check, const std::string& stream, size_t piece) {
  check.Reset();
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  size_t at = 0;
  do {
    const size_t size = std::min(piece, stream.size() - at);
    check.Feed(data + at, size, at + size == stream.size());
    at += size;
  } while (at < stream.size() && check.state() == DeflateCheck::State::kMore);
  return check.state();
}

// Each stream is followed as zlib reads it (which the table also records),
// in pieces of every size; and an entry holding it reads as with zlib
// alone, its size and CRC-32 those of zlib's bytes, or of ISA-L's where zlib
// refuses a stream that ISA-L reads (the incomplete literal/length code, in
// ISA-L 2.30): only the reader's own check then keeps the entry from being
// whole.
TEST(DeflateCheckTest, FollowsStreamsAsZlibReadsThem) {
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += "rule " + std::to_string(i % 97) + " level " + std::to_string(i % 5) + "\n";
  const auto noise_of = [](size_t size) {
    std::string bytes;
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i)
      bytes.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
    return bytes;
  };
  const std::string noise = noise_of(20000);

  DynamicBlock incomplete_literals;  // 'a' in 1 bit, the end in 2: a quarter of the code unused
  incomplete_literals.literals = {{'a', 1}, {256, 2}};
  incomplete_literals.text = "aaa";
  DynamicBlock one_distance = incomplete_literals;  // one distance of one bit: allowed
  one_distance.literals = {{'a', 1}, {256, 1}};
  one_distance.distances = {1};
  DynamicBlock incomplete_distances = one_distance;
  incomplete_distances.distances = {2, 2};
  DynamicBlock incomplete_lengths_code = one_distance;
  incomplete_lengths_code.distances = {0};
  incomplete_lengths_code.length_code = {{0, 2}, {1, 2}, {2, 3}, {18, 2}};
  DynamicBlock oversubscribed = one_distance;
  oversubscribed.distances = {0};
  oversubscribed.literals = {{'a', 1}, {'b', 1}, {256, 1}};
  oversubscribed.text = "";
  DynamicBlock too_many_literals = one_distance;
  too_many_literals.literal_count = 287;
  DynamicBlock no_end_of_block = one_distance;  // the text's code has the end's place
  no_end_of_block.literals = {{'a', 1}, {'b', 1}};
  no_end_of_block.literals[256] = 0;
  DynamicBlock repeat_first = one_distance;
  repeat_first.length_code = {{0, 2}, {1, 2}, {16, 2}, {18, 2}};
  repeat_first.first_length_repeats = true;
  DynamicBlock complete = one_distance;
  complete.literals = {{'a', 1}, {'b', 2}, {256, 2}};
  complete.text = "abba";

  const auto fixed = [](std::vector<int> literals) {
    BitWriter out;
    out.Bits(1, 1).Bits(1, 2);
    for (size_t i = 0; i < literals.size(); ++i) {
      if (literals[i] >= 0x1000) {
        out.FixedDistance(literals[i] - 0x1000);  // a distance symbol
      } else {
        out.FixedLiteral(literals[i]);
      }
    }
    return out.FixedLiteral(256).bytes();
  };
  const auto stored = [](uint16_t length, uint16_t check, const std::string& bytes,
                         bool final = true) {
    std::string stream = BitWriter().Bits(final ? 1 : 0, 1).Bits(0, 2).bytes();
    stream += std::string{static_cast<char>(length & 0xff), static_cast<char>(length >> 8),
                          static_cast<char>(check & 0xff), static_cast<char>(check >> 8)};
    return stream + bytes;
  };
  const std::string made = Deflate(text, 6, Z_DEFAULT_STRATEGY);
  // Streams of several of the reader's pieces, which it follows on the
  // check's thread: one whole, and one whose last block is the class above.
  const std::string large_noise = noise_of(600000);
  std::string stored_blocks;
  for (int i = 0; i < 5; ++i)
    stored_blocks += stored(65535, 0, large_noise.substr(0, 65535), false);

  const struct {
    const char* name;
    std::string stream;
    bool zlib_whole;
  } cases[] = {
      {"default", made, true},
      {"fixed codes", Deflate(text, 6, Z_FIXED), true},
      {"huffman only", Deflate(text, 9, Z_HUFFMAN_ONLY), true},
      {"run lengths", Deflate(text, 9, Z_RLE), true},
      {"stored by zlib", Deflate(noise, 0, Z_DEFAULT_STRATEGY), true},
      {"noise", Deflate(noise, 9, Z_DEFAULT_STRATEGY), true},
      {"empty", Deflate("", 6, Z_DEFAULT_STRATEGY), true},
      {"trailing bytes", made + "PK\x01\x02 the directory", true},
      {"cut before the end", made.substr(0, made.size() - 1), false},
      {"cut in the middle", made.substr(0, made.size() / 2), false},
      {"nothing", "", false},
      // The class ISA-L reads and zlib refuses: "invalid literal/lengths set".
      {"incomplete literal/length code", incomplete_literals.Stream(), false},
      {"one distance code of one bit", one_distance.Stream(), true},
      {"incomplete distance code", incomplete_distances.Stream(),
       false},  // "invalid distances set"
      {"incomplete lengths code", incomplete_lengths_code.Stream(),
       false},  // "invalid code lengths set"
      {"over-subscribed literal/length code", oversubscribed.Stream(), false},
      {"287 literal/length codes", too_many_literals.Stream(),
       false},  // "too many length or distance symbols"
      {"no end of block", no_end_of_block.Stream(),
       false},                                           // "invalid code -- missing end-of-block"
      {"a repeat first", repeat_first.Stream(), false},  // "invalid bit length repeat"
      {"complete dynamic codes", complete.Stream(), true},
      {"fixed: a match", fixed({'a', 'b', 257, 0x1000}), true},
      {"fixed: too far back", fixed({'a', 257, 0x1001}), false},  // "invalid distance too far back"
      {"fixed: literal/length 286", fixed({'a', 286}), false},    // "invalid literal/length code"
      {"fixed: distance 30", fixed({'a', 257, 0x1000 + 30}), false},  // "invalid distance code"
      {"stored block", stored(3, 0xfffc, "abc"), true},
      {"stored block cut", stored(3, 0xfffc, "ab"), false},
      {"stored lengths differ", stored(3, 0xfffd, "abc"), false},  // "invalid stored block lengths"
      {"block type 3", BitWriter().Bits(1, 1).Bits(3, 2).Bits(0, 13).bytes(), false},
      {"large", Deflate(large_noise, 9, Z_DEFAULT_STRATEGY), true},
      {"large, then an incomplete code", stored_blocks + incomplete_literals.Stream(), false},
      {"large, cut", Deflate(large_noise, 9, Z_DEFAULT_STRATEGY).substr(0, 400000), false},
  };
  testing::TempDir dir;
  DeflateCheck check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Inflated zlib = InflateWithZlib(c.stream, kMostOutput);
    ASSERT_EQ(zlib.whole, c.zlib_whole);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{600}, c.stream.size() + 1}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const DeflateCheck::State state = CheckInPieces(check, c.stream, piece);
      EXPECT_EQ(state, zlib.whole ? DeflateCheck::State::kEnd : DeflateCheck::State::kRefused);
      if (zlib.whole) {
        EXPECT_EQ(check.produced(), zlib.bytes.size());
        EXPECT_EQ(check.consumed(), zlib.used);
      }
    }

    dir.WriteFile("entry", c.stream);
    platform::File file;
    ASSERT_TRUE(file.OpenToRead(testing::Utf16(dir.Join("entry"))));
    EntryReader reader(file, c.stream.size());
    EntryData entry;
    entry.method = 8;
    entry.compressed_size = c.stream.size();
    const Inflated isal = InflateWithIsal(c.stream, kMostOutput);
    const std::string& declared = zlib.whole || !isal.whole ? zlib.bytes : isal.bytes;
    entry.size = declared.size();
    entry.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(declared.data()),
                                            static_cast<uInt>(declared.size())));
    StringSink read;
    StringSink reference;
    const DataOutcome outcome = reader.Read(entry, &read);
    const DataOutcome expected = reader.ReadWithZlib(entry, &reference);
    EXPECT_EQ(outcome.kind, expected.kind);
    EXPECT_EQ(outcome.code, expected.code);
    EXPECT_EQ(outcome.delivered, expected.delivered);
    // No stream at all is an empty entry; bytes after a stream's end are
    // no entry's data, and the entry is refused.
    EXPECT_EQ(outcome.kind == DataOutcome::Kind::kWhole,
              (zlib.whole && zlib.used == c.stream.size()) || c.stream.empty());
    if (zlib.whole) {
      EXPECT_EQ(read.bytes, zlib.bytes);
    }
  }
}

// One reader for entries one after the other, as the extraction uses it: an
// entry whose stream ends before its compressed bytes do (ISA-L keeps those
// as unread input), then others, each read as zlib alone reads it.
TEST(DeflateCheckTest, EachEntryIsReadFromItsOwnBytes) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "entry " + std::to_string(i % 13) + "\n";
  // Trailing bytes that read as the start of a stream: a stored block, not the final one.
  const std::string first = Deflate("first entry", 6, Z_DEFAULT_STRATEGY) + std::string(
                                                                                "\0\5\0\xfa\xff"
                                                                                "abcde",
                                                                                10);
  const std::string second = Deflate(text, 6, Z_DEFAULT_STRATEGY);
  const std::string third = Deflate(text.substr(0, 5000), 1, Z_FIXED);
  const std::string bytes = first + second + third;
  testing::TempDir dir;
  dir.WriteFile("entries", bytes);
  platform::File file;
  ASSERT_TRUE(file.OpenToRead(testing::Utf16(dir.Join("entries"))));
  const auto entry = [](uint64_t offset, const std::string& stream, const std::string& data) {
    EntryData e;
    e.method = 8;
    e.offset = offset;
    e.compressed_size = stream.size();
    e.size = data.size();
    e.crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return e;
  };
  const EntryData entries[] = {
      entry(0, first, "first entry"),
      entry(first.size(), second, text),
      entry(first.size() + second.size(), third, text.substr(0, 5000)),
      entry(0, first, "first entry, declared longer"),  // ends early, then the others again
      entry(first.size(), second, text),
      entry(first.size() + second.size(), third, text.substr(0, 5000)),
  };
  EntryReader reader(file, bytes.size());
  for (const EntryData& e : entries) {
    SCOPED_TRACE("entry at " + std::to_string(e.offset) + " of " + std::to_string(e.size) +
                 " bytes");
    StringSink read;
    StringSink reference;
    const DataOutcome outcome = reader.Read(e, &read);
    const DataOutcome expected = reader.ReadWithZlib(e, &reference);
    EXPECT_EQ(outcome.kind, expected.kind);
    EXPECT_EQ(outcome.code, expected.code);
    EXPECT_EQ(outcome.delivered, expected.delivered);
    if (expected.kind == DataOutcome::Kind::kWhole) {
      EXPECT_EQ(read.bytes, reference.bytes);
    }
  }
}

}  // namespace
}  // namespace ombrel
