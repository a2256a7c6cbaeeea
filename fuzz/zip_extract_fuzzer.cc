// The zip reader and the extraction of an arbitrary archive into a fresh
// staging folder, laid out as a run lays it out ({box}\edr\update\42), with
// files and folders of its own around it. Afterwards:
// - nothing exists in the box but the staging folder's contents and those
//   files and folders, which hold what they held;
// - when the extraction reports success, every file entry with a plain name
//   (letters, digits, '-', '_' and '.' in elements joined by single '/')
//   is in the staging folder with the bytes that a second, independent read
//   of the same entry gives, and that read passes its CRC check. Its folders
//   are looked up without regard to ASCII case, as they are made.
// The only failures the extraction may report are exceptions derived from
// std::exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "archive/zip_archive.h"
#include "fuzz_support.h"
#include "log/run_log.h"
#include "testing/files.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

// Files around the staging folder that no extraction may touch.
const std::map<std::string, std::string> kSentinels = {
    {"keep.txt", "beside the data root"},
    {"edr/keep.txt", "in the data root"},
    {"edr/update/41/manifest.dat", "an older build beside the staging folder"},
    {"edr/update/42/manifest.dat", "the run's own copy"},
};
const std::vector<std::string> kSentinelFolders = {"edr", "edr/update", "edr/update/41",
                                                   "edr/update/42"};

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t element = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string part = name.substr(element, i - element);
      if (part.empty() || part == "." || part == "..") return false;
      element = i + 1;
      continue;
    }
    const char c = name[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

void CheckNothingOutsideStaging(const fs::path& box) {
  const fs::path staging = box / "edr/update/42";
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(box, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), box).generic_string();
    if (relative.rfind("edr/update/42/", 0) == 0) continue;
    const bool known = kSentinels.count(relative) != 0 ||
                       std::find(kSentinelFolders.begin(), kSentinelFolders.end(), relative) !=
                           kSentinelFolders.end();
    if (!known) ombrel::fuzz::Fail("the extraction wrote outside the staging folder: " + relative);
  }
  FUZZ_CHECK(!error);
  FUZZ_CHECK(fs::is_directory(fs::symlink_status(staging)));
  for (const auto& [relative, content] : kSentinels) {
    if (relative == "edr/update/42/manifest.dat") continue;  // inside: the archive may replace it
    if (ombrel::testing::ReadWholeFile((box / relative).string()) != content) {
      ombrel::fuzz::Fail("the extraction changed " + relative);
    }
  }
}

std::string Lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return text;
}

// Where a plain name lands: folders are made as on Windows, where names that
// differ in ASCII case only are one folder, spelled as the first of them; the
// file's own name is kept as it is.
std::string LandingKey(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : Lower(name.substr(0, slash)) + name.substr(slash);
}

// The file at `name` below `staging`, its folders found without regard to
// ASCII case; empty when there is none.
fs::path FindLanding(const fs::path& staging, const std::string& name) {
  fs::path at = staging;
  size_t start = 0;
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', start)) {
    const std::string folder = Lower(name.substr(start, slash - start));
    fs::path found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(at, error)) {
      if (entry.is_directory() && Lower(entry.path().filename().string()) == folder) {
        found = entry.path();
      }
    }
    if (found.empty()) return fs::path();
    at = found;
    start = slash + 1;
  }
  at /= name.substr(start);
  return fs::is_regular_file(fs::symlink_status(at)) ? at : fs::path();
}

// Every plain-named file is where it belongs, with the bytes of its entry
// (the last entry that lands there: a later one overwrites an earlier one).
void CheckExtractedFiles(const std::string& package, const fs::path& staging) {
  ombrel::ZipArchive archive;
  FUZZ_CHECK(archive.Open(package));
  std::map<std::string, std::pair<std::string, size_t>> last_entry;  // landing: name, index
  const std::vector<ombrel::ZipEntry>& entries = archive.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_folder && IsPlainName(entries[i].name)) {
      last_entry[LandingKey(entries[i].name)] = {entries[i].name, i};
    }
  }
  ombrel::EntryBuffer buffer;
  for (const auto& [landing, entry] : last_entry) {
    const auto& [name, index] = entry;
    FUZZ_CHECK(archive.OpenEntryAt(index));
    const ombrel::EntryRead read = archive.ReadEntry(buffer);
    FUZZ_CHECK(read.error == 0 && read.count == read.size);
    FUZZ_CHECK(archive.CloseEntry() == 0);
    const fs::path output = FindLanding(staging, name);
    if (output.empty()) ombrel::fuzz::Fail("success reported without " + name);
    if (ombrel::testing::ReadWholeFile(output.string()) !=
        std::string(buffer.data() == nullptr ? "" : buffer.data(),
                    static_cast<size_t>(read.count))) {
      ombrel::fuzz::Fail("success reported with other bytes in " + name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool log_opened = (ombrel::OpenRunLog(u"/dev/null"), true);
  (void)log_opened;
  const fs::path& work = ombrel::fuzz::ProcessWorkFolder();
  const std::string package = (work / "package.zip").string();
  const fs::path box = work / "box";
  fs::remove_all(box);
  for (const std::string& folder : kSentinelFolders) fs::create_directories(box / folder);
  for (const auto& [relative, content] : kSentinels)
    ombrel::fuzz::WriteBytesOrFail(box / relative, content);
  ombrel::fuzz::WriteBytesOrFail(package, std::string(reinterpret_cast<const char*>(data), size));

  // As the run forms them: the data root, then "\update\" and the build.
  const std::string staging = box.string() + "/edr\\update\\42";
  const std::u16string staging_wide = ombrel::NarrowToWidePath(staging);
  bool extracted = false;
  {
    ombrel::ZipArchive archive;
    if (archive.Open(package)) {
      try {
        ombrel::ExtractArchive(archive, package, staging, staging_wide);
        extracted = true;
      } catch (const std::exception&) {
        // A package that cannot be extracted whole fails the run: allowed.
      }
    }
    archive.Close();
  }
  CheckNothingOutsideStaging(box);
  if (extracted) CheckExtractedFiles(package, box / "edr/update/42");
  return 0;
}
