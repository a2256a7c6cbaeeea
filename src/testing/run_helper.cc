/*
 * Lays out a folder tree for a run of the helper, writes the manifests it reads, starts it there
 * and collects what it leaves. Paths come in two spellings: relative ones with '/' reach files
 * through the sandbox's folder object, while those built on DataRoot match the helper's arguments
 * and log. Input files must be in place before a run; the log and the staged files are read after
 * it.
 */
#include "testing/run_helper.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace ombrel::testing {

std::string ArgumentPath(const std::string& path) {
#ifdef _WIN32
  std::string windows = path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  // A folder of the build tree (/a/b, Z:\a\b under Wine) gets the drive of the
  // working folder, so that it reads as the system reports folders: the
  // helper's working folder comes back from GetCurrentDirectoryW with it.
  if (!windows.empty() && windows[0] == '\\' && windows.compare(0, 2, "\\\\") != 0) {
    // The root of the current drive supplies the prefix: with Z: current, \a\b becomes Z:\a\b.
    // Paths starting with two backslashes already name their root and are left alone.
    windows.insert(0, std::filesystem::absolute("\\").root_name().string());
  }
  return windows;
#else
  return path;
#endif
}

Lines AfterRunHeader(const Lines& lines) {
  if (lines.empty()) {
    ADD_FAILURE() << "the log holds no run header";
    return lines;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
  // mismatch fails the test but does not stop it, and the first line is dropped all the same.
  EXPECT_EQ(lines[0].rfind(kRunHeaderStart, 0), 0u) << lines[0];
  return Lines(lines.begin() + 1, lines.end());
}

HelperSandbox::HelperSandbox() {
  dir_.MakeFolder("temp/OmbrelLogs");
  dir_.MakeFolder("work");
  dir_.MakeFolder("edr/data");
}

std::string HelperSandbox::DataPath() const { return DataRoot() + "\\data"; }

// The backslash is joined in on POSIX too, where it is an ordinary character in a file name. Use
// this string for arguments and log comparisons there, and StagingRelative to reach the files.
std::string HelperSandbox::DataRoot() const { return ArgumentPath(dir_.Join("")) + "\\edr"; }

std::string HelperSandbox::StagingFolder(const std::string& build) const {
  return DataRoot() + "\\update\\" + build;
}

std::vector<std::string> HelperSandbox::PackageArgs() const {
  return {std::string("5.2.0.") + kPackageBuild, ZipArgument(), DataPath()};
}

void HelperSandbox::WriteComponentVersion(const std::string& version) const {
  dir_.WriteFile("edr/data/manifest.json", "{\"product_version\": \"" + version + "\"}\n");
}

void HelperSandbox::WriteSupportedVersions(const std::vector<std::string>& versions) const {
  std::string list;
  for (const std::string& version : versions) {
    // Versions 1.0 and 2.0 give "1.0", "2.0" with their quotes; no versions give an empty JSON
    // array. The text is not escaped, so it must hold no quotes or backslashes.
    list += (list.empty() ? "\"" : ", \"") + version + "\"";
  }
  dir_.WriteFile("work/manifest.dat", "{\"SupportedClientVersions\": [" + list + "]}\n");
}

void HelperSandbox::WriteMatchingManifests() const {
  WriteComponentVersion("10.7.3.12");
  WriteSupportedVersions({"10.7.3.0"});
}

int HelperSandbox::Run(const std::vector<std::string>& args, const Environment& extra) const {
  return RunProcess(OMBREL_HELPER_PATH, args, WorkFolder(), TempFolder(), extra);
}

ProcessResult HelperSandbox::RunLimited(const std::vector<std::string>& args,
                                        const ProcessLimits& limits,
                                        const Environment& extra) const {
  return RunLimitedProcess(OMBREL_HELPER_PATH, args, WorkFolder(), TempFolder(), extra, limits);
}

Lines HelperSandbox::LogLines() const { return ReadLogLines(LogPath()); }

const Lines& HelperSandbox::OwnedEntries() {
  // Kept in the byte order that ListTree sorts by, so that the two lists compare equal element by
  // element; a new entry has to go in its sorted place.
  static const Lines owned = {"edr/",
                              "edr/data/",
                              "edr/data/manifest.json",
                              "edr/update/",
                              "temp/",
                              "temp/OmbrelLogs/",
                              "temp/OmbrelLogs/OmbrelVoskUpdateRules.log",
                              "work/",
                              "work/manifest.dat",
                              "work/package.zip"};
  return owned;
}

Lines HelperSandbox::OutsideStaging() const {
  // The closing slash makes the prefix edr/update/42/, which drops the staging folder itself and
  // all below it but keeps a sibling such as edr/update/420/.
  const std::string staging = StagingRelative(kPackageBuild) + "/";
  Lines outside;
  for (const std::string& entry : dir_.ListTree()) {
    if (entry.compare(0, staging.size(), staging) != 0) outside.push_back(entry);
  }
  return outside;
}

std::map<std::string, std::string> HelperSandbox::StagedFiles() const {
  const std::string staging = StagingRelative(kPackageBuild);
  std::map<std::string, std::string> files;
  for (const std::string& name : dir_.ListTree(staging)) {
    files[name] = name.back() == '/' ? "/" : dir_.ReadFile(staging + "/" + name);
  }
  return files;
}

}  // namespace ombrel::testing
