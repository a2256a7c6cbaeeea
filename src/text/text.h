// Conversions between narrow text (bytes) and wide text (UTF-16 units, as the
// Windows wide file calls take it), and the one edit that paths get. Narrow
// path text is UTF-8 on every platform (see platform/win32.h).
//
// Failure rule: a conversion that can fail returns an empty optional for
// text it cannot convert, and never throws; the others never fail on any
// input. ASCII text converts as the identity everywhere.
#ifndef OMBREL_TEXT_TEXT_H_
#define OMBREL_TEXT_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

/// The text an extraction gives for a name that does not decode.
extern const char kBadConversion[];

/// One UTF-8 sequence per unit, surrogates encoded on their own (for log
/// text); never fails.
std::string WideToUtf8(std::u16string_view text);
/// Standard UTF-8 of the code points, and an unpaired surrogate, which
/// UTF-8 cannot hold, as its own three-byte form (the form known as WTF-8):
/// the text still reads as given, and every strict conversion back refuses
/// it; never fails.
std::string WideToWtf8(std::u16string_view text);
/// Strict UTF-8 decoder (no overlong form, no encoded surrogate, nothing
/// above 10FFFF, nothing cut short); code points above FFFF become surrogate
/// pairs. Nothing for any invalid input.
std::optional<std::u16string> Utf8ToWide(std::string_view text);
/// Standard UTF-8 of the code points; invalid surrogates are dropped; never
/// fails.
std::string WideToUtf8Skip(std::u16string_view text);
/// Narrow path text to wide text, as strictly as Utf8ToWide. Nothing for
/// text that is not UTF-8 (the system's kErrorNoUnicodeTranslation, 1113) or
/// longer than INT_MAX, which the system's calls cannot take.
std::optional<std::u16string> NarrowToWidePath(std::string_view text);
/// Wide text to narrow path text; nothing for an unpaired surrogate (1113)
/// or text longer than INT_MAX.
std::optional<std::string> WideToNarrowPath(std::u16string_view text);
/// As WideToNarrowPath, but an unpaired surrogate becomes the default
/// character '?' (for the paths inside an error's text); never fails (text
/// longer than INT_MAX gives an empty one).
std::string WideToNarrowLenient(std::u16string_view text);
/// Replaces every '/' with '\', in place.
void ToBackslashes(std::string& text);

}  // namespace ombrel

#endif  // OMBREL_TEXT_TEXT_H_
