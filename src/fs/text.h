// Conversions between narrow text (bytes) and wide text (UTF-16 units, as the
// Windows wide file calls take it), and the one edit that paths get.
//
// Failure rule: Utf8ToWide throws std::range_error("bad conversion");
// NarrowToWidePath and WideToNarrowPath throw std::system_error with the
// Windows code (WindowsCategory()), or with the generic invalid_argument for
// text longer than INT_MAX; WideToNarrowLenient throws the same only when the
// platform call fails outright; the others never fail on any input. ASCII
// text converts as the identity everywhere.
#ifndef OMBREL_FS_TEXT_H_
#define OMBREL_FS_TEXT_H_

#include <string>

namespace ombrel {

/// One UTF-8 sequence per unit, surrogates encoded on their own (for log text).
std::string WideToUtf8(const std::u16string& text);
/// Strict UTF-8 decoder; code points above FFFF become surrogate pairs.
/// Throws std::range_error("bad conversion") on any invalid input.
std::u16string Utf8ToWide(const std::string& text);
/// Standard UTF-8 of the code points; invalid surrogates are dropped.
std::string WideToUtf8Skip(const std::u16string& text);
/// Narrow path text in the process code page to wide text. Throws std::system_error.
std::u16string NarrowToWidePath(const std::string& text);
/// Wide text to narrow path text in the process code page; a character without
/// an exact mapping fails with code 1113. Throws std::system_error.
std::string WideToNarrowPath(const std::u16string& text);
/// As WideToNarrowPath, but unmappable characters become the default character.
std::string WideToNarrowLenient(const std::u16string& text);
/// Replaces every '/' with '\', in place.
void ToBackslashes(std::string& text);

}  // namespace ombrel

#endif  // OMBREL_FS_TEXT_H_
