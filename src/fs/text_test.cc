// Tests of the narrow/wide conversions: the UTF-8 forms byte by byte, and the
// path conversions through the process code page.
#include "fs/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "fs/errors.h"
#include "platform/win32.h"

namespace ombrel {
namespace {

std::string Hex(const std::string& bytes) {
  std::string out;
  char buffer[4];
  for (const char c : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned char>(c));
    out += buffer;
  }
  return out;
}

std::string Hex(const std::u16string& units) {
  std::string out;
  char buffer[6];
  for (const char16_t u : units) {
    std::snprintf(buffer, sizeof buffer, "%04X ", static_cast<unsigned>(u));
    out += buffer;
  }
  return out;
}

bool IsUtf8CodePage() { return platform::ProcessCodePage() == platform::kCodePageUtf8; }

// What the platform writes for a character without a mapping: '?' in the
// ANSI code pages and in the POSIX stand-in, U+FFFD where Windows itself
// converts to UTF-8.
std::string DefaultCharacter() {
#ifdef _WIN32
  if (IsUtf8CodePage()) return "\xEF\xBF\xBD";
#endif
  return "?";
}

// Expects `convert` to throw std::system_error with the Windows code `code`
// and the system's message for it as what().
void ExpectWindowsError(const std::function<void()>& convert, uint32_t code) {
  try {
    convert();
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().category(), WindowsCategory());
    EXPECT_EQ(error.code().value(), static_cast<int>(code));
    EXPECT_EQ(std::string(error.what()), platform::FormatMessageA(code));
  }
}

TEST(TextTest, EmptyAndAsciiConvertAsIdentity) {
  for (const std::string& narrow :
       {std::string(), std::string("C:\\Data\\update"), std::string("\x01 ~\x7F", 4)}) {
    SCOPED_TRACE(Hex(narrow));
    const std::u16string wide(narrow.begin(), narrow.end());
    EXPECT_EQ(WideToUtf8(wide), narrow);
    EXPECT_EQ(WideToUtf8Skip(wide), narrow);
    EXPECT_EQ(WideToNarrowPath(wide), narrow);
    EXPECT_EQ(WideToNarrowLenient(wide), narrow);
    EXPECT_EQ(Utf8ToWide(narrow), wide);
    EXPECT_EQ(NarrowToWidePath(narrow), wide);
  }
}

TEST(TextTest, WideToUtf8EncodesEachUnitOnItsOwn) {
  const struct {
    std::u16string in;
    std::string expect;
  } cases[] = {
      {{0x7F}, "\x7F"},
      {{0x80}, "\xC2\x80"},
      {{0x7FF}, "\xDF\xBF"},
      {{0x800}, "\xE0\xA0\x80"},
      {{0xFFFF}, "\xEF\xBF\xBF"},
      {{0xD83D, 0xDE00}, "\xED\xA0\xBD\xED\xB8\x80"},  // a pair stays two sequences
      {{0xDC00, 0x41}, "\xED\xB0\x80\x41"},            // unpaired surrogates too
      {{0x41, 0x0000, 0x42}, std::string("A\0B", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    EXPECT_EQ(Hex(WideToUtf8(c.in)), Hex(c.expect));
  }
}

TEST(TextTest, Utf8ToWideDecodesEveryValidForm) {
  const struct {
    std::string in;
    std::u16string expect;
  } cases[] = {
      {"\xC2\x80", {0x80}},
      {"\xC3\xA9", {0xE9}},
      {"\xDF\xBF", {0x7FF}},
      {"\xE0\xA0\x80", {0x800}},
      {"\xED\x9F\xBF", {0xD7FF}},  // just below the surrogates
      {"\xEE\x80\x80", {0xE000}},  // just above them
      {"\xEF\xBF\xBF", {0xFFFF}},
      {"\xF0\x90\x80\x80", {0xD800, 0xDC00}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {std::string("a\0\xE2\x82\xAC", 5), {0x61, 0x0000, 0x20AC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    EXPECT_EQ(Hex(Utf8ToWide(c.in)), Hex(c.expect));
  }
}

TEST(TextTest, Utf8ToWideRejectsInvalidText) {
  const std::string cases[] = {
      "\x41\xC3",                  // ends inside a sequence
      "\xE2\x82",                  // ends inside a sequence
      "\xF0\x9F\x98",              // ends inside a sequence
      "\x80",                      // stray continuation byte
      "\x41\xBF\x42",              // stray continuation byte
      "\xC3\x41",                  // continuation byte missing
      "\xE2\x28\xA1",              // continuation byte missing
      "\xF4\x90\x80\x80",          // above 10FFFF
      "\xC0\x80",                  // overlong NUL
      "\xC0\xAE\xC0\xAE",          // overlong "..", must not reach a path test as dots
      "\xC1\xBF",                  // overlong 7F
      "\xE0\x80\xAF",              // overlong '/'
      "\xE0\x9F\xBF",              // overlong 7FF
      "\xF0\x8F\xBF\xBF",          // overlong FFFF
      "\xED\xA0\x80",              // encoded surrogate D800
      "\xED\xBF\xBF",              // encoded surrogate DFFF
      "\xED\xA0\xBD\xED\xB8\x80",  // a surrogate pair in CESU form
      "\xF5\x80\x80\x80",          // lead bytes past F4
      "\xF8\x88\x80\x80\x80",
      "\xFC\x84\x80\x80\x80\x80",
      "\xFE",
      "\xFF",
      "valid\xE9",  // a Latin-1 byte after good text: no partial result
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(Hex(in));
    try {
      const std::u16string out = Utf8ToWide(in);
      ADD_FAILURE() << "converted to " << Hex(out);
    } catch (const std::range_error& error) {
      EXPECT_STREQ(error.what(), "bad conversion");
    }
  }
}

TEST(TextTest, WideToUtf8SkipDropsInvalidSurrogates) {
  const struct {
    std::u16string in;
    std::string expect;
  } cases[] = {
      {{0xE9}, "\xC3\xA9"},
      {{0xFFFF}, "\xEF\xBF\xBF"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {{0xDC00, 0x41}, "\x41"},        // low surrogate first
      {{0x41, 0xD800}, "\x41"},        // high surrogate at the end
      {{0xD800, 0x41, 0x42}, "\x42"},  // the unit after a bad high surrogate goes too
      {{0xD800, 0xD800, 0xDC00}, ""},  // the second high one is eaten, its low one is alone
      {{0x41, 0xDFFF, 0xD83D, 0xDE00}, "\x41\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    EXPECT_EQ(Hex(WideToUtf8Skip(c.in)), Hex(c.expect));
  }
}

TEST(TextTest, PathConversionsOfTheUtf8CodePage) {
  if (!IsUtf8CodePage()) GTEST_SKIP() << "process code page " << platform::ProcessCodePage();
  const struct {
    std::string narrow;
    std::u16string wide;
  } cases[] = {
      {"C:\\Donn\xC3\xA9\x65s", {'C', ':', '\\', 'D', 'o', 'n', 'n', 0xE9, 'e', 's'}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.narrow));
    EXPECT_EQ(Hex(NarrowToWidePath(c.narrow)), Hex(c.wide));
    EXPECT_EQ(Hex(WideToNarrowPath(c.wide)), Hex(c.narrow));
    EXPECT_EQ(Hex(WideToNarrowLenient(c.wide)), Hex(c.narrow));
  }
}

TEST(TextTest, NarrowToWidePathRejectsInvalidUtf8) {
  if (!IsUtf8CodePage()) GTEST_SKIP() << "process code page " << platform::ProcessCodePage();
  for (const std::string in :
       {"\x41\xC3", "\x80", "\xC3\x41", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    SCOPED_TRACE(Hex(in));
    ExpectWindowsError([&] { NarrowToWidePath(in); }, platform::kErrorNoUnicodeTranslation);
  }
}

// Windows' ANSI code page of the Western locales (Wine's in the C and English
// locales). Every byte maps to a character, so reading never fails; writing
// fails for what has no exact mapping, a near look-alike included.
TEST(TextTest, PathConversionsOfTheAnsiCodePage1252) {
  if (platform::ProcessCodePage() != 1252) {
    GTEST_SKIP() << "process code page " << platform::ProcessCodePage();
  }
  const struct {
    std::string narrow;
    std::u16string wide;
  } both_ways[] = {
      {"C:\\Donn\xE9\x65s", {'C', ':', '\\', 'D', 'o', 'n', 'n', 0xE9, 'e', 's'}},
      {"\x80", {0x20AC}},
      {"\x81\x8D", {0x81, 0x8D}},  // unassigned bytes stand for the same C1 controls
  };
  for (const auto& c : both_ways) {
    SCOPED_TRACE(Hex(c.narrow));
    EXPECT_EQ(Hex(NarrowToWidePath(c.narrow)), Hex(c.wide));
    EXPECT_EQ(Hex(WideToNarrowPath(c.wide)), Hex(c.narrow));
    EXPECT_EQ(Hex(WideToNarrowLenient(c.wide)), Hex(c.narrow));
  }
  const struct {
    std::u16string wide;
    std::string lenient;
  } unmappable[] = {
      {{'a', 0x0100}, "a?"},  // best fit would give 'A'
      {{0x4E2D}, "?"},        // no mapping at all
  };
  for (const auto& c : unmappable) {
    SCOPED_TRACE(Hex(c.wide));
    ExpectWindowsError([&] { WideToNarrowPath(c.wide); }, platform::kErrorNoUnicodeTranslation);
    EXPECT_EQ(WideToNarrowLenient(c.wide), c.lenient);
  }
}

// An unpaired surrogate has no exact form in any code page: the strict
// conversion fails, the lenient one puts the default character in its place.
TEST(TextTest, WideToNarrowOfAnUnmappableCharacter) {
  const struct {
    std::u16string in;
    std::string before, after;
  } cases[] = {
      {{'a', 0xD800, 'b'}, "a", "b"},
      {{'a', 0xDC00}, "a", ""},
      {{0xDBFF}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    ExpectWindowsError([&] { WideToNarrowPath(c.in); }, platform::kErrorNoUnicodeTranslation);
    EXPECT_EQ(Hex(WideToNarrowLenient(c.in)), Hex(c.before + DefaultCharacter() + c.after));
  }
}

TEST(TextTest, NarrowToWidePathRefusesTextBeyondIntMax) {
  if (sizeof(size_t) <= sizeof(int)) GTEST_SKIP() << "no room for such a text";
  const std::string huge(static_cast<size_t>(INT_MAX) + 1, 'a');
  try {
    NarrowToWidePath(huge);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(std::string(error.what()),
              std::make_error_code(std::errc::invalid_argument).message());
  }
}

TEST(TextTest, ToBackslashesReplacesSlashesOnly) {
  const struct {
    std::string in, expect;
  } cases[] = {
      {"rules/sub/a.json", "rules\\sub\\a.json"},
      {"", ""},
      {"//a//", "\\\\a\\\\"},
      {"a\\b/c", "a\\b\\c"},
      {"\xC3\xA9/\xAF\x2F", "\xC3\xA9\\\xAF\\"},  // other bytes, even odd ones, stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    ToBackslashes(text);
    EXPECT_EQ(text, c.expect);
  }
}

}  // namespace
}  // namespace ombrel
