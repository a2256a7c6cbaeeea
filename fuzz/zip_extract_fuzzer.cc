// The zip reader and the extraction of an arbitrary archive into a fresh
// staging folder, laid out as a run lays it out ({box}\edr\update\42), with
// files and folders of its own around it, twice: on one thread and with a
// pool of workers. Afterwards:
// - the two runs wrote the same log lines and left the same tree;
// - nothing exists in the box but the staging folder's contents and those
//   files and folders, which hold what they held;
// - when the extraction reports success, the central directory, read here
//   by its size on its own, holds records that no reader could take two
//   ways: they fill the directory exactly, their number is the end record's
//   count (or differs from it by a multiple of 65,536), and no two entries'
//   local headers and data overlap; and every file entry with a plain name
//   (letters, digits, '-', '_' and '.' in elements joined by single '/') is
//   in the staging folder with its declared size and CRC-32, and every file
//   entry the run extracted was read through a local header that says what
//   its record says (name, method, flags, sizes and CRC-32). When every
//   name is plain, the staging folder holds those files and nothing else
//   but manifest.dat. Folders are looked up without regard to ASCII case,
//   as they are made.
// The only failures the extraction may report are exceptions derived from
// std::exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "archive/entry_name.h"
#include "archive/zip_archive.h"
#include "base/work_pool.h"
#include "extract/extract.h"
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

// ---- The central directory, read here on its own -----------------------------

uint64_t Field(const std::string& bytes, uint64_t offset, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

struct Record {
  std::string name;         // as the helper takes it: the Unicode Path field's, when honoured
  std::string stored_name;  // the record's own bytes
  uint64_t flags = 0;
  uint64_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;  // in the file, the bytes before the archive included
};

// Where the last `signature` within the final 64 KiB starts, as minizip
// looks for it; nothing for none.
std::optional<uint64_t> FindLast(const std::string& bytes, const char* signature) {
  if (bytes.size() < 4) return std::nullopt;
  const uint64_t lowest = bytes.size() > 0xFFFF ? bytes.size() - 0xFFFF : 0;
  for (uint64_t at = bytes.size() - 4 + 1; at-- > lowest;) {
    if (bytes.compare(at, 4, signature, 4) == 0) return at;
  }
  return std::nullopt;
}

// The blocks of an extra area (id, data), walked by their own lengths.
std::vector<std::pair<uint64_t, std::string>> Blocks(const std::string& bytes, uint64_t extra,
                                                     uint64_t extra_size) {
  std::vector<std::pair<uint64_t, std::string>> blocks;
  for (uint64_t at = extra; at + 4 <= extra + extra_size;) {
    const uint64_t size = Field(bytes, at + 2, 2);
    blocks.emplace_back(Field(bytes, at, 2), bytes.substr(at + 4, size));
    at += 4 + size;
  }
  return blocks;
}

// A Zip64 extra field's value for each field the header stores as all ones,
// in order.
void TakeZip64(const std::vector<std::pair<uint64_t, std::string>>& blocks,
               const std::vector<uint64_t*>& fields) {
  for (const auto& [id, data] : blocks) {
    if (id != 1) continue;
    size_t next = 0;
    for (uint64_t* field : fields) {
      if (next + 8 > data.size()) break;
      *field = Field(data, next, 8);
      next += 8;
    }
    return;
  }
}

// The name a Unicode Path field (0x7075, version 1) gives when its CRC-32 is
// that of `stored`; `stored` otherwise.
std::string UnicodeName(const std::vector<std::pair<uint64_t, std::string>>& blocks,
                        const std::string& stored) {
  const uint32_t crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(stored.data()), stored.size()));
  for (const auto& [id, data] : blocks) {
    if (id == 0x7075 && data.size() > 5 && data[0] == 1 && Field(data, 1, 4) == crc) {
      return data.substr(5);
    }
  }
  return stored;
}

struct Directory {
  std::vector<Record> records;
  uint64_t start = 0;  // where its first record is in the file
};

// The records of the central directory by its size; nothing when they do
// not fill it exactly or their number cannot be the end record's count.
std::optional<Directory> ReadDirectory(const std::string& bytes) {
  uint64_t end = 0, size = 0, offset = 0, count = 0;
  bool zip64 = false;
  const uint64_t locator = FindLast(bytes, "PK\x06\x07").value_or(0);
  if (locator != 0 && locator + 20 <= bytes.size() && Field(bytes, locator + 4, 4) == 0 &&
      Field(bytes, locator + 16, 4) == 1) {
    const uint64_t at = Field(bytes, locator + 8, 8);
    if (at != 0 && at + 56 <= bytes.size() && bytes.compare(at, 4, "PK\x06\x06", 4) == 0) {
      end = at;
      count = Field(bytes, at + 32, 8);
      size = Field(bytes, at + 40, 8);
      offset = Field(bytes, at + 48, 8);
      zip64 = true;
    }
  }
  if (!zip64) {
    // An end record at 0 is an archive without entries.
    const std::optional<uint64_t> found = FindLast(bytes, "PK\x05\x06");
    if (!found || *found + 22 > bytes.size()) return std::nullopt;
    end = *found;
    count = Field(bytes, end + 10, 2);
    size = Field(bytes, end + 12, 4);
    offset = Field(bytes, end + 16, 4);
  }
  if (size > end || offset > end - size) return std::nullopt;
  const uint64_t shift = end - size - offset;  // bytes before the archive
  std::vector<Record> records;
  uint64_t at = end - size;
  while (at < end) {
    if (at + 46 > end || bytes.compare(at, 4, "PK\x01\x02", 4) != 0) return std::nullopt;
    Record record;
    record.flags = Field(bytes, at + 8, 2);
    record.method = Field(bytes, at + 10, 2);
    record.crc = static_cast<uint32_t>(Field(bytes, at + 16, 4));
    record.compressed_size = Field(bytes, at + 20, 4);
    record.size = Field(bytes, at + 24, 4);
    const uint64_t name_size = Field(bytes, at + 28, 2);
    const uint64_t extra_size = Field(bytes, at + 30, 2);
    const uint64_t comment_size = Field(bytes, at + 32, 2);
    record.local_offset = Field(bytes, at + 42, 4);
    if (at + 46 + name_size + extra_size + comment_size > end) return std::nullopt;
    record.stored_name = bytes.substr(at + 46, name_size);
    std::vector<uint64_t*> wide;
    for (uint64_t* field : {&record.size, &record.compressed_size, &record.local_offset}) {
      if (*field == 0xFFFFFFFF) wide.push_back(field);
    }
    const auto blocks = Blocks(bytes, at + 46 + name_size, extra_size);
    TakeZip64(blocks, wide);
    record.name = UnicodeName(blocks, record.stored_name);
    record.local_offset += shift;
    records.push_back(std::move(record));
    at += 46 + name_size + extra_size + comment_size;
  }
  const uint64_t found = records.size();
  if (found != count && (zip64 || found < count || (found - count) % 0x10000 != 0)) {
    return std::nullopt;
  }
  return Directory{std::move(records), end - size};
}

// True when the local header at the record's offset is one a reader takes
// for the record's (the fields minizip compares when it opens an entry).
bool LocalHeaderMatches(const std::string& bytes, const Record& record) {
  const uint64_t at = record.local_offset;
  if (at > bytes.size() || bytes.size() - at < 30 || bytes.compare(at, 4, "PK\x03\x04", 4) != 0) {
    return false;
  }
  if (Field(bytes, at + 8, 2) != record.method ||
      Field(bytes, at + 26, 2) != record.stored_name.size()) {
    return false;
  }
  if (record.method != 0 && record.method != 8 && record.method != 12) return false;
  if ((Field(bytes, at + 6, 2) & 8) != 0) return true;  // sizes and CRC follow the data
  const uint64_t compressed = Field(bytes, at + 18, 4);
  const uint64_t size = Field(bytes, at + 22, 4);
  return Field(bytes, at + 14, 4) == record.crc &&
         (compressed == 0xFFFFFFFF || compressed == record.compressed_size) &&
         (size == 0xFFFFFFFF || size == record.size);
}

// True when the local header says what the record says in everything a
// reader that follows local headers would read: the name (its bytes, and
// the Unicode Path field's name where the local header has one), the
// method, the encryption and patch flags (bits 0, 5, 6, all clear) and for
// a name beyond ASCII the UTF-8 flag; no masked header (bit 13); and unless
// the sizes follow the data (bit 3), the CRC-32 and both sizes.
bool LocalHeaderAgrees(const std::string& bytes, const Record& record) {
  if (!LocalHeaderMatches(bytes, record)) return false;
  const uint64_t at = record.local_offset;
  const uint64_t name_size = Field(bytes, at + 26, 2);
  const uint64_t extra_size = Field(bytes, at + 28, 2);
  if (at + 30 + name_size + extra_size > bytes.size()) return false;
  const std::string name = bytes.substr(at + 30, name_size);
  if (name != record.stored_name) return false;
  const auto blocks = Blocks(bytes, at + 30 + name_size, extra_size);
  if (UnicodeName(blocks, name) != name && UnicodeName(blocks, name) != record.name) return false;
  const uint64_t flags = Field(bytes, at + 6, 2);
  if (((flags | record.flags) & (1 | 1 << 5 | 1 << 6 | 1 << 13)) != 0) return false;
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && ((flags ^ record.flags) & (1 << 11)) != 0) return false;
  if ((flags & 8) != 0) return true;
  uint64_t size = Field(bytes, at + 22, 4);
  uint64_t compressed = Field(bytes, at + 18, 4);
  std::vector<uint64_t*> wide;
  for (uint64_t* field : {&size, &compressed}) {
    if (*field == 0xFFFFFFFF) wide.push_back(field);
  }
  TakeZip64(blocks, wide);
  return Field(bytes, at + 14, 4) == record.crc && size == record.size &&
         compressed == record.compressed_size;
}

// True when no two entries that can be read have local headers and data that
// share a byte, nor one with the directory.
bool NoEntriesOverlap(const std::string& bytes, const Directory& directory) {
  std::vector<std::pair<uint64_t, uint64_t>> spans = {{directory.start, UINT64_MAX}};
  for (const Record& record : directory.records) {
    const uint64_t at = record.local_offset;
    if (!LocalHeaderMatches(bytes, record)) continue;
    const uint64_t data = at + 30 + Field(bytes, at + 26, 2) + Field(bytes, at + 28, 2);
    spans.push_back({at, data + std::min<uint64_t>(record.compressed_size, UINT64_MAX - data)});
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return false;
  }
  return true;
}

// ---- The staged files ----------------------------------------------------------

// A success stages exactly what the directory declares: every plain-named
// file where it belongs, with its declared size and CRC-32; no two records
// reach one file, as Windows names files (ASCII case aside, or the run's own
// manifest.dat, whose bytes an entry of that name must hold).
void CheckStaged(const std::string& package, const fs::path& staging) {
  const std::string bytes = ombrel::testing::ReadWholeFile(package);
  const std::optional<Directory> directory = ReadDirectory(bytes);
  if (!directory) ombrel::fuzz::Fail("success reported for a directory not read by its size");
  if (!NoEntriesOverlap(bytes, *directory)) {
    ombrel::fuzz::Fail("success reported for overlapping entries");
  }
  const std::vector<Record>* records = &directory->records;
  std::map<std::string, const Record*> last_entry;  // by landing
  bool all_plain = true;
  for (const Record& record : *records) {
    // Every entry the run extracted (a file entry the name policy did not
    // pass over) was read through a local header that agrees with it.
    const bool extracted =
        !record.name.empty() && record.name.back() != '/' && record.name.back() != '\\' &&
        ombrel::JudgeEntryName(record.name,
                               (record.flags & (1 << 11)) != 0 || record.name != record.stored_name)
                .action == ombrel::NameAction::kExtract;
    if (extracted && !LocalHeaderAgrees(bytes, record)) {
      ombrel::fuzz::Fail("success reported with a local header that disagrees: " + record.name);
    }
    if (record.name.empty()) continue;
    const bool folder = record.name.back() == '/';
    const std::string name = folder ? record.name.substr(0, record.name.size() - 1) : record.name;
    if (!IsPlainName(name)) {
      all_plain = false;
      continue;
    }
    if (folder) continue;
    if (!last_entry.emplace(LandingKey(Lower(name)), &record).second) {
      ombrel::fuzz::Fail("success reported for two entries of one file: " + name);
    }
  }
  std::set<std::string> landed;
  for (const auto& [landing, record] : last_entry) {
    if (landing == "manifest.dat") continue;  // checked as a sentinel: never replaced
    const fs::path output = FindLanding(staging, record->name);
    if (output.empty()) ombrel::fuzz::Fail("success reported without " + record->name);
    const std::string content = ombrel::testing::ReadWholeFile(output.string());
    const uint32_t crc = static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    if (content.size() != record->size || crc != record->crc) {
      ombrel::fuzz::Fail("success reported with other bytes in " + record->name);
    }
    landed.insert(Lower(fs::relative(output, staging).generic_string()));
  }
  if (!all_plain) return;
  for (auto it = fs::recursive_directory_iterator(staging);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) continue;
    const std::string relative = Lower(it->path().lexically_relative(staging).generic_string());
    if (relative != "manifest.dat" && landed.count(relative) == 0) {
      ombrel::fuzz::Fail("success reported with a file of no entry: " + relative);
    }
  }
}

// ---- One run -------------------------------------------------------------------

// What one extraction left: whether it returned, its log lines with the
// box's path taken out, and its tree with every file's bytes.
struct Run {
  bool extracted = false;
  std::string log;
  std::map<std::string, std::string> tree;
};

void MakeBox(const fs::path& box) {
  fs::remove_all(box);
  for (const std::string& folder : kSentinelFolders) fs::create_directories(box / folder);
  for (const auto& [relative, content] : kSentinels) {
    ombrel::fuzz::WriteBytesOrFail(box / relative, content);
  }
}

Run ExtractInto(const std::string& package, const fs::path& box, ombrel::base::WorkPool& pool) {
  MakeBox(box);
  const fs::path log = box.string() + ".log";
  fs::remove(log);
  ombrel::OpenRunLog(ombrel::testing::Utf16(log.string()));
  // As the run forms them: the data root, then "\update\" and the build.
  const std::string staging = box.string() + "/edr\\update\\42";
  Run run;
  {
    ombrel::ZipArchive archive;
    if (archive.Open(package)) {
      try {
        ombrel::StagingFolder staging_folder{staging, ombrel::testing::Utf16(staging), {}};
        FUZZ_CHECK(staging_folder.folder.Open(staging_folder.wide_path));
        ombrel::platform::EntryStatus status;
        FUZZ_CHECK(staging_folder.folder.Stat(u"manifest.dat", status));
        const ombrel::ManifestCopy manifest{status.identity, status.generation,
                                            kSentinels.at("edr/update/42/manifest.dat")};
        ombrel::ExtractArchive(archive, "package.zip", staging_folder, manifest, pool);
        run.extracted = true;
      } catch (const std::exception&) {
        // A package that cannot be extracted whole fails the run: allowed.
      }
    }
  }
  ombrel::CloseRunLog();
  run.log = ombrel::testing::ReadWholeFile(log.string());
  for (size_t at = run.log.find(box.string()); at != std::string::npos;
       at = run.log.find(box.string(), at)) {
    run.log.replace(at, box.string().size(), "BOX");
  }
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(box, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), box).generic_string();
    run.tree[relative] = fs::is_directory(fs::symlink_status(it->path()))
                             ? std::string("/")
                             : ombrel::testing::ReadWholeFile(it->path().string());
  }
  CheckNothingOutsideStaging(box);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ombrel::base::WorkPool no_threads(0);
  static ombrel::base::WorkPool workers(3);
  const fs::path& work = ombrel::fuzz::ProcessWorkFolder();
  const std::string package = (work / "package.zip").string();
  ombrel::fuzz::WriteBytesOrFail(package, std::string(reinterpret_cast<const char*>(data), size));

  const Run one = ExtractInto(package, work / "one", no_threads);
  if (one.extracted) CheckStaged(package, work / "one/edr/update/42");
  const Run many = ExtractInto(package, work / "many", workers);
  if (many.extracted != one.extracted || many.log != one.log) {
    ombrel::fuzz::Fail("the workers logged what one thread did not:\n" + one.log + "----\n" +
                       many.log);
  }
  if (many.tree != one.tree) ombrel::fuzz::Fail("the workers left another tree than one thread");
  return 0;
}
