// Tests of the narrow/wide conversions: the UTF-8 forms byte by byte, and the
// path conversions, which are UTF-8 on every platform.
#include "text/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testing/address_space.h"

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

// A conversion's result, "none" for a text it refused.
template <typename Text>
std::string Hex(const std::optional<Text>& text) {
  return text ? Hex(*text) : std::string("none");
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

// What the Windows entry point makes of its UTF-16 arguments.
TEST(TextTest, WideToWtf8KeepsUnpairedSurrogatesAsTheirOwnForm) {
  const struct {
    std::u16string in;
    std::string expect;
  } cases[] = {
      {{0x41, 0xE9, 0x20AC}, "A\xC3\xA9\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},  // a pair is one code point
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {{0xDC00, 0x41}, "\xED\xB0\x80\x41"},  // a low surrogate first
      {{0x41, 0xD800}, "\x41\xED\xA0\x80"},  // a high one at the end
      {{0xD800, 0xD800, 0xDC00}, "\xED\xA0\x80\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    const std::string wtf8 = WideToWtf8(c.in);
    EXPECT_EQ(Hex(wtf8), Hex(c.expect));
    // Text without an unpaired surrogate is plain UTF-8; text with one is
    // refused by every strict conversion back.
    EXPECT_EQ(Utf8ToWide(wtf8).has_value(), wtf8 == WideToUtf8Skip(c.in));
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

// NarrowToWidePath refuses the same texts.
TEST(TextTest, Utf8ToWideAndNarrowToWidePathRejectInvalidText) {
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
    EXPECT_EQ(Hex(Utf8ToWide(in)), "none");
    EXPECT_EQ(Hex(NarrowToWidePath(in)), "none");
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

// On Windows too: whatever the ANSI code page, a path of the command line
// reaches the file it names.
TEST(TextTest, PathConversionsAreUtf8) {
  const struct {
    std::string narrow;
    std::u16string wide;
  } cases[] = {
      {"C:\\Donn\xC3\xA9\x65s", {'C', ':', '\\', 'D', 'o', 'n', 'n', 0xE9, 'e', 's'}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", {'Z', 'a', 0x17C, 0xF3, 0x142, 0x107}},
      {"\xE3\x81\x82/x", {0x3042, '/', 'x'}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.narrow));
    EXPECT_EQ(Hex(NarrowToWidePath(c.narrow)), Hex(c.wide));
    EXPECT_EQ(Hex(WideToNarrowPath(c.wide)), Hex(c.narrow));
    EXPECT_EQ(Hex(WideToNarrowLenient(c.wide)), Hex(c.narrow));
  }
}

// An unpaired surrogate has no UTF-8 form: the strict conversion fails, the
// lenient one puts the default character in its place.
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
    EXPECT_EQ(Hex(WideToNarrowPath(c.in)), "none");
    EXPECT_EQ(Hex(WideToNarrowLenient(c.in)), Hex(c.before + "?" + c.after));
  }
}

// The texts are views of address space that is reserved but never backed:
// the length is refused before a byte of it is read.
TEST(TextTest, PathConversionsRefuseTextBeyondIntMax) {
  const size_t length = static_cast<size_t>(INT_MAX) + 1;
  const testing::ReservedAddressSpace space(length * sizeof(char16_t));
  if (space.data() == nullptr) GTEST_SKIP() << "cannot reserve " << length * 2 << " bytes";
  const std::string_view narrow(static_cast<const char*>(space.data()), length);
  const std::u16string_view wide(static_cast<const char16_t*>(space.data()), length);
  EXPECT_EQ(NarrowToWidePath(narrow), std::nullopt);
  EXPECT_EQ(WideToNarrowPath(wide), std::nullopt);
  EXPECT_EQ(WideToNarrowLenient(wide), "");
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
