// End-to-end runs of the built helper on the paths it is given and the
// folders it finds: a package path written with '\' where the system's own
// separator is '/', a temp folder named beyond U+FFFF, and working folders
// whose names are no text or that are gone.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_helper.h"
#include "testing/zip_builder.h"

namespace ombrel::testing {
namespace {

// '\' separates a path's elements on every platform, as every other path the
// helper is given: '{sandbox}/pkg\rules.zip' is pkg/rules.zip in the sandbox,
// as '{sandbox}\edr\data' is its data folder. On Windows the path is the
// usual one.
TEST(PathsE2eTest, PackagePathWrittenWithBackslashesOpensAndStages) {
  const struct {
    const char* what;
    ZipBuilder package;
    std::map<std::string, std::string> staged;  // besides manifest.dat
  } cases[] = {
      {"a package with entries",
       SmallRulesPackage(),
       {{"b.txt", "bee"}, {"rules/", "/"}, {"rules/a.json", "{\"a\": 1}"}}},
      // Opened once more by the check for an archive without entries.
      {"a package without entries", ZipBuilder(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelperSandbox sandbox;
    sandbox.WriteMatchingManifests();
    sandbox.dir().MakeFolder("pkg");
    ASSERT_TRUE(c.package.Write(sandbox.dir().Join("pkg/rules.zip")));
    const std::string zip = ArgumentPath(sandbox.dir().Join("pkg")) + "\\rules.zip";
    EXPECT_EQ(sandbox.Run({"5.2.0.42", zip, sandbox.DataPath()}), 0);

    const Lines lines = sandbox.LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Expanding " + zip + " to " + sandbox.StagingFolder("42")),
              lines.end());
    EXPECT_EQ(LastLines(lines, 2), (Lines{"Extracting finished Successfully", "Exit Code: 0"}));
    std::map<std::string, std::string> staged = c.staged;
    staged["manifest.dat"] = sandbox.dir().ReadFile("work/manifest.dat");
    EXPECT_EQ(sandbox.StagedFiles(), staged);
  }
}

// The log is {temp folder}\OmbrelLogs\OmbrelVoskUpdateRules.log whatever the
// temp folder's name holds; beyond U+FFFF a character takes two UTF-16 units.
TEST(PathsE2eTest, TempFolderNamedBeyondAsciiGetsTheLog) {
  const struct {
    const char* what;
    std::string folder;  // UTF-8
  } cases[] = {
      {"U+00E9", "temp-\xC3\xA9"},
      {"U+1F600, an emoji", "temp-\xF0\x9F\x98\x80"},
      {"U+10348 between letters", "t\xF0\x90\x8D\x88mp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelperSandbox sandbox;
    sandbox.dir().MakeFolder(c.folder + "/OmbrelLogs");
    EXPECT_EQ(
        RunProcess(OMBREL_HELPER_PATH, {"a"}, sandbox.WorkFolder(), sandbox.dir().Join(c.folder)),
        1);
    EXPECT_EQ(AfterRunHeader(ReadLogLines(
                  sandbox.dir().Join(c.folder + "/OmbrelLogs/OmbrelVoskUpdateRules.log"))),
              (Lines{"Wrong Param number 2", std::string("Param 0  ") + OMBREL_HELPER_PATH,
                     "Param 1  a"}));
    EXPECT_EQ(sandbox.dir().ListTree("temp"), Lines{"OmbrelLogs/"});
  }
}

// The lines of a run in the sandbox that stops in the version gate when it
// reads the working folder, after the component's version.
Lines StopsAtTheWorkingFolder(const HelperSandbox& sandbox, const std::string& reason) {
  const std::string zip = sandbox.ZipArgument();
  return {"Parameter: content_version = 5.2.0.42",
          "Parameter: zip_file = " + zip,
          "Parameter: data_path = " + sandbox.DataPath(),
          "Getting EDR component version from JSON",
          "EDR component version: 10.7.3.12",
          "Getting supported versions from manifest.dat",
          "Exception Updating rules: current_path(): " + reason,
          "Exit Code: 1603"};
}

// A POSIX folder name is bytes; one that is not UTF-8 has no UTF-16 name, and
// the run must not go on with another name in its place.
TEST(PathsE2eTest, WorkingFolderNamedWithBytesThatAreNoTextFailsAsAConversion) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names folders in UTF-16: every working folder's name is text";
#endif
  const struct {
    const char* what;
    std::string folder;
  } cases[] = {
      {"a byte that starts no character", "work-\xFF"},
      {"a continuation byte alone", "work-\x80-"},
      {"an overlong '/'", "work-\xC0\xAF"},
      {"an encoded surrogate", "work-\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelperSandbox sandbox;
    sandbox.WriteComponentVersion("10.7.3.12");
    sandbox.dir().WriteFile(c.folder + "/manifest.dat",
                            "{\"SupportedClientVersions\": [\"10.7.3.0\"]}\n");
    EXPECT_EQ(RunProcess(OMBREL_HELPER_PATH, sandbox.PackageArgs(), sandbox.dir().Join(c.folder),
                         sandbox.TempFolder()),
              kObservedFatalExit);
    EXPECT_EQ(AfterRunHeader(sandbox.LogLines()),
              StopsAtTheWorkingFolder(sandbox,
                                      "No mapping for the Unicode character exists in the target "
                                      "multi-byte code page."));
    EXPECT_FALSE(sandbox.dir().Exists("edr/update"));
  }
}

// The working folder is read in the version gate, before the protected
// section: when it cannot be read, the run ends with the reason there and
// asks for no access to the data root.
TEST(PathsE2eTest, WorkingFolderThatIsGoneEndsTheRunBeforeTheProtectedSection) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not remove a folder that a process works in";
#endif
  HelperSandbox sandbox;
  sandbox.WriteMatchingManifests();
  // The shell removes its working folder, manifest.dat and all, and becomes
  // the helper, which starts in the folder that is gone.
  std::vector<std::string> args = {"-c", "rm -r \"$(pwd -P)\" && exec \"$@\"", "sh",
                                   OMBREL_HELPER_PATH};
  for (const std::string& arg : sandbox.PackageArgs()) args.push_back(arg);
  EXPECT_EQ(RunProcess("/bin/sh", args, sandbox.WorkFolder(), sandbox.TempFolder()),
            kObservedFatalExit);
  ASSERT_FALSE(sandbox.dir().Exists("work"));
  EXPECT_EQ(AfterRunHeader(sandbox.LogLines()),
            StopsAtTheWorkingFolder(sandbox, "The system cannot find the file specified."));
  EXPECT_FALSE(sandbox.dir().Exists("edr/update"));
}

}  // namespace
}  // namespace ombrel::testing
