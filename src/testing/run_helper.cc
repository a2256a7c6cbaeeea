#include "testing/run_helper.h"

#include <sstream>

namespace ombrel::testing {

std::string ArgumentPath(const std::string& path) {
#ifdef _WIN32
  std::string windows = path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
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

std::vector<std::string> HelperSandbox::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream log(ReadWholeFile(LogPath()));
  for (std::string line; std::getline(log, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace ombrel::testing
