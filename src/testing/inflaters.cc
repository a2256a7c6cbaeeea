/*
 * Decodes one raw deflate stream with either of two libraries through one shared loop. Each entry
 * point sets the library's input once, then gives the loop a step that points the library at a
 * fresh output piece and reports what it produced. The library's state stays with the entry point
 * between steps.
 */
#include "testing/inflaters.h"

#include <memory>
#include <stdexcept>

#include <isa-l/igzip_lib.h>
#include <zlib.h>

namespace ombrel::testing {
namespace {

constexpr size_t kPiece = 65536;

// Calls `step` with a fresh output piece until it says the stream ended or
// stopped, or the output grew past `most`.
template <typename Step>
Inflated Inflate(size_t most, Step step) {
  Inflated result;
  std::unique_ptr<char[]> out(new char[kPiece]);
  for (;;) {
    size_t produced = 0;
    const bool goes_on = step(out.get(), produced, result.whole);
    result.bytes.append(out.get(), produced);
    // The end is tested before the length, so a stream ending in the piece that passes `most` is
    // whole, not too long. That piece is kept in full: a `most` of 100000 can give 131072 bytes.
    if (result.whole || !goes_on) break;
    if (result.bytes.size() > most) {
      result.too_long = true;
      break;
    }
  }
  return result;
}

}  // namespace

Inflated InflateWithZlib(const std::string& stream, size_t most) {
  z_stream z = {};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  Inflated result = Inflate(most, [&](char* out, size_t& produced, bool& whole) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = kPiece;
    const int code = inflate(&z, Z_NO_FLUSH);
    produced = kPiece - z.avail_out;
    whole = code == Z_STREAM_END;
    // Output space left over means the input ran out, so a cut-off stream stops here with neither
    // flag set.
    return code == Z_OK && z.avail_out == 0;
  });
  result.used = stream.size() - z.avail_in;
  inflateEnd(&z);
  return result;
}

Inflated InflateWithIsal(const std::string& stream, size_t most) {
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(stream.data()));
  state->avail_in = static_cast<uint32_t>(stream.size());
  return Inflate(most, [&](char* out, size_t& produced, bool& whole) {
    state->next_out = reinterpret_cast<uint8_t*>(out);
    state->avail_out = kPiece;
    const int code = isal_inflate(state.get());
    produced = kPiece - state->avail_out;
    whole = state->block_state == ISAL_BLOCK_FINISH;
    return code == ISAL_DECOMP_OK && state->avail_out == 0;
  });
}

}  // namespace ombrel::testing
