// The text conversions. The path conversions go through the platform's code
// page calls; the UTF-8 ones are written out here because their exact
// treatment of surrogates and invalid bytes is part of what they promise.
#include "fs/text.h"

#include <boost/locale/encoding_utf.hpp>
#include <climits>
#include <stdexcept>
#include <system_error>

#include "fs/errors.h"
#include "platform/win32.h"

namespace ombrel {
namespace {

[[noreturn]] void ThrowBadConversion() { throw std::range_error("bad conversion"); }

[[noreturn]] void ThrowLastError() { throw WindowsError(platform::LastError()); }

// The platform calls take int lengths.
void CheckLength(size_t length) {
  if (length > static_cast<size_t>(INT_MAX)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  }
}

// WideCharToMultiByte twice, for the length and then the text. A refusal of
// the flags (1004, as for code pages that take none) is repeated without them.
// With `ask_default`, a character replaced by the default character fails
// with 1113. The UTF-8 code page cannot be asked that question (the call
// refuses it); it is made strict through its own flag instead.
std::string WideToNarrow(const std::u16string& text, uint32_t code_page, uint32_t flags,
                         bool ask_default) {
  const int in_length = static_cast<int>(text.size());
  bool used_default = false;
  bool* const used_default_out = ask_default ? &used_default : nullptr;
  int length = platform::WideCharToMultiByte(code_page, flags, text.data(), in_length, nullptr, 0,
                                             used_default_out);
  if (length == 0 && flags != 0 && platform::LastError() == platform::kErrorInvalidFlags) {
    flags = 0;
    length = platform::WideCharToMultiByte(code_page, flags, text.data(), in_length, nullptr, 0,
                                           used_default_out);
  }
  if (length == 0) ThrowLastError();
  if (used_default) throw WindowsError(platform::kErrorNoUnicodeTranslation);
  std::string out(static_cast<size_t>(length), '\0');
  length = platform::WideCharToMultiByte(code_page, flags, text.data(), in_length, out.data(),
                                         length, used_default_out);
  if (length == 0) ThrowLastError();
  if (used_default) throw WindowsError(platform::kErrorNoUnicodeTranslation);
  out.resize(static_cast<size_t>(length));
  return out;
}

void AppendUnit(uint32_t value, std::u16string& out) {
  if (value >= 0x10000) {
    value -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (value >> 10));
    out += static_cast<char16_t>(0xDC00 | (value & 0x3FF));
  } else {
    out += static_cast<char16_t>(value);
  }
}

}  // namespace

std::string WideToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char16_t unit : text) {
    const uint32_t u = unit;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToWide(const std::string& text) {
  // Strict: every value has exactly one encoding. Overlong forms and encoded
  // surrogates are refused because archive names are checked for ".." and
  // separators before they are decoded; "\xC0\xAE" must not turn into '.'.
  std::u16string out;
  out.reserve(text.size());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t value;
    uint32_t min;
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07, min = 0x10000;
    } else {
      // Continuation bytes, C0 and C1 (always overlong), F5 to FF.
      ThrowBadConversion();
    }
    if (size - i < length) ThrowBadConversion();
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) ThrowBadConversion();
      value = (value << 6) | (next & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      ThrowBadConversion();
    }
    AppendUnit(value, out);
    i += length;
  }
  return out;
}

std::string WideToUtf8Skip(const std::u16string& text) {
  return boost::locale::conv::utf_to_utf<char>(text.data(), text.data() + text.size(),
                                               boost::locale::conv::skip);
}

std::u16string NarrowToWidePath(const std::string& text) {
  if (text.empty()) return std::u16string();
  CheckLength(text.size());
  const uint32_t code_page = platform::ProcessCodePage();
  const int in_length = static_cast<int>(text.size());
  int length = platform::MultiByteToWideChar(code_page, platform::kMbErrInvalidChars, text.data(),
                                             in_length, nullptr, 0);
  if (length == 0) ThrowLastError();
  std::u16string out(static_cast<size_t>(length), u'\0');
  length = platform::MultiByteToWideChar(code_page, platform::kMbErrInvalidChars, text.data(),
                                         in_length, out.data(), length);
  if (length == 0) ThrowLastError();
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string WideToNarrowPath(const std::u16string& text) {
  if (text.empty()) return std::string();
  CheckLength(text.size());
  const uint32_t code_page = platform::ProcessCodePage();
  if (code_page == platform::kCodePageUtf8) {
    return WideToNarrow(text, code_page, platform::kWcErrInvalidChars, /*ask_default=*/false);
  }
  return WideToNarrow(text, code_page, platform::kWcNoBestFitChars, /*ask_default=*/true);
}

std::string WideToNarrowLenient(const std::u16string& text) {
  if (text.empty()) return std::string();
  CheckLength(text.size());
  return WideToNarrow(text, platform::ProcessCodePage(), platform::kWcNoBestFitChars,
                      /*ask_default=*/false);
}

void ToBackslashes(std::string& text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
}

}  // namespace ombrel
