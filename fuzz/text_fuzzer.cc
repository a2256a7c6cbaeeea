// Properties of the text conversions on arbitrary input, read once as narrow
// text (bytes) and once as wide text (little-endian UTF-16 units):
// - what Utf8ToWide accepts, WideToUtf8Skip gives back unchanged;
// - on this platform the process code page is UTF-8, so NarrowToWidePath
//   accepts exactly what Utf8ToWide accepts, with the same result;
// - NarrowToWidePath and WideToNarrowPath are inverse on the text they accept;
// - WideToUtf8Skip always gives UTF-8 that Utf8ToWide accepts, and for text
//   without unpaired surrogates gives it back unchanged;
// - WideToUtf8 writes one sequence per unit and agrees with WideToUtf8Skip
//   where there are no surrogates;
// - WideToNarrowLenient agrees with WideToNarrowPath wherever that succeeds;
// - ToBackslashes keeps the length and leaves no '/'.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "text/text.h"

namespace {

bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

bool HasUnpairedSurrogate(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (IsSurrogate(text[i])) {
      return true;
    }
  }
  return false;
}

size_t Utf8LengthPerUnit(const std::u16string& text) {
  size_t length = 0;
  for (const char16_t unit : text) length += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
  return length;
}

void CheckNarrow(const std::string& narrow) {
  const std::optional<std::u16string> wide = ombrel::Utf8ToWide(narrow);
  if (wide) FUZZ_CHECK(ombrel::WideToUtf8Skip(*wide) == narrow);

  const std::optional<std::u16string> wide_path = ombrel::NarrowToWidePath(narrow);
  FUZZ_CHECK(wide_path.has_value() == wide.has_value());
  if (wide_path) {
    FUZZ_CHECK(*wide_path == *wide);
    FUZZ_CHECK(ombrel::WideToNarrowPath(*wide_path) == narrow);
  }

  std::string slashes = narrow;
  ombrel::ToBackslashes(slashes);
  FUZZ_CHECK(slashes.size() == narrow.size());
  FUZZ_CHECK(slashes.find('/') == std::string::npos);
}

void CheckWide(const std::u16string& wide) {
  const std::string skip = ombrel::WideToUtf8Skip(wide);
  const std::optional<std::u16string> back = ombrel::Utf8ToWide(skip);
  if (!back) ombrel::fuzz::Fail("WideToUtf8Skip gave text that is not UTF-8");
  const bool unpaired = HasUnpairedSurrogate(wide);
  if (!unpaired) FUZZ_CHECK(*back == wide);
  FUZZ_CHECK(back->size() <= wide.size());

  const std::string cesu = ombrel::WideToUtf8(wide);
  FUZZ_CHECK(cesu.size() == Utf8LengthPerUnit(wide));
  bool any_surrogate = false;
  for (const char16_t unit : wide) any_surrogate = any_surrogate || IsSurrogate(unit);
  if (!any_surrogate) FUZZ_CHECK(cesu == skip);

  const std::optional<std::string> narrow = ombrel::WideToNarrowPath(wide);
  FUZZ_CHECK(narrow.has_value() == !unpaired);
  if (narrow) {
    FUZZ_CHECK(ombrel::NarrowToWidePath(*narrow) == wide);
    FUZZ_CHECK(ombrel::WideToNarrowLenient(wide) == *narrow);
  } else {
    FUZZ_CHECK(ombrel::WideToNarrowLenient(wide).find('?') != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckNarrow(std::string(reinterpret_cast<const char*>(data), size));
  std::u16string wide(size / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  CheckWide(wide);
  return 0;
}
