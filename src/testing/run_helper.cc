#include "testing/run_helper.h"

#include <filesystem>
#include <sstream>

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
    windows.insert(0, std::filesystem::absolute("\\").root_name().string());
  }
  return windows;
#else
  return path;
#endif
}

HelperSandbox::HelperSandbox() {
  dir_.MakeFolder("temp/OmbrelLogs");
  dir_.MakeFolder("work");
  dir_.MakeFolder("edr/data");
}

std::string HelperSandbox::DataPath() const { return DataRoot() + "\\data"; }

std::string HelperSandbox::DataRoot() const { return ArgumentPath(dir_.Join("")) + "\\edr"; }

std::string HelperSandbox::StagingFolder(const std::string& build) const {
  return DataRoot() + "\\update\\" + build;
}

void HelperSandbox::WriteComponentVersion(const std::string& version) const {
  dir_.WriteFile("edr/data/manifest.json", "{\"product_version\": \"" + version + "\"}\n");
}

void HelperSandbox::WriteSupportedVersions(const std::vector<std::string>& versions) const {
  std::string list;
  for (const std::string& version : versions) {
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

std::vector<std::string> HelperSandbox::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream log(ReadWholeFile(std::filesystem::u8path(LogPath())));
  for (std::string line; std::getline(log, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace ombrel::testing
