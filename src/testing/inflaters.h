// The two inflaters that entries' data is read with, called directly on a
// raw deflate stream held in memory: zlib (the reference) and ISA-L. Tests and
// the differential fuzz target compare the entry reader with them.
#ifndef OMBREL_TESTING_INFLATERS_H_
#define OMBREL_TESTING_INFLATERS_H_

#include <cstddef>
#include <string>

#include "archive/entry_reader.h"

namespace ombrel::testing {

/// How one inflater read a stream.
struct Inflated {
  bool whole = false;     // the final block ended
  bool too_long = false;  // it went on past the most bytes asked for
  std::string bytes;
  size_t used = 0;  // zlib: the stream's bytes it took, up to its end when whole
};

/// Inflates `stream` with zlib (raw deflate, 32 KiB window), following it
/// for at most about `most` bytes of output.
Inflated InflateWithZlib(const std::string& stream, size_t most);
/// The same with ISA-L's isal_inflate.
Inflated InflateWithIsal(const std::string& stream, size_t most);

/// Keeps what an entry reader delivers.
class StringSink : public EntrySink {
 public:
  bool Put(const char* data, size_t size) override {
    bytes.append(data, size);
    return true;
  }
  std::string bytes;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTING_INFLATERS_H_
