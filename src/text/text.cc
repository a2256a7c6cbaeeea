// The text conversions, on Boost.Locale's UTF-8 and UTF-16 codecs. Its
// `stop` method is strict: it refuses overlong forms, encoded surrogates,
// values above 10FFFF and sequences cut short, which matters because archive
// names are checked for ".." and separators before they are decoded
// ("\xC0\xAE" must not turn into '.').
#include "text/text.h"

#include <climits>
#include <cstdint>

#include <boost/locale/encoding_utf.hpp>

namespace ombrel {
namespace {

using boost::locale::conv::conversion_error;
using boost::locale::conv::utf_to_utf;

// Paths travel through calls that count in int.
bool FitsInt(size_t length) { return length <= static_cast<size_t>(INT_MAX); }

// Boost.Locale's strict codec throws for what it refuses: held here, so that
// no exception leaves a conversion.
template <typename Out, typename In>
std::optional<std::basic_string<Out>> Strict(std::basic_string_view<In> text) {
  try {
    return utf_to_utf<Out>(text.data(), text.data() + text.size(), boost::locale::conv::stop);
  } catch (const conversion_error&) {
    return std::nullopt;
  }
}

bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `text` with every unpaired surrogate replaced by `replacement`.
std::u16string ReplaceUnpairedSurrogates(std::u16string_view text, char16_t replacement) {
  std::u16string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    if (IsHighSurrogate(out[i]) && i + 1 < out.size() && IsLowSurrogate(out[i + 1])) {
      ++i;
    } else if (IsSurrogate(out[i])) {
      out[i] = replacement;
    }
  }
  return out;
}

// The UTF-8 form of `code`, also of a surrogate on its own.
void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

const char kBadConversion[] = "bad conversion";

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char16_t unit : text) AppendUtf8(unit, out);
  return out;
}

std::string WideToWtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(0x10000 + ((uint32_t{text[i]} - 0xD800) << 10) + (text[i + 1] - 0xDC00), out);
      ++i;
    } else {
      AppendUtf8(text[i], out);
    }
  }
  return out;
}

std::optional<std::u16string> Utf8ToWide(std::string_view text) { return Strict<char16_t>(text); }

std::string WideToUtf8Skip(std::u16string_view text) {
  return utf_to_utf<char>(text.data(), text.data() + text.size(), boost::locale::conv::skip);
}

std::optional<std::u16string> NarrowToWidePath(std::string_view text) {
  if (!FitsInt(text.size())) return std::nullopt;
  return Strict<char16_t>(text);
}

std::optional<std::string> WideToNarrowPath(std::u16string_view text) {
  if (!FitsInt(text.size())) return std::nullopt;
  return Strict<char>(text);
}

std::string WideToNarrowLenient(std::u16string_view text) {
  if (!FitsInt(text.size())) return std::string();
  return *Strict<char>(std::u16string_view(ReplaceUnpairedSurrogates(text, u'?')));
}

void ToBackslashes(std::string& text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
}

}  // namespace ombrel
