/*
 * Scans white space, one sign and a run of digits, holding the value at the 64-bit maximum once it
 * overflows but still passing the remaining digits.
 */
#include "text/c_decimal.h"

#include <limits>

namespace ombrel {

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

CDecimal ReadCDecimal(std::string_view text, size_t pos) {
  CDecimal number;
  while (pos < text.size() && IsCSpace(text[pos])) ++pos;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    number.negative = text[pos] == '-';
    ++pos;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    number.has_digits = true;
    const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    // Tests before multiplying, so nothing wraps: after 1844674407370955161, a 5 gives exactly the
    // maximum and a 6 overflows.
    if (number.magnitude > (kMax - digit) / 10) number.overflow = true;
    number.magnitude = number.overflow ? kMax : number.magnitude * 10 + digit;
  }
  number.end = pos;
  return number;
}

}  // namespace ombrel
