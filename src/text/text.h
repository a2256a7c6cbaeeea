// Conversions between narrow text (bytes) and wide text (UTF-16 units, as the
// Windows wide file calls take it), and the one edit that paths get. Narrow
// path text is UTF-8 on every platform (see platform/win32.h).
//
// Failure rule: Utf8ToWide throws std::range_error("bad conversion");
// NarrowToWidePath and WideToNarrowPath throw std::system_error with the
// Windows code 1113 (platform::WindowsCategory()) for text they cannot
// convert, or with the generic invalid_argument for text longer than
// INT_MAX; the others never fail on any input. ASCII text converts as the
// identity everywhere.
#ifndef OMBREL_TEXT_TEXT_H_
#define OMBREL_TEXT_TEXT_H_

#include <string>
#include <string_view>

namespace ombrel {

/// One UTF-8 sequence per unit, surrogates encoded on their own (for log text).
std::string WideToUtf8(std::u16string_view text);
/// Strict UTF-8 decoder (no overlong form, no encoded surrogate, nothing
/// above 10FFFF, nothing cut short); code points above FFFF become surrogate
/// pairs. Throws std::range_error("bad conversion") on any invalid input.
std::u16string Utf8ToWide(std::string_view text);
/// Standard UTF-8 of the code points; invalid surrogates are dropped.
std::string WideToUtf8Skip(std::u16string_view text);
/// Narrow path text to wide text, as strictly as Utf8ToWide; invalid text
/// fails with code 1113. Throws std::system_error.
std::u16string NarrowToWidePath(std::string_view text);
/// Wide text to narrow path text; an unpaired surrogate fails with code 1113.
/// Throws std::system_error.
std::string WideToNarrowPath(std::u16string_view text);
/// As WideToNarrowPath, but an unpaired surrogate becomes the default
/// character '?' (for the paths inside an error's text).
std::string WideToNarrowLenient(std::u16string_view text);
/// `text` with every unpaired surrogate replaced by `replacement`.
std::u16string ReplaceUnpairedSurrogates(std::u16string_view text, char16_t replacement);
/// Replaces every '/' with '\', in place.
void ToBackslashes(std::string& text);

}  // namespace ombrel

#endif  // OMBREL_TEXT_TEXT_H_
