/*
 * Checks the version parser on its own, then the whole gate against manifests written into a
 * sandbox. The parser test is a plain table of text, count and fields. The gate tests write JSON
 * files, call the gate in this process and compare both its result and the exact log lines, so the
 * order of the steps is tested as well as the outcome. The log grows through a test, which is why
 * the table test compares only the lines added by the current row.
 */
#include "run/version_gate.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/in_process_run.h"
#include "testing/run_helper.h"

namespace ombrel {
namespace {

using testing::Lines;

TEST(ParseVersionQuadTest, ReadsAsPercentHuWould) {
  const struct {
    std::string text;
    int count;
    VersionQuad quad;
  } cases[] = {
      {"10.7.3.1234", 4, {{10, 7, 3, 1234}}},
      {"10.7", 2, {{10, 7, 0, 0}}},
      {"abc", 0, {{0, 0, 0, 0}}},
      {"", -1, {{0, 0, 0, 0}}},
      {" \t ", -1, {{0, 0, 0, 0}}},
      {"10.07.3.0", 4, {{10, 7, 3, 0}}},
      {"10. 7. 3", 3, {{10, 7, 3, 0}}},  // white space after a dot is skipped
      {"10 .7.3", 1, {{10, 0, 0, 0}}},   // but not before one
      {"1.2.3.", 3, {{1, 2, 3, 0}}},
      {"1.2.3.x", 3, {{1, 2, 3, 0}}},
      {"1.2.3.4.5", 4, {{1, 2, 3, 4}}},
      {"1.2.3.4abc", 4, {{1, 2, 3, 4}}},
      {"1.2.3.65536", 4, {{1, 2, 3, 0}}},
      {"1.2.3.65537", 4, {{1, 2, 3, 1}}},
      {"1.2.3.-1", 4, {{1, 2, 3, 65535}}},
      {"+1.-2", 2, {{1, 65534, 0, 0}}},
      {"1.-", 1, {{1, 0, 0, 0}}},
      {"99999999999999999999999.1", 2, {{65535, 1, 0, 0}}},  // saturates, then 16 bits
      {"4294967297.1", 2, {{1, 1, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VersionQuad quad;
    quad.fields[0] = 77;  // every field is reset first
    EXPECT_EQ(ParseVersionQuad(c.text, quad), c.count);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(quad.fields[i], c.quad.fields[i]) << i;
  }
}

// RunVersionGate in this process, with the working directory and the run log
// in a sandbox: the manifests as the test writes them, the lines the gate logs
// and what it lets through.
class VersionGateTest : public ::testing::Test {
 protected:
  testing::HelperSandbox sandbox_;
  // Built from `sandbox_`, so it must be declared after it; members are constructed in declaration
  // order and destroyed in reverse.
  testing::InProcessRun run_{sandbox_};
};

std::string Checking(const std::string& supported) {
  return "Checking EDR component version against supported version: " + supported;
}
const char kNoMatch[] = "EDR component version does not match any supported client version.";
const char kBadContent[] = "Failed to parse content version.";
// A marker rather than the logged text, since that line ends in the manifest's path, which is
// known only once the sandbox exists. The loop in Cases swaps in the full line.
const char kEmptyList[] =
    "@empty list";  // "Failed to get SupportedClientVersions ..." for the file

// Each row sets both manifests and the content version, then lists the lines expected after the
// two fixed steps. Rows that fail at the content version still list their Checking lines, which
// shows that the match came first. In the row with a bad content version and no match, only the
// no-match line may appear.
TEST_F(VersionGateTest, Cases) {
  const struct {
    const char* name;
    // Pasted into the file as raw JSON, so a string carries its own quotes and a row can give an
    // array instead.
    std::string product_version;  // the JSON value in manifest.json
    std::string supported;        // the JSON array in manifest.dat
    std::string content_version;
    std::string component;     // as "EDR component version: " logs it
    Lines checks;              // the lines after "Getting supported versions from manifest.dat"
    // Empty means the gate must refuse. Zero can't stand for that, as it is a valid build:
    // "1.2.3.65536" passes with 0.
    std::optional<int> build;  // the content build of a gate that passes
  } cases[] = {
      {"the fourth field is not compared",
       R"("10.7.3.12")",
       R"(["10.7.3.0"])",
       "5.2.0.42",
       "10.7.3.12",
       {Checking("10.7.3.0")},
       42},
      {"missing fields are zeros",
       R"("10.7")",
       R"(["10.7.0.99"])",
       "5.2.0.42",
       "10.7",
       {Checking("10.7.0.99")},
       42},
      {"two fields on both sides",
       R"("10.7")",
       R"(["10.7"])",
       "5.2.0.42",
       "10.7",
       {Checking("10.7")},
       42},
      {"no number at all reads as zeros",
       R"("abc")",
       R"(["0.0.0.x"])",
       "5.2.0.42",
       "abc",
       {Checking("0.0.0.x")},
       42},
      {"leading zeros",
       R"("010.007.003.1")",
       R"(["10.7.03.0"])",
       "5.2.0.42",
       "010.007.003.1",
       {Checking("10.7.03.0")},
       42},
      {"blanks after a dot are skipped",
       R"("10. 7. 3")",
       R"(["10.7.3.0"])",
       "5.2.0.42",
       "10. 7. 3",
       {Checking("10.7.3.0")},
       42},
      // "10 .7.3" is 10.0.0.0: the blank ends the version.
      {"a blank before a dot ends the version",
       R"("10 .7.3")",
       R"(["10.7.3.0", "10.0.0.5"])",
       "5.2.0.42",
       "10 .7.3",
       {Checking("10.7.3.0"), Checking("10.0.0.5")},
       42},
      {"the first match ends the loop",
       R"("10.7.3.12")",
       R"(["10.7.3.0", "10.7.3.1"])",
       "5.2.0.42",
       "10.7.3.12",
       {Checking("10.7.3.0")},
       42},
      {"the first product_version is the component's",
       R"(["10.7.3.1", "11.0.0.0"])",
       R"(["11.0.0.0", "10.7.3.0"])",
       "5.2.0.42",
       "10.7.3.1",
       {Checking("11.0.0.0"), Checking("10.7.3.0")},
       42},
      {"no match",
       R"("10.7.3.12")",
       R"(["10.6.3.12", "10.7.4.0", "11.7.3.12"])",
       "5.2.0.42",
       "10.7.3.12",
       {Checking("10.6.3.12"), Checking("10.7.4.0"), Checking("11.7.3.12"), kNoMatch},
       std::nullopt},
      {"an empty supported list",
       R"("10.7.3.12")",
       "[]",
       "5.2.0.42",
       "10.7.3.12",
       {kEmptyList},
       std::nullopt},
      // The content version is read after the match, and only then.
      {"a content version of three fields",
       R"("10.7.3.12")",
       R"(["10.7.3.0"])",
       "1.2.3",
       "10.7.3.12",
       {Checking("10.7.3.0"), kBadContent},
       std::nullopt},
      {"a content version whose fourth field is no number",
       R"("10.7.3.12")",
       R"(["10.7.3.0"])",
       "1.2.3.x",
       "10.7.3.12",
       {Checking("10.7.3.0"), kBadContent},
       std::nullopt},
      {"an empty content version",
       R"("10.7.3.12")",
       R"(["10.7.3.0"])",
       "",
       "10.7.3.12",
       {Checking("10.7.3.0"), kBadContent},
       std::nullopt},
      {"a bad content version after no match",
       R"("10.7.3.12")",
       R"(["9.0.0.0"])",
       "1.2.3",
       "10.7.3.12",
       {Checking("9.0.0.0"), kNoMatch},
       std::nullopt},
      {"a fifth field is ignored",
       R"("10.7.3.12")",
       R"(["10.7.3.0"])",
       "1.2.3.4.5",
       "10.7.3.12",
       {Checking("10.7.3.0")},
       4},
      {"text after the fourth field is ignored",
       R"("10.7.3.12")",
       R"(["10.7.3.0"])",
       "1.2.3.4abc",
       "10.7.3.12",
       {Checking("10.7.3.0")},
       4},
      {"the build keeps 16 bits",
       R"("10.7.3.12")",
       R"(["10.7.3.0"])",
       "1.2.3.65536",
       "10.7.3.12",
       {Checking("10.7.3.0")},
       0},
      {"a negative build wraps",
       R"("10.7.3.12")",
       R"(["10.7.3.0"])",
       "1.2.3.-1",
       "10.7.3.12",
       {Checking("10.7.3.0")},
       65535},
  };
  // The path the gate should form from its working directory, expected both in the empty-list log
  // line and in `manifest_path`.
  const std::string dat = testing::ArgumentPath(sandbox_.WorkFolder()) + "\\manifest.dat";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten for every row, so no row depends on what an earlier one left
    // behind.
    sandbox_.dir().WriteFile("edr/data/manifest.json",
                             "{\"product_version\": " + c.product_version + "}");
    sandbox_.dir().WriteFile("work/manifest.dat",
                             "{\"SupportedClientVersions\": " + c.supported + "}");
    // Marks where this row's lines begin in the shared log.
    const size_t logged_before = sandbox_.LogLines().size();

    // Local to the loop body, so the manifest it holds goes out of scope before the next row
    // rewrites that file.
    const std::optional<GatePass> pass = RunVersionGate(c.content_version, sandbox_.DataPath());

    Lines expected = {"Getting EDR component version from JSON",
                      "EDR component version: " + c.component,
                      "Getting supported versions from manifest.dat"};
    for (const std::string& line : c.checks) {
      expected.push_back(line == kEmptyList
                             ? "Failed to get SupportedClientVersions from JSON file: " + dat
                             : line);
    }
    const Lines lines = sandbox_.LogLines();
    EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(logged_before), lines.end()),
              expected);
    // An ASSERT, not an EXPECT, because the next block reads `*c.build` on the strength of `pass`
    // alone. A mismatch ends the test, and later rows do not run.
    ASSERT_EQ(pass.has_value(), c.build.has_value());
    if (pass) {
      EXPECT_EQ(pass->content_build, *c.build);
      EXPECT_EQ(pass->manifest_path, dat);
    }
  }
}

// A component manifest that gives no version ends the gate before the
// supported versions are read.
TEST_F(VersionGateTest, NoComponentVersionStopsBeforeTheSupportedVersions) {
  // A list that could match is in place, so a gate that went on too far would log further lines
  // and fail the comparison below.
  sandbox_.WriteSupportedVersions({"10.7.3.0"});
  const std::string json = sandbox_.DataPath() + "\\manifest.json";
  // manifest.json has not been written yet, so this first call covers a file that can't be opened.
  EXPECT_EQ(RunVersionGate("5.2.0.42", sandbox_.DataPath()), std::nullopt);
  // Now the file opens but its list is empty, which must stop the gate at the same point with a
  // different reason.
  sandbox_.dir().WriteFile("edr/data/manifest.json", "{\"product_version\": []}");
  EXPECT_EQ(RunVersionGate("5.2.0.42", sandbox_.DataPath()), std::nullopt);
  // Compares the whole log, both calls in order. Neither may log "EDR component version: " or
  // reach the supported versions.
  EXPECT_EQ(sandbox_.LogLines(),
            (Lines{"Getting EDR component version from JSON", "Failed to open JSON file: " + json,
                   "Getting EDR component version from JSON",
                   "Failed to get product_version from JSON file: " + json}));
}

}  // namespace
}  // namespace ombrel
