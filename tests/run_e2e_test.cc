// End-to-end runs of the built helper: its log, its exit status and the tree it
// leaves behind, up to the opening of the package.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_helper.h"

namespace ombrel::testing {
namespace {

Lines GateLines(const std::string& version, const std::vector<std::string>& checked) {
  Lines lines = {"Getting EDR component version from JSON", "EDR component version: " + version,
                 "Getting supported versions from manifest.dat"};
  for (const std::string& supported : checked) {
    lines.push_back("Checking EDR component version against supported version: " + supported);
  }
  return lines;
}

// Takes the values as the helper logs them, after normalising, so a caller that passed quoted
// arguments gives the unquoted text here.
Lines ParameterLines(const std::string& content_version, const std::string& zip_file,
                     const std::string& data_path) {
  return {"Parameter: content_version = " + content_version, "Parameter: zip_file = " + zip_file,
          "Parameter: data_path = " + data_path};
}

// Joins the parts in the order given, so an expected log can mix the builders above with literal
// lines in one braced list.
Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(RunE2eTest, WrongArgumentCountsEndWithOneAndListTheArgumentsAsReceived) {
  struct {
    std::vector<std::string> args;
  } cases[] = {
      {{}},
      {{"\"1.2.3.4\"", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own sandbox, because runs append to the log and the comparison below
    // covers all of it.
    HelperSandbox sandbox;
    SCOPED_TRACE(c.args.size());
    EXPECT_EQ(sandbox.Run(c.args), 1);
    // The logged number counts the program itself as Param 0: no arguments give 1, four give 5.
    Lines expected = {"Wrong Param number " + std::to_string(c.args.size() + 1),
                      std::string("Param 0  ") + OMBREL_HELPER_PATH};
    for (size_t i = 0; i < c.args.size(); ++i) {
      expected.push_back("Param " + std::to_string(i + 1) + "  " + c.args[i]);
    }
    EXPECT_EQ(AfterRunHeader(sandbox.LogLines()), expected);
  }
}

// The quotes need not be paired: the version has both, the package path only a leading one and the
// data path only a trailing one, and all three are logged without them.
TEST(RunE2eTest, QuotedArgumentsAreLoggedNormalised) {
  HelperSandbox sandbox;
  const std::string zip = ArgumentPath(sandbox.dir().Join("missing.zip"));
  // The component manifest is missing, so the run stops right after the parameters.
  EXPECT_EQ(sandbox.Run({"\"5.2.0.42\"", "\"" + zip, sandbox.DataPath() + "\""}),
            kObservedFatalExit);
  const Lines lines = AfterRunHeader(sandbox.LogLines());
  // Stops the test on a short log, where begin() + 3 below would pass the end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
            ParameterLines("5.2.0.42", zip, sandbox.DataPath()));
}

TEST(RunE2eTest, TwoRunsAppendToOneLog) {
  HelperSandbox sandbox;
  EXPECT_EQ(sandbox.Run({"a"}), 1);
  EXPECT_EQ(sandbox.Run({"a", "b"}), 1);
  const Lines lines = sandbox.LogLines();
  // The first run writes four lines (header, count, Param 0, Param 1) and the second five, so its
  // header is at index 4. The assertion also guards the fixed indexes below.
  ASSERT_EQ(lines.size(), 9u);
  // rfind with position 0 tests for a prefix; the rest of the header line is not compared.
  EXPECT_EQ(lines[0].rfind(kRunHeaderStart, 0), 0u);
  EXPECT_EQ(lines[1], "Wrong Param number 2");
  EXPECT_EQ(lines[3], "Param 1  a");
  EXPECT_EQ(lines[4].rfind(kRunHeaderStart, 0), 0u);
  EXPECT_EQ(lines[5], "Wrong Param number 3");
  EXPECT_EQ(lines[8], "Param 2  b");
}

// Without its folder the log is dropped silently: both exit codes stay what they are with a log,
// and the helper does not create the folder.
TEST(RunE2eTest, MissingLogFolderChangesNothingButTheLog) {
  HelperSandbox sandbox;
  sandbox.WriteMatchingManifests();
  std::filesystem::remove_all(sandbox.dir().path() / "temp/OmbrelLogs");
  EXPECT_EQ(sandbox.Run({"1"}), 1);
  EXPECT_EQ(sandbox.Run({"5.2.0.42", "missing.zip", sandbox.DataPath()}), kObservedFatalExit);
  EXPECT_FALSE(sandbox.dir().Exists("temp/OmbrelLogs"));
  // An empty listing also shows that the log was not written elsewhere in the temp folder.
  EXPECT_EQ(sandbox.dir().ListTree("temp"), Lines{});
  // The run went on as with a log: the staging folder was prepared.
  EXPECT_TRUE(sandbox.dir().Exists(HelperSandbox::StagingRelative("42") + "/manifest.dat"));
}

// Every way the version gate stops a run: the lines the log holds after the
// parameters, and exit 1603.
TEST(RunE2eTest, VersionGateFailuresEndWith1603AndSayWhy) {
  struct Case {
    const char* name;
    std::string component_manifest;  // empty: no file
    std::string supported_manifest;  // empty: no file
    std::string content_version;
    // An entry starting with "@" stands for a message that ends in a path, which is known only
    // once the sandbox exists; the loop below fills it in.
    std::vector<std::string> tail;  // lines after "Getting EDR component version from JSON"
  };
  const Case cases[] = {
      {"component manifest missing", "", "", "1.2.3.4", {"@open json"}},
      {"component manifest not JSON", "{", "", "1.2.3.4", {"@parse json"}},
      {"no product_version", "{\"version\":\"1\"}", "", "1.2.3.4", {"@get json"}},
      {"supported manifest missing",
       "{\"product_version\":\"10.7.3.12\"}",
       "",
       "1.2.3.4",
       {"EDR component version: 10.7.3.12", "Getting supported versions from manifest.dat",
        "@open dat"}},
      {"empty supported list",
       "{\"product_version\":\"10.7.3.12\"}",
       "{\"SupportedClientVersions\":[]}",
       "1.2.3.4",
       {"EDR component version: 10.7.3.12", "Getting supported versions from manifest.dat",
        "@get dat"}},
      {"no match",
       "{\"product_version\":\"10.7.3.12\"}",
       "{\"SupportedClientVersions\":[\"10.6.3.12\",\"10.7.4.0\"]}",
       "1.2.3.4",
       {"EDR component version: 10.7.3.12", "Getting supported versions from manifest.dat",
        "Checking EDR component version against supported version: 10.6.3.12",
        "Checking EDR component version against supported version: 10.7.4.0",
        "EDR component version does not match any supported client version."}},
      {"content version with three fields",
       "{\"product_version\":\"10.7.3.12\"}",
       "{\"SupportedClientVersions\":[\"10.7.3.0\",\"10.7.3.1\"]}",
       "1.2.3",
       {"EDR component version: 10.7.3.12", "Getting supported versions from manifest.dat",
        "Checking EDR component version against supported version: 10.7.3.0",
        "Failed to parse content version."}},
      {"empty content version",
       "{\"product_version\":\"10.7.3.12\"}",
       "{\"SupportedClientVersions\":[\"10.7.3.0\"]}",
       "",
       {"EDR component version: 10.7.3.12", "Getting supported versions from manifest.dat",
        "Checking EDR component version against supported version: 10.7.3.0",
        "Failed to parse content version."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperSandbox sandbox;
    if (!c.component_manifest.empty()) {
      sandbox.dir().WriteFile("edr/data/manifest.json", c.component_manifest);
    }
    if (!c.supported_manifest.empty()) {
      sandbox.dir().WriteFile("work/manifest.dat", c.supported_manifest);
    }
    const std::string zip = ArgumentPath(sandbox.dir().Join("package.zip"));
    EXPECT_EQ(sandbox.Run({c.content_version, zip, sandbox.DataPath()}), kObservedFatalExit);

    // The two manifests come from different places: manifest.json from the data path argument,
    // manifest.dat from the working folder.
    const std::string json = sandbox.DataPath() + "\\manifest.json";
    const std::string dat = ArgumentPath(sandbox.WorkFolder()) + "\\manifest.dat";
    Lines expected = ParameterLines(c.content_version, zip, sandbox.DataPath());
    expected.push_back("Getting EDR component version from JSON");
    for (const std::string& line : c.tail) {
      if (line == "@open json") {
        expected.push_back("Failed to open JSON file: " + json);
      } else if (line == "@parse json") {
        expected.push_back("Failed to parse JSON file: " + json);
      } else if (line == "@get json") {
        expected.push_back("Failed to get product_version from JSON file: " + json);
      } else if (line == "@open dat") {
        expected.push_back("Failed to open JSON file: " + dat);
      } else if (line == "@get dat") {
        expected.push_back("Failed to get SupportedClientVersions from JSON file: " + dat);
      } else {
        // Other text is expected literally, so a misspelt "@" entry fails the comparison instead
        // of being skipped.
        expected.push_back(line);
      }
    }
    expected.push_back("Exit Code: 1603");
    EXPECT_EQ(AfterRunHeader(sandbox.LogLines()), expected);
    // Nothing below the data root was touched.
    EXPECT_FALSE(sandbox.dir().Exists("edr/update"));
  }
}

// The passing gate of the example: the first three fields decide, the fourth
// is ignored, the loop stops at the first match. The package is missing, so
// the run stops at the open with the staging folder holding manifest.dat alone.
TEST(RunE2eTest, PassingGatePreparesTheStagingFolder) {
  HelperSandbox sandbox;
  sandbox.WriteComponentVersion("10.7.3.1234");
  // The third version would match as well; its absence from the expected log proves that the loop
  // ends at 10.7.3.0.
  sandbox.WriteSupportedVersions({"10.6.0.0", "10.7.3.0", "10.7.3.1"});
  // Read before the run, so the staged copy is compared with what the helper was given.
  const std::string manifest = sandbox.dir().ReadFile("work/manifest.dat");
  const std::string zip = ArgumentPath(sandbox.dir().Join("package.zip"));
  EXPECT_EQ(sandbox.Run({"5.2.0.0042", zip, sandbox.DataPath()}), kObservedFatalExit);

  const std::string staging = sandbox.StagingFolder("42");
  // The parameter line keeps 5.2.0.0042 as typed, while the staging folder uses the parsed number,
  // 42.
  const Lines expected = Concat({
      ParameterLines("5.2.0.0042", zip, sandbox.DataPath()),
      GateLines("10.7.3.1234", {"10.6.0.0", "10.7.3.0"}),
      {"Get Data Access to " + sandbox.DataRoot(), "Creating temp folder: " + staging,
       "Created temp folder: " + staging, "Failed to open zip file: " + zip, "Exit Code: 1603"},
  });
  EXPECT_EQ(AfterRunHeader(sandbox.LogLines()), expected);
  EXPECT_EQ(sandbox.dir().ListTree("edr/update"), (Lines{"42/", "42/manifest.dat"}));
  EXPECT_EQ(sandbox.dir().ReadFile("edr/update/42/manifest.dat"), manifest);
}

// The folder is named after the fourth field as a parsed number, not after its text.
TEST(RunE2eTest, ContentBuildNamesTheStagingFolder) {
  const struct {
    std::string content_version;
    std::string folder;
  } cases[] = {
      {"5.0.1.0042", "42"},   // leading zeros go
      {"1.2.3.65536", "0"},   // 16 bits, as %hu stores it
      {"1.2.3.-1", "65535"},  // a negative field wraps
      {"1.2.3.4.5", "4"},     // what follows the fourth field is ignored
      {"1.2.3.4abc", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_version);
    HelperSandbox sandbox;
    sandbox.WriteMatchingManifests();
    EXPECT_EQ(sandbox.Run({c.content_version, "missing.zip", sandbox.DataPath()}),
              kObservedFatalExit);
    // Comparing the whole listing also rules out a second folder named after the raw text, such as
    // 0042.
    EXPECT_EQ(sandbox.dir().ListTree("edr/update"),
              (Lines{c.folder + "/", c.folder + "/manifest.dat"}));
  }
}

// The update folder is emptied before the package is opened, so even this failing run removes
// build 41, the stale file of build 42 itself and the loose notes.txt.
TEST(RunE2eTest, OlderBuildsInTheUpdateFolderAreRemoved) {
  HelperSandbox sandbox;
  sandbox.WriteMatchingManifests();
  sandbox.dir().WriteFile("edr/update/41/rules/a.json", "old");
  sandbox.dir().WriteFile("edr/update/42/stale.json", "old");
  sandbox.dir().WriteFile("edr/update/notes.txt", "old");
  EXPECT_EQ(sandbox.Run({"5.2.0.42", "missing.zip", sandbox.DataPath()}), kObservedFatalExit);
  EXPECT_EQ(sandbox.dir().ListTree("edr/update"), (Lines{"42/", "42/manifest.dat"}));
}

// The search for "data" is case-sensitive: a path ending in Data is not cut and serves as the data
// root itself, so its update folder lies inside it.
TEST(RunE2eTest, DataRootIsCutOnlyWhenThePathSaysData) {
  HelperSandbox sandbox;
  // With "data" in the sandbox's own path, the path ending in Data would hold the word too, and
  // the first run could not show the uncut case.
  if (sandbox.dir().Join("").find("data") != std::string::npos) {
    GTEST_SKIP() << "the sandbox's own path holds \"data\"";
  }
  sandbox.WriteMatchingManifests();
  // On a case-sensitive file system edr/Data is separate from edr/data, so without its own
  // manifest.json the gate would end the first run before staging.
  sandbox.dir().WriteFile("edr/Data/manifest.json", "{\"product_version\": \"10.7.3.12\"}");
  const std::string upper = sandbox.DataRoot() + "\\Data";
  EXPECT_EQ(sandbox.Run({"5.2.0.7", "missing.zip", upper}), kObservedFatalExit);
  EXPECT_TRUE(sandbox.dir().Exists("edr/Data/update/7/manifest.dat"));
  // Must come before the second run, which creates edr/update.
  EXPECT_FALSE(sandbox.dir().Exists("edr/update"));

  EXPECT_EQ(sandbox.Run({"5.2.0.8", "missing.zip", sandbox.DataPath()}), kObservedFatalExit);
  EXPECT_TRUE(sandbox.dir().Exists("edr/update/8/manifest.dat"));
  // Both runs share one log, so a single read finds the root that each of them named.
  const Lines lines = sandbox.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Get Data Access to " + upper), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Get Data Access to " + sandbox.DataRoot()),
            lines.end());
}

}  // namespace
}  // namespace ombrel::testing
