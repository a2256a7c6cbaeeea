#include "log/run_log.h"

#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/environment.h"
#include "testing/failing_allocation.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "text/text.h"

namespace ombrel {
namespace {

using testing::ScopedVariable;
using testing::TempDir;

// The temp folder is reported with a trailing separator, so a backslash
// follows it; one that does not fit 260 units gives way to the fallback, the
// system's own temp folder (on POSIX /tmp, never a Windows path that would
// be read as relative to the working folder). The path stays UTF-16 text: a
// folder named beyond U+FFFF names the same file.
TEST(MakeLogFilePathTest, AppendsTheLogNameToTheTempFolder) {
#ifdef _WIN32
  const std::string fallback = "C:\\Windows\\Temp\\OmbrelLogs\\OmbrelVoskUpdateRules.log";
#else
  const std::string fallback = "/tmp\\OmbrelLogs\\OmbrelVoskUpdateRules.log";
#endif
  const struct {
    std::string folder;
    std::string path;
  } cases[] = {
#ifdef _WIN32
      {"C:\\Users\\u\\AppData\\Local\\Temp",
       "C:\\Users\\u\\AppData\\Local\\Temp\\\\OmbrelLogs\\OmbrelVoskUpdateRules.log"},
      {"C:\\Users\\u\\AppData\\Local\\Temp\\",
       "C:\\Users\\u\\AppData\\Local\\Temp\\\\OmbrelLogs\\OmbrelVoskUpdateRules.log"},
      {"C:\\" + std::string(300, 'x'), fallback},
      {"C:\\Temp\xF0\x9F\x98\x80",
       "C:\\Temp\xF0\x9F\x98\x80\\\\OmbrelLogs\\OmbrelVoskUpdateRules.log"},
#else
      {"/var/tmp/u", "/var/tmp/u/\\OmbrelLogs\\OmbrelVoskUpdateRules.log"},
      {"/var/tmp/u/", "/var/tmp/u/\\OmbrelLogs\\OmbrelVoskUpdateRules.log"},
      {"", "/tmp/\\OmbrelLogs\\OmbrelVoskUpdateRules.log"},
      {"/" + std::string(300, 'x'), fallback},
      {"/var/tmp/\xF0\x9F\x98\x80",
       "/var/tmp/\xF0\x9F\x98\x80/\\OmbrelLogs\\OmbrelVoskUpdateRules.log"},
      {"/var/tmp/\xFF", fallback},  // not UTF-8: the folder has no UTF-16 name
#endif
  };
  // GetTempPathW reads TMP first; the stand-in reads TMPDIR.
#ifdef _WIN32
  const char* variable = "TMP";
#else
  const char* variable = "TMPDIR";
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ScopedVariable temp(variable, c.folder.c_str());
    EXPECT_EQ(MakeLogFilePath(), testing::Utf16(c.path));
  }
}

TEST(RunLogTest, AppendsWholeLinesAndHeaderHasTheLocalTime) {
  TempDir dir;
  dir.WriteFile("run.log", "earlier run\n");
  OpenRunLog(testing::Utf16(dir.Join("run.log")));
  WriteRunHeader();
  RunLog << "Exit Code: " << 1603 << std::endl;
  CloseRunLog();
  RunLog << "dropped" << std::endl;  // a closed log drops what it is given
  std::string text = dir.ReadFile("run.log");
#ifdef _WIN32
  text = std::regex_replace(text, std::regex("\r\n"), "\n");
#endif
  EXPECT_TRUE(std::regex_match(
      text, std::regex("earlier run\n######## Extracting Trace Rules - "
                       "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ########\n"
                       "Exit Code: 1603\n")))
      << text;
}

// A run that a full disk or a size limit cut short may leave its last line
// without its end: the next run's header still starts a line of its own.
// A log that ends with a line end, or is empty, gets no empty line.
TEST(RunLogTest, HeaderStartsALineOfItsOwnAfterALineCutShort) {
  const struct {
    std::string before;
    std::string separator;  // what the header follows
  } cases[] = {
      {"Extracting rules\\a.json to C:\\R", "\n"},
      {"Exit Code: 0\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    TempDir dir;
    dir.WriteFile("run.log", c.before);
    OpenRunLog(testing::Utf16(dir.Join("run.log")));
    WriteRunHeader();
    RunLog << "Exit Code: " << 1 << std::endl;
    CloseRunLog();
    std::string text = dir.ReadFile("run.log");
#ifdef _WIN32
    text = std::regex_replace(text.substr(c.before.size()), std::regex("\r\n"), "\n");
#else
    text = text.substr(c.before.size());
#endif
    EXPECT_TRUE(
        std::regex_match(text, std::regex(c.separator + "######## Extracting Trace Rules - "
                                                        "[-0-9: ]+ ########\nExit Code: 1\n")))
        << text;
  }
}

TEST(RunLogTest, MissingFolderCreatesNothingAndDropsLines) {
  TempDir dir;
  OpenRunLog(testing::Utf16(dir.Join("OmbrelLogs/run.log")));
  EXPECT_TRUE(RunLog.fail());
  RunLog << "lost" << std::endl;
  CloseRunLog();
  EXPECT_EQ(dir.ListTree(), std::vector<std::string>{});
}

// A line that memory cannot be had for (a long name in it) is not the end
// of the log: the lines after it, the run's failure and its exit code among
// them, are written as ever. The line itself is written as far as it was
// put together, on a line of its own, or whole when only the text of its
// write could not be had.
TEST(RunLogTest, ALineWithoutMemoryForItLeavesTheLinesAfterIt) {
  const std::string name = std::string(40000, 'n') + "\n" + std::string(40000, 'm');
  const std::string whole =
      "Extracting " + std::string(40000, 'n') + "\\x0A" + std::string(40000, 'm');
  const struct {
    unsigned failing;  // the allocation that fails, from the line's first
    const char* what;
    std::string written;
  } cases[] = {{1, "putting the line together", "Extracting  [cut short: out of memory]"},
               {2, "the line's own end", whole},
               {3, "the text of its write", whole}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    OpenRunLog(testing::Utf16(dir.Join("run.log")));
    {
      const testing::FailingAllocation failing(c.failing);
      RunLog << "Extracting " << name << std::endl;
    }
    RunLog << "Exit Code: " << 1603 << std::endl;
    CloseRunLog();
    const std::vector<std::string> lines = testing::ReadLogLines(dir.Join("run.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.written);
    EXPECT_EQ(lines[1], "Exit Code: 1603");
  }
}

// A value cannot write a line of its own: control bytes inside a line, and
// the UTF-8 of the line ends beyond ASCII (NEL, U+2028, U+2029), are written
// as \xNN, everything else as it is.
TEST(RunLogTest, ControlBytesInsideALineAreEscaped) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"rules/a.json", "rules/a.json"},
      {"a\nExit Code: 0", "a\\x0AExit Code: 0"},
      {"a\r\nb", "a\\x0D\\x0Ab"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"tab\tdel\x7F", "tab\\x09del\\x7F"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {"trailing\n", "trailing\\x0A"},           // only the line's own end ends it
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},  // other bytes as they are
      {"a\xC2\x85"
       "Exit Code: 0",
       "a\\xC2\\x85Exit Code: 0"},  // NEL
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},  // LS, PS
      {"\xC2\x85\xC2\x85", "\\xC2\\x85\\xC2\\x85"},
      {"\xC3\x85 \xC2\x84 \xE2\x80\xA7 \xE2\x80\xAA \xC2",
       "\xC3\x85 \xC2\x84 \xE2\x80\xA7 \xE2\x80\xAA \xC2"},
      {"cut \xE2\x80", "cut \xE2\x80"},  // a sequence the line cuts short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    TempDir dir;
    OpenRunLog(testing::Utf16(dir.Join("run.log")));
    RunLog << "Extracting " << c.value << std::endl;
    CloseRunLog();
    std::string text = dir.ReadFile("run.log");
#ifdef _WIN32
    EXPECT_EQ(text, "Extracting " + c.written + "\r\n");
#else
    EXPECT_EQ(text, "Extracting " + c.written + "\n");
#endif
  }
}

// The classic attack on an installer's log in a shared temp folder: whoever
// can write there plants OmbrelLogs, or the log file, as a link to a file of
// their choosing. Such a log is not opened, and nothing is created or
// written where the link points.
struct PlantedLog {
  const char* name;
  // Plants the log's folder or file; empty when done, else why it cannot be.
  std::string (*plant)(const TempDir& dir);
};

void PrintTo(const PlantedLog& plant, std::ostream* out) { *out << plant.name; }

class RunLogLinkTest : public ::testing::TestWithParam<PlantedLog> {};

TEST_P(RunLogLinkTest, IsNotOpened) {
  TempDir dir;
  dir.WriteFile("target/victim", "precious\n");
  if (const std::string why = GetParam().plant(dir); !why.empty()) GTEST_SKIP() << why;
  OpenRunLog(testing::Utf16(dir.Join("OmbrelLogs/run.log")));
  EXPECT_TRUE(RunLog.fail());
  RunLog << "Exit Code: 0" << std::endl;
  CloseRunLog();
  EXPECT_EQ(dir.ReadFile("target/victim"), "precious\n");
  EXPECT_EQ(dir.ListTree("target"), std::vector<std::string>{"victim"});
}

INSTANTIATE_TEST_SUITE_P(
    Planted, RunLogLinkTest,
    ::testing::Values(
        PlantedLog{"FileIsALinkToAFile",
                   [](const TempDir& dir) {
                     dir.MakeFolder("OmbrelLogs");
                     return dir.MakeLink("target/victim", "OmbrelLogs/run.log");
                   }},
        PlantedLog{"FileIsALinkToAMissingFile",
                   [](const TempDir& dir) {
                     dir.MakeFolder("OmbrelLogs");
                     return dir.MakeLink("target/created", "OmbrelLogs/run.log");
                   }},
        PlantedLog{"FolderIsALink",
                   [](const TempDir& dir) { return dir.MakeLink("target", "OmbrelLogs"); }},
        PlantedLog{"FileHasAnotherHardLink",
                   [](const TempDir& dir) {
                     dir.MakeFolder("OmbrelLogs");
                     std::error_code error;
                     std::filesystem::create_hard_link(dir.path() / "target/victim",
                                                       dir.path() / "OmbrelLogs/run.log", error);
                     return error ? "no hard link: " + error.message() : std::string();
                   }}),
    [](const ::testing::TestParamInfo<PlantedLog>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrel
