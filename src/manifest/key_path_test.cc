/*
 * Table-driven checks of how a key path is split, followed through a JSON document and turned into
 * text. The split is tested alone on strings, the search on documents that ParseOrFail builds from
 * JSON text, and the scalar conversion on documents whose root is the value itself. Search results
 * pass through ToVector so that they compare directly with the lists in the tables. MakeChain
 * generates the deeply nested documents, with the key path that fits them, for the cases around
 * the depth limit.
 */
#include "manifest/key_path.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace ombrel {
namespace {

using Texts = std::vector<std::string>;

// Malformed JSON marks the test as failed but still returns a document, so the caller's own
// expectations run on and may fail as well.
JsonDocument ParseOrFail(const std::string& json) {
  JsonDocument document;
  document.Parse(json.c_str());
  // An ASSERT would not compile here: it returns without a value, and this function returns a
  // document.
  EXPECT_FALSE(document.HasParseError()) << json;
  return document;
}

// Keeps the order of the list, so the comparisons also check that matches come in document order.
Texts ToVector(const std::list<std::string>& values) { return Texts(values.begin(), values.end()); }

// A rest of nullopt means that the path has no '.', while an empty rest means that the '.' is its
// last character: "a" against "a.". The lowest index is written as -2147483647 - 1 because
// 2147483648 does not fit an int, even with a minus in front.
TEST(ParseKeySegmentTest, SplitsHeadSegment) {
  const struct {
    std::string key_path;
    std::string name;
    int32_t index;
    std::optional<std::string> rest;
  } cases[] = {
      {"product_version", "product_version", -1, std::nullopt},
      {"a.b.c", "a", -1, "b.c"},
      {"items[2].id", "items", 2, "id"},
      {"items[*].id", "items", -1, "id"},
      {"items[].id", "items", -1, "id"},
      {"items[-1].id", "items", -1, "id"},
      {"items[-3].id", "items", -3, "id"},
      {"items[x].id", "items", 0, "id"},  // no digits read as 0
      {"items[7", "items", 7, std::nullopt},
      {"items[", "items", 0, std::nullopt},
      {"items[.id", "items", 0, "id"},  // the '.' ends the head before any digit
      {"a[1]b.c", "a", 1, "c"},         // text behind the ']' is dropped
      {"a[1][2]", "a", 1, std::nullopt},
      {"[0].id", "[0]", -1, "id"},             // '[' at the start is part of the name
      {"a]b[1]", "a]b[1]", -1, std::nullopt},  // ']' before '[' keeps the whole head
      {"a[*x]", "a", -1, std::nullopt},
      {"a.", "a", -1, ""},
      {"", "", -1, std::nullopt},
      {".", "", -1, ""},
      {"a[ \t\n+12]", "a", 12, std::nullopt},  // white space and '+' as atoi takes them
      {"a[- 1]", "a", 0, std::nullopt},        // no white space after the sign
      {"a[12abc]", "a", 12, std::nullopt},
      {"a[007]", "a", 7, std::nullopt},
      {"a[-0]", "a", 0, std::nullopt},
      {"a[2147483647]", "a", 2147483647, std::nullopt},
      {"a[2147483648]", "a", 2147483647, std::nullopt},  // clamped, selects nothing
      {"a[99999999999999999999999].b", "a", 2147483647, "b"},
      {"a[-2147483648]", "a", -2147483647 - 1, std::nullopt},
      {"a[-2147483649]", "a", -2147483647 - 1, std::nullopt},
      {"a[-99999999999999999999999]", "a", -2147483647 - 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_path);
    const KeySegment segment = ParseKeySegment(c.key_path);
    EXPECT_EQ(segment.name, c.name);
    EXPECT_EQ(segment.index, c.index);
    // Must stop the test on a mismatch, because the lines below dereference both optionals once
    // c.rest is set.
    ASSERT_EQ(segment.dot_position.has_value(), c.rest.has_value());
    if (c.rest) {
      // For "items[2].id" the '.' is at 8 and substr(9) gives "id". For "a." it is at 1 and
      // substr(2) starts exactly at the end, which is allowed and gives an empty string.
      EXPECT_EQ(c.key_path.substr(*segment.dot_position + 1), *c.rest);
    }
  }
}

TEST(ParseKeySegmentTest, DotPositionIsFirstDot) {
  const KeySegment segment = ParseKeySegment("ab[1].c.d");
  ASSERT_TRUE(segment.dot_position.has_value());
  // Counted from the start of the whole path, brackets included: 'a', 'b', '[', '1' and ']' take 0
  // to 4.
  EXPECT_EQ(*segment.dot_position, 5u);
}

// The found flag and the values are separate expectations, since a search can be found and yet
// empty: "items[*].id" over [1, 2, 3] is found with no values, while "items[3].id" past the end of
// an array is a miss.
TEST(SearchKeyPathTest, FollowsKeyPaths) {
  // The middle element has no "id", so selecting every element skips it and gives "1" and "z",
  // while selecting it by index 1 is a miss.
  const std::string kIds = R"({"items": [{"id": 1}, {"other": 2}, {"id": "z"}]})";
  const struct {
    std::string json;
    std::string key_path;
    bool found;
    Texts values;
  } cases[] = {
      {R"({"items": ["x", "y", "z"]})", "items", true, {"x", "y", "z"}},
      {R"({"items": []})", "items", false, {}},  // an empty array at the end finds nothing
      {R"({"items": [1, 2.5, true, false, null, "s", [], {}]})",
       "items",
       true,
       {"1", "2.500000", "1", "0", "", "s", "", ""}},
      {R"({"items": [[1, 2], {"a": 1}]})", "items", true, {"", ""}},  // not flattened further
      {R"({"items": ["x", "y", "z"]})", "items[1]", true, {"x", "y", "z"}},  // index unused last
      {kIds, "items[*].id", true, {"1", "z"}},
      {kIds, "items[].id", true, {"1", "z"}},
      {kIds, "items[-1].id", true, {"1", "z"}},
      {kIds, "items.id", true, {"1", "z"}},  // no index selects every element too
      {kIds, "items[0].id", true, {"1"}},
      {kIds, "items[1].id", false, {}},
      {kIds, "items[2].id", true, {"z"}},
      {kIds, "items[3].id", false, {}},
      {kIds, "items[-3].id", false, {}},
      {kIds, "items[2147483648].id", false, {}},
      {kIds, "items[-2147483649].id", false, {}},
      {R"({"items": []})", "items[*].id", true, {}},
      {R"({"items": [1, 2, 3]})", "items[*].id", true, {}},
      {R"({"items": [{"id": [1, 2]}, {"id": []}, {"id": {}}]})",
       "items[*].id",
       true,
       {"1", "2", ""}},
      {R"({"items": [{"x": [{"id": 1}, {"id": 2}]}, {"x": [{"id": 3}]}]})",
       "items[*].x[*].id",
       true,
       {"1", "2", "3"}},
      {R"({"a": "s"})", "a.b.c", true, {"s"}},  // the rest behind a scalar is ignored
      {R"({"a": null})", "a.b", true, {""}},
      {R"({"a": {"b": 1}})", "a", true, {""}},
      {R"({"a": {"b": 1}})", "a.b", true, {"1"}},
      {R"({"a": {"b": 1}})", "a.c", false, {}},
      {R"({"a": {"b": 1}})", "a.", false, {}},
      {R"({"a": {"": 5}})", "a.", true, {"5"}},
      {R"({"a": {"b": {"c": [true]}}})", "a.b.c", true, {"1"}},
      {R"({"a": [1, 2]})", "a[0]", true, {"1", "2"}},
      {R"({"a": {"b": 1}})", "a[0].b", true, {"1"}},  // the index only applies to arrays
      {R"({"a": 1, "a": 2})", "a", true, {"1"}},      // the first of two equal names
      {R"({"A": 1})", "a", false, {}},
      {R"({"ab": 1})", "a", false, {}},
      {R"({"a": 1})", "ab", false, {}},
      {R"({"a\u0000b": 1, "a": 2})", std::string("a\0b", 3), true, {"1"}},
      {R"({"items[0]": 1})", "items[0]", false, {}},  // the bracket is never part of the name
      {R"({"[0]": 7})", "[0]", true, {"7"}},
      {R"(["a"])", "a", false, {}},
      {R"("a")", "a", false, {}},
      {"1", "a", false, {}},
      {"true", "a", false, {}},
      {"false", "a", false, {}},
      {"null", "a", false, {}},
      {"{}", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json + "  " + c.key_path);
    const JsonDocument document = ParseOrFail(c.json);
    const KeySearchResult result = SearchKeyPath(document, c.key_path, 0);
    EXPECT_EQ(result.found, c.found);
    EXPECT_EQ(ToVector(result.values), c.values);
  }
}

// {"n": {"n": ... {"n": "v"}}} with `names` names, and the key path "n.n...n".
// With `arrays` every level wraps its object into a one-element array and the
// path selects it with `selector` ("[0]" or "[*]").
struct Chain {
  std::string json;
  std::string key_path;
};
// For 2 names with arrays and "[0]" the result is {"n": [{"n": "v"}]} with the path "n[0].n".
// `names` must be at least 1, or the JSON is a lone closing brace. Without arrays the selector is
// unused.
Chain MakeChain(int names, bool arrays, const std::string& selector) {
  Chain chain;
  for (int i = 0; i < names; ++i) {
    const bool last = i == names - 1;
    chain.json += R"({"n": )";
    if (last) {
      chain.json += R"("v")";
    } else if (arrays) {
      chain.json += "[";
    }
    chain.key_path += last ? "n" : (arrays ? "n" + selector + "." : "n.");
  }
  chain.json += "}";  // the innermost object first
  // The innermost object is already closed, which leaves names - 1 levels, each closing its array,
  // if any, before the object around it.
  for (int i = 1; i < names; ++i) chain.json += arrays ? "]}" : "}";
  return chain;
}

// The first name is looked up at depth 0, so the eleventh is at depth 10, the last one allowed,
// and a twelfth would need 11. With "[0]" the limit stays at 11 names, so an array and its
// selected element together cost one level, not two.
TEST(SearchKeyPathTest, DepthLimitsNestedNames) {
  const struct {
    int names;
    bool arrays;
    std::string selector;
    bool found;
  } cases[] = {
      {11, false, "", true},                              // a.b.c.d.e.f.g.h.i.j.k
      {12, false, "", false},                             // one object more is out of reach
      {11, true, "[0]", true},                            // a selected element counts as one level
      {12, true, "[0]", false}, {30, true, "[*]", true},  // searching every element keeps the depth
  };
  for (const auto& c : cases) {
    const Chain chain = MakeChain(c.names, c.arrays, c.selector);
    SCOPED_TRACE(chain.key_path);
    const JsonDocument document = ParseOrFail(chain.json);
    const KeySearchResult result = SearchKeyPath(document, chain.key_path, 0);
    EXPECT_EQ(result.found, c.found);
    EXPECT_EQ(ToVector(result.values), c.found ? Texts{"v"} : Texts{});
  }
}

// The last name of the path has to be reached at depth 10 or less: "a.b" started at 9 looks up "b"
// at 10, but started at 10 it would need 11.
TEST(SearchKeyPathTest, StartingDepthCountsTowardsLimit) {
  const JsonDocument document = ParseOrFail(R"({"a": {"b": "v"}})");
  EXPECT_TRUE(SearchKeyPath(document, "a", 10).found);
  EXPECT_FALSE(SearchKeyPath(document, "a", 11).found);
  EXPECT_FALSE(SearchKeyPath(document, "a.b", 10).found);
  EXPECT_TRUE(SearchKeyPath(document, "a.b", 9).found);
}

// Text does not follow from size alone: 18446744073709551615 is still an integer and gives none,
// while the next number up is parsed as a double and gives its digits.
TEST(JsonValueToTextTest, FlattensScalars) {
  // The largest finite double in full: 309 digits, the point and 6 decimals, 316 characters in
  // all, so a conversion through a short fixed buffer would fail this case.
  const std::string kMaxDouble =
      "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
      "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
      "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
      "168738177180919299881250404026184124858368.000000";
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {"false", "0"},
      {"true", "1"},
      {"0", "0"},
      {"-0", "0"},  // an integer minus zero has no sign
      {"42", "42"},
      {"-17", "-17"},
      {"2147483647", "2147483647"},
      {"-2147483648", "-2147483648"},
      {"2147483648", ""},  // integers beyond 32 bits give no text
      {"-2147483649", ""},
      {"4294967295", ""},
      {"9223372036854775807", ""},
      {"-9223372036854775808", ""},
      {"18446744073709551615", ""},
      {"18446744073709551616", "18446744073709551616.000000"},  // beyond 64 bits: a double
      {"1.0", "1.000000"},
      {"1.5", "1.500000"},
      {"-0.25", "-0.250000"},
      {"1e-7", "0.000000"},
      {"0.0000005", "0.000000"},  // printf rounds the binary value, just below half
      {"2.0000005", "2.000001"},
      {"-0.0", "-0.000000"},
      {"1e2", "100.000000"},
      {"1e20", "100000000000000000000.000000"},
      {"1.7976931348623157e308", kMaxDouble},  // never an exponent
      {R"("")", ""},
      {R"("text")", "text"},
      {R"("a\"\\\/\b\f\n\r\tz")", "a\"\\/\b\f\n\r\tz"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"null", ""},
      {"[]", ""},
      {"[1]", ""},
      {"{}", ""},
      {R"({"a": 1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const JsonDocument document = ParseOrFail(c.json);
    // Comparing as std::string covers the full length, so the bytes behind an embedded NUL count
    // too.
    EXPECT_EQ(JsonValueToText(document), c.text);
  }
}

}  // namespace
}  // namespace ombrel
