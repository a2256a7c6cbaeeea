/*
 * Drives ReadJsonValues with real files and compares both the values it returns and the lines it
 * leaves in the run log. The log matters as much as the values: an empty list can mean a file that
 * did not open, a text that did not parse, a key path that missed, or a path that was found with
 * nothing behind it, and only the log line or its absence tells these apart. ReadContent writes a
 * document and passes it to Read, which binds the process-wide log to a new file around a single
 * call and reads that file back once the log is closed.
 */
#include "manifest/json_values.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "log/run_log.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel {
namespace {

using Texts = std::vector<std::string>;

// Runs ReadJsonValues with the run log bound to a fresh file in a temporary
// folder, and keeps what it returned and what it logged.
class ReadJsonValuesTest : public ::testing::Test {
 protected:
  // Read closes the log itself, so this matters when an exception leaves Read early: RunLog
  // outlives the fixture and would stay bound to a file in tmp_ while tmp_ is destroyed.
  void TearDown() override { CloseRunLog(); }

  // The path is kept because ReadContent makes up the file name, and a test needs it to build the
  // log line it expects.
  struct Outcome {
    Texts values;
    Texts log;         // the lines logged
    std::string path;  // the file that was read
  };

  // The log is opened for appending, so the number in its name keeps the lines of an earlier call
  // out of this outcome. Comparing the whole list of lines then also proves that nothing further
  // was logged.
  Outcome Read(const std::string& path, const std::string& key_path) {
    const std::string log_path = tmp_.Join("run-" + std::to_string(log_count_++) + ".log");
    OpenRunLog(testing::Utf16(log_path));
    const std::list<std::string> values = ReadJsonValues(path, key_path);
    CloseRunLog();
    return {Texts(values.begin(), values.end()), ::ombrel::testing::ReadLogLines(log_path), path};
  }

  // Writes `content` to a fresh file and reads `key_path` from it.
  Outcome ReadContent(const std::string& content, const std::string& key_path) {
    const std::string name = "doc-" + std::to_string(file_count_++) + ".json";
    tmp_.WriteFile(name, content);
    return Read(tmp_.Join(name), key_path);
  }

  ::ombrel::testing::TempDir tmp_;
  // Both counters start at 0 in each test, since googletest constructs a new fixture, with its own
  // tmp_, for each one.
  int log_count_ = 0;
  int file_count_ = 0;
};

TEST_F(ReadJsonValuesTest, MissingFileLogsOpenFailure) {
  const std::string path = tmp_.Join("absent.json");
  const Outcome outcome = Read(path, "product_version");
  EXPECT_EQ(outcome.values, Texts{});
  EXPECT_EQ(outcome.log, Texts{"Failed to open JSON file: " + path});
  EXPECT_FALSE(tmp_.Exists("absent.json"));  // not created by the attempt
}

// A file that cannot be read to its end is not read as what came before the
// failure: a value that parses there would otherwise pass for the file's
// (and manifest.dat's bytes so far be staged as the package's). Another
// process's byte-range lock makes a read fail part way.
TEST_F(ReadJsonValuesTest, AFileThatCannotBeReadToItsEndGivesNoValues) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX byte-range locks are advisory: nothing here makes a read fail part way";
#else
  // Whole, the file is no JSON (the x at its end); up to the lock it is.
  tmp_.WriteFile("locked.json",
                 R"({"product_version": "10.7.3.12"})" + std::string(200000, ' ') + "x");
  const std::string path = tmp_.Join("locked.json");
  // A Windows byte-range lock belongs to the handle that took it, so this second handle stands in
  // for another process. It asks for write access and shares everything, as the file is opened
  // again while this handle is held.
  const HANDLE other = CreateFileW(
      (tmp_.path() / "locked.json").wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  OVERLAPPED at{};
  // ReadWholeFile asks for 65536 bytes at a time: two reads end at byte 131072, and the third, up
  // to 196607, runs into the locked bytes 150000 to 150999. By then the complete object and a long
  // run of spaces have been read, which would parse.
  at.Offset = 150000;  // beyond the first read
  ASSERT_TRUE(
      LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1000, 0, &at))
      << GetLastError();
  // Whether a read of the locked bytes fails here: Wine does not enforce
  // byte-range locks against reads.
  const HANDLE probe =
      CreateFileW((tmp_.path() / "locked.json").wstring().c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE) << GetLastError();
  char byte = 0;
  DWORD got = 0;
  OVERLAPPED probe_at{};
  probe_at.Offset = at.Offset;
  // The OVERLAPPED gives the position of this one-byte read, the first locked byte, so no seek is
  // needed.
  const bool locked_read_fails = !ReadFile(probe, &byte, 1, &got, &probe_at);
  CloseHandle(probe);
  if (!locked_read_fails) {
    UnlockFileEx(other, 0, 1000, 0, &at);
    CloseHandle(other);
    GTEST_SKIP() << "this system lets a read through a byte-range lock held on another handle";
  }
  const Outcome outcome = Read(path, "product_version");
  // Unlocking needs the same offset and length as the lock, hence the same OVERLAPPED and the same
  // 1000.
  UnlockFileEx(other, 0, 1000, 0, &at);
  CloseHandle(other);
  EXPECT_EQ(outcome.values, Texts{});
  EXPECT_EQ(outcome.log, Texts{"Failed to open JSON file: " + path});
#endif
}

TEST_F(ReadJsonValuesTest, BackslashPathReachesFileAndIsLoggedUnchanged) {
  tmp_.WriteFile("data/manifest.json", R"({"product_version": "10.7.3.12"})");
  const Outcome found = Read(tmp_.Join("data") + "\\manifest.json", "product_version");
  EXPECT_EQ(found.values, Texts{"10.7.3.12"});
  EXPECT_EQ(found.log, Texts{});

  // Two backslashes in a row, so that a path tidied up before it is logged would fail the
  // comparison.
  const std::string missing = tmp_.Join("data") + "\\\\none.json";
  const Outcome outcome = Read(missing, "product_version");
  EXPECT_EQ(outcome.values, Texts{});
  EXPECT_EQ(outcome.log, Texts{"Failed to open JSON file: " + missing});
}

// The accepted JSON text: one value, only JSON white space around it, strict
// strings and numbers.
TEST_F(ReadJsonValuesTest, ParsesOnlyStrictJson) {
  const std::string kDeepOpen(100000, '[');
  // The only element of the outer array is itself an array, which JsonValueToText turns into empty
  // text, so the result is one empty value and not an empty list.
  const std::string kDeepClosed = R"({"k": )" + kDeepOpen + std::string(100000, ']') + "}";
  // Contents with a NUL byte are built with an explicit length, since a plain literal would end
  // there. The parser gets c_str() and stops at the NUL: after the closing brace the document is
  // already complete, inside the object it is cut off. In 2.5e+0000000000001 the zeros are skipped
  // and one exponent digit counts, while 1e-999999999 has nine, the most allowed, and reads as 0.
  const struct {
    std::string label;
    std::string content;
    bool parses;
    Texts values;  // of the key path "k" when the text parses
  } cases[] = {
      {"plain", R"({"k": "v"})", true, {"v"}},
      {"empty", "", false, {}},
      {"white space only", " \t\r\n", false, {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"k\": \"v\"}", false, {}},
      {"line comment", "{\"k\": \"v\"} // note", false, {}},
      {"block comment", "/* note */ {\"k\": \"v\"}", false, {}},
      {"trailing comma in object", R"({"k": "v",})", false, {}},
      {"trailing comma in array", R"({"k": ["a",]})", false, {}},
      {"NaN", R"({"k": NaN})", false, {}},
      {"Infinity", R"({"k": Infinity})", false, {}},
      {"-Infinity", R"({"k": -Infinity})", false, {}},
      {"single quotes", "{'k': 'v'}", false, {}},
      {"two roots", "{}{}", false, {}},
      {"two roots with space", R"({"k": 1} {"k": 2})", false, {}},
      {"white space after root", "{\"k\": \"v\"} \t\r\n ", true, {"v"}},
      {"vertical tab is not white space", "{\"k\": \"v\"}\v", false, {}},
      {"NUL after complete value", std::string("{\"k\": \"v\"}\0 garbage {", 22), true, {"v"}},
      {"NUL inside string", std::string("{\"k\": \"v\0\"}", 11), false, {}},
      {"NUL inside object", std::string("{\"k\": \0\"v\"}", 11), false, {}},
      {"1e309", R"({"k": 1e309})", false, {}},
      {"-1e309", R"({"k": -1e309})", false, {}},
      {"1e22 in full digits", R"({"k": [1e22]})", true, {"1" + std::string(22, '0') + ".000000"}},
      // The library sums a number's exponent and fraction digits in an int.
      {"exponent of ten digits", R"({"k": 0.0000000001e-2147483639})", false, {}},
      {"exponent of ten digits, no fraction", R"({"k": [1E-1000000000]})", false, {}},
      {"exponent of nine digits", R"({"k": [1e-999999999]})", true, {"0.000000"}},
      {"exponent's leading zeros", R"({"k": [2.5e+0000000000001]})", true, {"25.000000"}},
      {"exponent in a string",
       R"({"k": "0.0000000001e-2147483639"})",
       true,
       {"0.0000000001e-2147483639"}},
      {"leading zero", R"({"k": 01})", false, {}},
      {"leading plus", R"({"k": +1})", false, {}},
      {"bare fraction", R"({"k": .5})", false, {}},
      {"raw tab in string", "{\"k\": \"a\tb\"}", false, {}},
      {"unknown escape", R"({"k": "\x41"})", false, {}},
      {"short u escape", R"({"k": "\u12"})", false, {}},
      {"lone high surrogate", R"({"k": "\ud800"})", false, {}},
      {"high surrogate without low", R"({"k": "\ud800\u0041"})", false, {}},
      {"surrogate pair", R"({"k": "\uD83D\uDE00"})", true, {"\xF0\x9F\x98\x80"}},
      {"bytes taken unchecked", "{\"k\": \"\xFF\xC0\x80\"}", true, {"\xFF\xC0\x80"}},
      {"unclosed object", R"({"k": "v")", false, {}},
      {"100000 unclosed '['", kDeepOpen, false, {}},
      {"100000 closed '['", kDeepClosed, true, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = ReadContent(c.content, "k");
    EXPECT_EQ(outcome.values, c.values);
    // The texts that parse all hold k, so no missed key can add a line here.
    EXPECT_EQ(outcome.log,
              c.parses ? Texts{} : Texts{"Failed to parse JSON file: " + outcome.path});
  }
}

TEST_F(ReadJsonValuesTest, CrLfAndLfReadAlike) {
  // The line ends stand only between tokens, where JSON allows them; inside a string a raw one
  // would be a parse error.
  const std::string lf =
      "{\n  \"SupportedClientVersions\": [\n    \"10.7.3.0\",\n    \"11.0\"\n  ]\n}\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& content : {lf, crlf}) {
    const Outcome outcome = ReadContent(content, "SupportedClientVersions");
    EXPECT_EQ(outcome.values, (Texts{"10.7.3.0", "11.0"}));
    EXPECT_EQ(outcome.log, Texts{});
  }
}

TEST_F(ReadJsonValuesTest, KeyPathResults) {
  // logs_miss is separate from values because empty lists occur with and without a log line. An
  // empty array as the last segment counts as a miss, but items[*].id over an empty array counts
  // as found. Index 1 in an array of one element is past its end and misses.
  const struct {
    std::string content;
    std::string key_path;
    bool logs_miss;
    Texts values;
  } cases[] = {
      {R"({"product_version": "10.7.3.12"})", "product_version", false, {"10.7.3.12"}},
      {R"({"SupportedClientVersions": ["1.2.3", "4.5.6"]})",
       "SupportedClientVersions",
       false,
       {"1.2.3", "4.5.6"}},
      {R"({"SupportedClientVersions": []})", "SupportedClientVersions", true, {}},
      {R"({"product_version": null})", "product_version", false, {""}},
      {R"({"items": []})", "items[*].id", false, {}},  // found, but nothing in it
      {R"({"items": [1, 2]})", "items[*].id", false, {}},
      {R"({"items": [{"id": 1}]})", "items[1].id", true, {}},
      {R"({"Product_Version": "1"})", "product_version", true, {}},
      {R"(["product_version"])", "product_version", true, {}},  // the root is no object
      {R"("product_version")", "product_version", true, {}},
      {"12", "product_version", true, {}},
      {"null", "product_version", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + "  " + c.key_path);
    const Outcome outcome = ReadContent(c.content, c.key_path);
    EXPECT_EQ(outcome.values, c.values);
    EXPECT_EQ(outcome.log, c.logs_miss ? Texts{"Failed to get " + c.key_path +
                                               " from JSON file: " + outcome.path}
                                       : Texts{});
  }
}

// A parse failure, a hit, a miss and the same hit again run in turn, so anything left over from
// one call would show in the next.
TEST_F(ReadJsonValuesTest, EachCallLogsAtMostOneLineAndKeepsNoState) {
  tmp_.WriteFile("bad.json", "{");
  tmp_.WriteFile("good.json", R"({"a": {"b": [true, 3]}})");
  const std::string bad = tmp_.Join("bad.json");
  const std::string good = tmp_.Join("good.json");

  EXPECT_EQ(Read(bad, "a").log, Texts{"Failed to parse JSON file: " + bad});
  const Outcome first = Read(good, "a.b");
  // The path a.b enters the object a and flattens the array b element by element: true becomes 1,
  // and 3 stays 3.
  EXPECT_EQ(first.values, (Texts{"1", "3"}));
  EXPECT_EQ(first.log, Texts{});
  EXPECT_EQ(Read(good, "a.c").log, Texts{"Failed to get a.c from JSON file: " + good});
  EXPECT_EQ(Read(good, "a.b").values, first.values);
}

}  // namespace
}  // namespace ombrel
