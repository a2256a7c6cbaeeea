// Runs of the built helper on a machine set up by someone hostile: links
// planted where the helper writes (its log in a shared temp folder, a staging
// folder that survives its clean-out) and texts that would write log lines of
// their own. The helper writes nowhere but the staging folder and its log,
// and its log says only what happened.
//
// Packages that careful readers could read as two sets of files are refused
// with their reason; those the helper reads one way are staged as it reads
// them.
//
// A helper runs privileged in the field and the planter does not; the tests
// run each case with the helper as the tests' own user (root in CI) and, where
// setpriv can, as nobody. A case the machine cannot set up skips and says why.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_helper.h"
#include "testing/temp_dir.h"
#include "testing/zip_builder.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ombrel::testing {
namespace {

// A sandbox with a passing gate and a small package, open to nobody: it may
// read everything, and write the log folder and the data root.
class HostileSandbox : public HelperSandbox {
 public:
  HostileSandbox() {
    WriteMatchingManifests();
    SmallRulesPackage().Write(PackagePath());
    dir().WriteFile("elsewhere/victim.txt", "precious\n");
    dir().SetPermissions("temp/OmbrelLogs", std::filesystem::perms::all);
    dir().SetPermissions("edr", std::filesystem::perms::all);
  }
};

// How the helper is run: as the tests' user, or as nobody.
struct Runner {
  const char* name;
  bool unprivileged;
};

// Runs the helper as `runner` says; an empty result with `why` set when the
// machine cannot.
ProcessResult RunAs(const Runner& runner, const HostileSandbox& sandbox, std::string& why) {
  ProcessLimits limits;
  limits.unprivileged = runner.unprivileged;
  why = LimitsUnavailable(limits, sandbox.WorkFolder());
  if (!why.empty()) return ProcessResult{};
  return sandbox.RunLimited(sandbox.PackageArgs(), limits);
}

// ---- The run log in a shared temp folder -------------------------------------

// Gives `relative` to nobody; empty when done, else why not.
std::string GiveToNobody(const HostileSandbox& sandbox, const std::string& relative) {
#ifdef _WIN32
  (void)sandbox;
  (void)relative;
  return "the Windows build does not switch owners";
#else
  if (::geteuid() != 0) return "needs root, to give an entry to another user";
  return ::chown(sandbox.dir().Join(relative).c_str(), 65534, 65534) == 0 ? std::string()
                                                                          : "chown failed";
#endif
}

struct LogPlant {
  const char* name;
  // Plants OmbrelLogs, or the log in it; empty when done, else why not.
  std::string (*plant)(const HostileSandbox& sandbox);
};

void PrintTo(const LogPlant& plant, std::ostream* out) { *out << plant.name; }
void PrintTo(const Runner& runner, std::ostream* out) { *out << runner.name; }

class LogLinkE2eTest : public ::testing::TestWithParam<std::tuple<LogPlant, Runner>> {};

// The log is not opened where a link stands, nor with another hard link; the
// run goes on without a log, with the same exit code and staging, and nothing
// is created or changed where the link points.
TEST_P(LogLinkE2eTest, RunGoesOnWithoutALogAndTheTargetIsUntouched) {
  const auto& [plant, runner] = GetParam();
  HostileSandbox sandbox;
  if (const std::string why = plant.plant(sandbox); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  const ProcessResult result = RunAs(runner, sandbox, why);
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(sandbox.dir().ListTree(HelperSandbox::StagingRelative("42")), kSmallRulesStaged);
  EXPECT_EQ(sandbox.dir().ReadFile("elsewhere/victim.txt"), "precious\n");
  EXPECT_EQ(sandbox.dir().ListTree("elsewhere"), Lines{"victim.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Planted, LogLinkE2eTest,
    ::testing::Combine(
        ::testing::Values(
            LogPlant{"LogIsALinkToAFile",
                     [](const HostileSandbox& s) {
                       return s.dir().MakeLink("elsewhere/victim.txt",
                                               "temp/OmbrelLogs/OmbrelVoskUpdateRules.log");
                     }},
            LogPlant{"LogIsALinkToAFileToBe",
                     [](const HostileSandbox& s) {
                       return s.dir().MakeLink("elsewhere/created.txt",
                                               "temp/OmbrelLogs/OmbrelVoskUpdateRules.log");
                     }},
            LogPlant{"LogFolderIsALink",
                     [](const HostileSandbox& s) {
                       std::filesystem::remove(s.dir().path() / "temp/OmbrelLogs");
                       return s.dir().MakeLink("elsewhere", "temp/OmbrelLogs");
                     }},
            LogPlant{"LogIsAHardLink",
                     [](const HostileSandbox& s) {
                       std::error_code error;
                       std::filesystem::create_hard_link(
                           s.dir().path() / "elsewhere/victim.txt",
                           s.dir().path() / "temp/OmbrelLogs/OmbrelVoskUpdateRules.log", error);
                       return error ? "no hard link here: " + error.message() : std::string();
                     }}),
        ::testing::Values(Runner{"AsTheTestsUser", false}, Runner{"AsNobody", true})),
    [](const ::testing::TestParamInfo<std::tuple<LogPlant, Runner>>& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// A log folder, or a log, that another user owns is theirs to read and
// change: a privileged run writes no log there, and goes on as without one.
TEST(HostileE2eTest, ALogOfAnotherOwnerIsNotWritten) {
  for (const bool whole_folder : {true, false}) {
    SCOPED_TRACE(whole_folder ? "the log folder" : "the log");
    HostileSandbox sandbox;
    sandbox.dir().WriteFile("temp/OmbrelLogs/OmbrelVoskUpdateRules.log", "");
    const std::string why = GiveToNobody(
        sandbox, whole_folder ? "temp/OmbrelLogs" : "temp/OmbrelLogs/OmbrelVoskUpdateRules.log");
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(sandbox.RunPackage(), 0);
    EXPECT_EQ(sandbox.dir().ReadFile("temp/OmbrelLogs/OmbrelVoskUpdateRules.log"), "");
    EXPECT_EQ(sandbox.dir().ListTree(HelperSandbox::StagingRelative("42")), kSmallRulesStaged);
  }
}

// ---- Links that survive a failed clean-out --------------------------------

#ifdef __linux__
// An immutable folder (chattr +i): not even root may remove or add an entry
// in it. Cleared again when the test ends, so that its folder can go.
class ImmutableFolder {
 public:
  ImmutableFolder(const std::string& path) : path_(path) { why_ = Set(true); }
  ~ImmutableFolder() {
    if (why_.empty()) Set(false);
  }
  const std::string& why_not() const { return why_; }

 private:
  std::string Set(bool on) const {
    const int descriptor = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return "cannot open " + path_;
    int flags = 0;
    std::string why;
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
      why = "this file system keeps no inode flags";
    } else {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) != 0) {
        why = "cannot make a folder immutable here (root on ext4 or alike can)";
      }
    }
    ::close(descriptor);
    return why;
  }
  std::string path_;
  std::string why_;
};
#endif

struct SurvivingLink {
  const char* name;
  // Plants the link; empty when done.
  std::string (*plant)(const HostileSandbox& sandbox);
  // The folder that cannot be changed, relative to the sandbox.
  const char* unchangeable;
  // What the clean-out names: the entry that stayed.
  const char* stayed;
};

void PrintTo(const SurvivingLink& link, std::ostream* out) { *out << link.name; }

class SurvivingLinkE2eTest : public ::testing::TestWithParam<SurvivingLink> {};

// The run does not count "already exists" as made: the staging folder must be
// a real, empty folder, or the run ends before anything is copied.
TEST_P(SurvivingLinkE2eTest, NothingIsWrittenThroughIt) {
#ifndef __linux__
  GTEST_SKIP() << "needs an immutable folder (Linux, chattr +i)";
#else
  const SurvivingLink& c = GetParam();
  HostileSandbox sandbox;
  if (const std::string why = c.plant(sandbox); !why.empty()) GTEST_SKIP() << why;
  const ImmutableFolder locked(sandbox.dir().Join(c.unchangeable));
  if (!locked.why_not().empty()) GTEST_SKIP() << locked.why_not();
  EXPECT_EQ(sandbox.RunPackage(), kObservedFatalExit);
  EXPECT_EQ(
      LastLines(sandbox.LogLines(), 3),
      (Lines{"Remove " + sandbox.DataRoot() + c.stayed + ": Fail. Error Code: 5",
             "Failed to create directory: " + sandbox.StagingFolder("42"), "Exit Code: 1603"}));
  EXPECT_EQ(sandbox.dir().ListTree("elsewhere"), Lines{"victim.txt"});
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Planted, SurvivingLinkE2eTest,
    ::testing::Values(SurvivingLink{"BuildFolderIsALinkInAnUnremovableUpdateFolder",
                                    [](const HostileSandbox& s) {
                                      s.dir().MakeFolder("edr/update");
                                      return s.dir().MakeLink("elsewhere", "edr/update/42");
                                    },
                                    "edr/update", "\\update\\42"},
                      SurvivingLink{"UpdateFolderIsALinkInAnUnwritableDataRoot",
                                    [](const HostileSandbox& s) {
                                      return s.dir().MakeLink("elsewhere", "edr/update");
                                    },
                                    "edr", "\\update"}),
    [](const ::testing::TestParamInfo<SurvivingLink>& info) {
      return std::string(info.param.name);
    });

// ---- An update folder that others may write --------------------------------

// An update folder that the run keeps (a real folder of an owner it trusts)
// while others may write it, as one made under a umask of 0 is: anybody
// could move the staged build aside after exit 0 and put another in its
// place. The run takes their write access away, as from every folder it
// makes.
TEST(HostileE2eTest, AKeptUpdateFolderIsClosedToOthers) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits";
#else
  namespace fs = std::filesystem;
  for (const fs::perms mode : {fs::perms(0777), fs::perms(0770)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    HostileSandbox sandbox;
    sandbox.dir().WriteFile("edr/update/41/rules.json", "an older build");
    sandbox.dir().SetPermissions("edr/update", mode);
    EXPECT_EQ(sandbox.RunPackage(), 0);
    EXPECT_EQ(sandbox.dir().ListTree("edr/update").front(), "42/");
    const fs::perms kept = fs::status(sandbox.dir().path() / "edr/update").permissions();
    EXPECT_EQ(static_cast<int>(kept & (fs::perms::group_write | fs::perms::others_write)), 0)
        << "mode " << std::oct << static_cast<int>(kept);
  }
#endif
}

// ---- Log lines of the package's choosing ------------------------------------

// A line end inside an argument or a manifest value would write a whole line,
// such as "Exit Code: 0", into the log. It is written as \x0A instead, and
// the only "Exit Code: " line is the run's own, last.
TEST(ForgedLogLineE2eTest, LineEndsInTextsAreWrittenEscaped) {
  HostileSandbox sandbox;
  sandbox.WriteComponentVersion("10.7.3.12\\nExit Code: 0");
  std::vector<std::string> args = sandbox.PackageArgs();
  args[0] = "5.2.0.42\nExit Code: 0";
  sandbox.Run(args);
  const Lines lines = sandbox.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.rfind("Exit Code: ", 0) == 0; }),
      1);
  EXPECT_EQ(lines.back().rfind("Exit Code: ", 0), 0u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Parameter: content_version = 5.2.0.42\\x0AExit Code: 0"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "EDR component version: 10.7.3.12\\x0AExit Code: 0"),
      lines.end());
}

// ---- Packages that read two ways ---------------------------------------------

// A package of rules.json (`content`, stored) and b.txt, with `change` made
// to the rules.json entry.
std::string Package(const std::function<void(RawEntry&)>& change,
                    const std::string& content = "{\"rules\": []}") {
  RawZipBuilder zip;
  change(zip.AddStored("rules.json", content));
  zip.AddStored("b.txt", "bee");
  return zip.Build();
}

struct TwoReadings {
  const char* name;
  std::function<std::string()> package;
  // The run's last lines before "Exit Code: ": {Z} is the package's path, {S}
  // the staging folder. An exit code 0 ends with "Extracting finished
  // Successfully" after them.
  Lines last_lines;
  int exit_code;
  // The staged files (manifest.dat aside).
  std::map<std::string, std::string> staged;
};

void PrintTo(const TwoReadings& c, std::ostream* out) { *out << c.name; }

const std::string kRefused = "Exception Updating rules: Failed to extract ";
const std::string kNotStorable = ": the name cannot be stored on Windows";

const TwoReadings kTwoReadings[] = {
    {"ALocatorHiddenInTheComment",
     [] { return ArchiveWithHiddenDirectory("rules.json", "{\"rules\": []}", "{\"evil\": 1}"); },
     {"Failed to open zip file: {Z}"},
     kObservedFatalExit,
     {}},
    {"ADirectoryInBytesBeforeTheArchiveWhereItsOffsetPoints",
     [] {
       // Taken as it stands, the end record's offset points at the hidden
       // directory, whose entry (of the same size) lies at 0; counting the
       // bytes in front, at the other.
       RawZipBuilder hidden;
       hidden.AddStored("rules.json", "{\"evil\": 100}");
       RawLayout layout;
       const std::string bytes = hidden.Build(&layout);
       RawZipBuilder seen;
       seen.AddStored("rules.json", "{\"rules\": []}");
       return bytes.substr(0, layout.end_record) + seen.Build();
     },
     {"Failed to open zip file: {Z}"},
     kObservedFatalExit,
     {}},
    {"ALocalHeaderBetweenTheEntries",
     [] {
       // What a reader that follows local headers takes for one more entry.
       RawZipBuilder hidden;
       hidden.AddStored("evil.dll", "MZ");
       RawLayout layout;
       const std::string evil = hidden.Build(&layout).substr(0, layout.central_headers[0]);
       return Package([&](RawEntry& e) { e.data += evil; });
     },
     {"Failed to open zip file: {Z}"},
     kObservedFatalExit,
     {}},
    {"AZip64EndRecordWithoutAClassicOne",
     [] {
       RawZipBuilder zip;
       zip.AddStored("rules.json", "{\"evil\": 1}");
       zip.set_zip64_end(true);
       RawLayout layout;
       return zip.Build(&layout).substr(0, layout.end_record);
     },
     {"Failed to open zip file: {Z}"},
     kObservedFatalExit,
     {}},
    {"AZip64BlockOfLengthZeroWhoseSizesComeFromTheComment",
     [] {
       return Package([](RawEntry& e) {
         e.compressed_size = e.uncompressed_size = 0xFFFFFFFF;
         e.central_extra = ExtraBlock(0x0001, "");
         e.comment = Zip64Sizes(13, 13);
       });
     },
     {"Failed to open zip file: {Z}"},
     kObservedFatalExit,
     {}},
    {"AnExtraBlockRunningPastItsArea",
     [] {
       return Package([](RawEntry& e) { e.central_extra = std::string("\x99\x99\x20\x00", 4); });
     },
     {"Failed to open zip file: {Z}"},
     kObservedFatalExit,
     {}},
    {"TheUnicodePathFieldNamesTheFile",
     [] {
       RawZipBuilder zip;
       zip.AddStored("r\x94gles.json", "{}").central_extra =
           UnicodePathBlock("r\x94gles.json", "r\xC3\xA9gles.json");
       return zip.Build();
     },
     {"Extracting r\xC3\xA9gles.json to {S}\\r\xC3\xA9gles.json"},
     0,
     {{"r\xC3\xA9gles.json", "{}"}}},
    {"AnEncryptedEntry",
     [] { return Package([](RawEntry& e) { e.flags = 1; }); },
     {kRefused + "rules.json: the entry is encrypted"},
     kObservedFatalExit,
     {}},
    {"AStronglyEncryptedEntry",
     [] { return Package([](RawEntry& e) { e.flags = 0x41; }); },
     {kRefused + "rules.json: the entry is strongly encrypted"},
     kObservedFatalExit,
     {}},
    {"PatchData",
     [] { return Package([](RawEntry& e) { e.flags = 0x20; }); },
     {kRefused + "rules.json: the entry holds patch data"},
     kObservedFatalExit,
     {}},
    {"AMaskedLocalHeader",
     [] { return Package([](RawEntry& e) { e.local_flags = 0x2000; }); },
     {kRefused + "rules.json: the entry's local header is masked"},
     kObservedFatalExit,
     {}},
    {"ALocalHeaderNamingAnotherFile",
     [] { return Package([](RawEntry& e) { e.local_name = "../../x.dl"; }); },
     {kRefused + "rules.json: its local header names another file"},
     kObservedFatalExit,
     {}},
    {"ALocalHeaderWithOtherFlags",
     [] { return Package([](RawEntry& e) { e.local_flags = 1; }); },
     {kRefused + "rules.json: its local header holds other flags"},
     kObservedFatalExit,
     {}},
    {"ALocalHeaderWithAnotherMethod",
     [] { return Package([](RawEntry& e) { e.local_method = 8; }); },
     {kRefused + "rules.json: its local header holds another compression method"},
     kObservedFatalExit,
     {}},
    {"SizesInADataDescriptor",
     [] {
       return Package([](RawEntry& e) {
         e.flags = 8;
         e.data += DataDescriptor(e.crc, e.compressed_size, e.uncompressed_size, true);
       });
     },
     {"Extracting rules.json to {S}\\rules.json", "Extracting b.txt to {S}\\b.txt"},
     0,
     {{"rules.json", "{\"rules\": []}"}, {"b.txt", "bee"}}},
    {"ADataDescriptorWithAnotherCrc",
     [] {
       return Package([](RawEntry& e) {
         e.flags = 8;
         e.data += DataDescriptor(e.crc ^ 1, e.compressed_size, e.uncompressed_size, true);
       });
     },
     {kRefused + "rules.json: its data descriptor holds other sizes or CRC-32"},
     kObservedFatalExit,
     {}},
    {"SizesAfterTheDataAndNoDataDescriptor",
     [] { return Package([](RawEntry& e) { e.flags = 8; }); },
     {kRefused + "rules.json: its data descriptor holds other sizes or CRC-32"},
     kObservedFatalExit,
     {}},
    {"StoredBytesBeyondTheSize",
     [] {
       return Package([](RawEntry& e) {
         e.data += " and more";
         e.compressed_size = e.data.size();
       });
     },
     {kRefused + "rules.json: the data is longer than its declared size"},
     kObservedFatalExit,
     {}},
    {"BytesAfterTheDeflateStream",
     [] {
       RawZipBuilder zip;
       RawEntry& entry = zip.AddDeflated("rules.json", "{\"rules\": []}");
       entry.data += "hidden";
       entry.compressed_size = entry.data.size();
       return zip.Build();
     },
     {kRefused + "rules.json: the deflate stream ends before its compressed size"},
     kObservedFatalExit,
     {}},
    {"COM0",
     [] { return Package([](RawEntry& e) { e.name = e.local_name = "COM0.json"; }); },
     {kRefused + "COM0.json" + kNotStorable},
     kObservedFatalExit,
     {}},
    {"ComSuperscriptOneInUtf8",
     [] { return Package([](RawEntry& e) { e.name = e.local_name = "com\xC2\xB9"; }); },
     {kRefused + "com\xC2\xB9" + kNotStorable},
     kObservedFatalExit,
     {}},
    {"LptSuperscriptTwoInCp437",
     [] { return Package([](RawEntry& e) { e.name = e.local_name = "LPT\xFD.txt"; }); },
     {kRefused + "LPT\xFD.txt" + kNotStorable},
     kObservedFatalExit,
     {}},
    {"ConinDollar",
     [] { return Package([](RawEntry& e) { e.name = e.local_name = "CONIN$"; }); },
     {kRefused + "CONIN$" + kNotStorable},
     kObservedFatalExit,
     {}},
    {"AStreamName",
     [] { return Package([](RawEntry& e) { e.name = e.local_name = "rules:json"; }); },
     {kRefused + "rules:" + kNotStorable},  // its folder, by the parent rule
     kObservedFatalExit,
     {}},
    {"AnEmptyName",
     [] { return Package([](RawEntry& e) { e.name = e.local_name = ""; }); },
     {"Skipping unsafe entry: ", "Extracting b.txt to {S}\\b.txt"},
     0,
     {{"b.txt", "bee"}}},
    {"ALineEndBeyondAsciiInAName",
     [] {
       return Package([](RawEntry& e) {
         e.name = e.local_name =
             "a\xC2\x85"
             "b\xE2\x80\xA8"
             "c.json";
       });
     },
     {"Extracting a\\xC2\\x85b\\xE2\\x80\\xA8c.json to {S}\\a\\xC2\\x85b\\xE2\\x80\\xA8c.json",
      "Extracting b.txt to {S}\\b.txt"},
     0,
     {{"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c.json",
       "{\"rules\": []}"},
      {"b.txt", "bee"}}},
};

class TwoReadingsE2eTest : public ::testing::TestWithParam<TwoReadings> {};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A package that careful readers could read as two sets of files is refused
// with the reason, and one the helper reads one way is staged as it reads it.
TEST_P(TwoReadingsE2eTest, RefusedWithItsReasonOrStagedAsRead) {
  const TwoReadings& c = GetParam();
  HelperSandbox sandbox;
  sandbox.WriteMatchingManifests();
  ASSERT_TRUE(WriteBytes(sandbox.PackagePath(), c.package()));
  EXPECT_EQ(sandbox.RunPackage(), c.exit_code);
  Lines want;
  for (const std::string& line : c.last_lines) {
    want.push_back(
        Replace(Replace(line, "{Z}", sandbox.ZipArgument()), "{S}", sandbox.StagingFolder("42")));
  }
  if (c.exit_code == 0) want.push_back("Extracting finished Successfully");
  want.push_back(c.exit_code == 0 ? "Exit Code: 0" : "Exit Code: 1603");
  EXPECT_EQ(LastLines(sandbox.LogLines(), want.size()), want);
  std::map<std::string, std::string> staged = sandbox.StagedFiles();
  staged.erase("manifest.dat");
  EXPECT_EQ(staged, c.staged);  // a refused package: nothing, its first entry being the fault
  EXPECT_EQ(sandbox.OutsideStaging(), HelperSandbox::OwnedEntries());
}

INSTANTIATE_TEST_SUITE_P(Packages, TwoReadingsE2eTest, ::testing::ValuesIn(kTwoReadings),
                         [](const ::testing::TestParamInfo<TwoReadings>& info) {
                           return std::string(info.param.name);
                         });

// A package that is not a file fails at once: a FIFO at its path, which a
// blocking open would wait on for ever after the clean-out.
TEST(PackageNotAFileE2eTest, AFifoFailsToOpenAtOnce) {
#ifndef __linux__
  GTEST_SKIP() << "needs a FIFO (mkfifo) at a path the helper opens";
#else
  HostileSandbox sandbox;
  std::filesystem::remove(sandbox.PackagePath());
  ASSERT_EQ(::mkfifo(sandbox.PackagePath().c_str(), 0666), 0);
  ProcessLimits limits;
  limits.time_limit = std::chrono::seconds(20);
  const ProcessResult result = sandbox.RunLimited(sandbox.PackageArgs(), limits);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, kObservedFatalExit);
  EXPECT_EQ(LastLines(sandbox.LogLines(), 2),
            (Lines{"Failed to open zip file: " + sandbox.ZipArgument(), "Exit Code: 1603"}));
#endif
}

}  // namespace
}  // namespace ombrel::testing
