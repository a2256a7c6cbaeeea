// The decimal numbers that the C library's conversions read (sscanf's "%hu",
// strtoul, atoi): white space, an optional sign, then digits. The C calls
// leave a value beyond their type undefined; this reads the digits whole and
// lets each caller say what such a value becomes.
#ifndef OMBREL_TEXT_C_DECIMAL_H_
#define OMBREL_TEXT_C_DECIMAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrel {

/// White space as the C library's "C" locale has it (isspace).
bool IsCSpace(char c);

/// A number read at one place of a text.
struct CDecimal {
  /// False when no digit follows the white space and the sign.
  bool has_digits = false;
  bool negative = false;
  /// The digits' value does not fit 64 bits; `magnitude` is then its maximum.
  bool overflow = false;
  uint64_t magnitude = 0;
  /// Just past the last digit; where the digits would start when there are
  /// none.
  size_t end = 0;
};

/// Reads the number that starts at `text[pos]`.
CDecimal ReadCDecimal(std::string_view text, size_t pos);

}  // namespace ombrel

#endif  // OMBREL_TEXT_C_DECIMAL_H_
