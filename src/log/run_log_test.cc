#include "log/run_log.h"

#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace ombrel {
namespace {

using testing::TempDir;

// Sets an environment variable for one test and restores it afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(value);
  }
  ~ScopedVariable() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  void Set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_.c_str(), value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// The temp folder is reported with a trailing separator, so a backslash
// follows it; one that does not fit 260 units gives way to the fallback.
TEST(MakeLogFilePathTest, AppendsTheLogNameToTheTempFolder) {
  const std::string fallback = "C:\\Windows\\Temp\\OmbrelLogs\\OmbrelVoskUpdateRules.log";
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
#else
      {"/var/tmp/u", "/var/tmp/u/\\OmbrelLogs\\OmbrelVoskUpdateRules.log"},
      {"/var/tmp/u/", "/var/tmp/u/\\OmbrelLogs\\OmbrelVoskUpdateRules.log"},
      {"", "/tmp/\\OmbrelLogs\\OmbrelVoskUpdateRules.log"},
      {"/" + std::string(300, 'x'), fallback},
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
    EXPECT_EQ(MakeLogFilePath(), c.path);
  }
}

TEST(RunLogTest, AppendsWholeLinesAndHeaderHasTheLocalTime) {
  TempDir dir;
  dir.WriteFile("run.log", "earlier run\n");
  OpenRunLog(dir.Join("run.log"));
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

TEST(RunLogTest, MissingFolderCreatesNothingAndDropsLines) {
  TempDir dir;
  OpenRunLog(dir.Join("OmbrelLogs/run.log"));
  EXPECT_TRUE(RunLog.fail());
  RunLog << "lost" << std::endl;
  CloseRunLog();
  EXPECT_EQ(dir.ListTree(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ombrel
