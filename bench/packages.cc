/*
 * Describes each benchmark package as a plan of names, kinds, sizes and seeds, writes it as a zip,
 * and checks an extracted tree against it. No expected content is kept on disk: WritePackage and
 * CheckTree both take an entry's bytes from ForEachPiece, which makes them again from the plan.
 * The number, order and use of the random draws are therefore part of a package's content. Whoever
 * changes them, the word list or a plan must also change kGeneration in bench_main.cc, or Make
 * keeps the old zips as up to date.
 */
#include "packages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string_view>

#include <zip.h>
#include <zlib.h>

namespace ombrel::bench {
namespace {

constexpr uint64_t kSeed = 0x6f6d6272656c0001;  // fixed: the same packages everywhere
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr size_t kPieceSize = 4 * kMiB;
// Entries from this size on need Zip64's sizes; smaller ones are written
// without its extra field, so that the older packages keep their bytes.
constexpr uint64_t kZip64Size = 0xffffffff;
constexpr int kTopFolders = 10;
constexpr int kLeafFolders = 10;  // per top folder: 100 leaf folders two levels deep

// SplitMix64: small, fast and the same on every compiler and platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  /// A number in [low, high].
  uint64_t Between(uint64_t low, uint64_t high) { return low + Next() % (high - low + 1); }

 private:
  uint64_t state_;
};

// The stream fills the high 32 bits and the index the low ones, so two entries get different
// inputs as long as an index stays below 2^32. Streams 1, 2 and 3 belong to the rule files, the
// logs and the blob; a new kind of package needs a number of its own.
uint64_t EntrySeed(uint64_t stream, uint64_t index) {
  Random mix(kSeed ^ (stream << 32) ^ index);
  return mix.Next();
}

// Position matters here: JsonContent takes its operators from indexes 50 to 54 (match, contains,
// equals, starts, ends), and FillWords favours indexes 0 to 15. A word inserted before those
// shifts them.
const char* const kWords[] = {
    "process",     "network", "registry", "file",       "create",      "open",      "write",
    "delete",      "module",  "load",     "thread",     "remote",      "inject",    "parent",
    "child",       "command", "line",     "hash",       "sha256",      "signer",    "trusted",
    "path",        "system",  "user",     "session",    "token",       "elevated",  "service",
    "driver",      "socket",  "connect",  "listen",     "port",        "address",   "dns",
    "query",       "domain",  "script",   "powershell", "encoded",     "base64",    "download",
    "execute",     "memory",  "section",  "mapped",     "image",       "event",     "audit",
    "policy",      "match",   "contains", "equals",     "starts",      "ends",      "severity",
    "high",        "medium",  "low",      "tactic",     "persistence", "discovery", "lateral",
    "exfiltration"};
constexpr size_t kWordCount = std::size(kWords);

// Appends words separated by blanks until `text` holds exactly `size` bytes.
void FillWords(Random& random, size_t size, std::string& text) {
  // `size` is the length the whole text must reach, not the number of bytes to add, so callers
  // that append pass text.size() plus an amount.
  while (text.size() < size) {
    // Skewed towards the first words, as real text is.
    const uint64_t pick = random.Next();
    // The lowest bit picks the range and the remaining bits the word. Half the picks fall among
    // the first 16 words and half among all 64, so each of the first 16 has a chance of 1/32 +
    // 1/128 = 5/128, five times that of a later word.
    const size_t word = (pick & 1) ? (pick >> 1) % 16 : (pick >> 1) % kWordCount;
    text.append(kWords[word]);
    text.push_back(' ');
  }
  // The last word is usually cut in the middle, or loses its blank, to land on the exact size.
  text.resize(size);
}

std::string JsonContent(const EntryPlan& entry) {
  Random random(entry.seed);
  std::string text;
  text.reserve(entry.size);
  text += "{\"id\": " + std::to_string(entry.seed % 1000000) + ", \"name\": \"" +
          kWords[random.Next() % kWordCount] + "-" + kWords[random.Next() % kWordCount] +
          "\", \"severity\": " + std::to_string(random.Between(1, 5)) +
          ", \"enabled\": true, \"tags\": [\"" + kWords[random.Next() % kWordCount] + "\", \"" +
          kWords[random.Next() % kWordCount] + "\"], \"conditions\": [";
  // This closes the last value, its condition, the list and the object. It is 5 bytes long, but
  // sizeof gives 6 because it counts the terminating null, hence the `- 1` below.
  const char kClose[] = "\"}]}\n";
  // Conditions until the text is near its size; the last value fills it exactly.
  for (bool first = true;; first = false) {
    std::string condition = std::string(first ? "" : ", ") + "{\"field\": \"" +
                            kWords[random.Next() % kWordCount] + "." +
                            kWords[random.Next() % kWordCount] + "\", \"op\": \"" +
                            kWords[random.Between(50, 54)] + "\", \"value\": \"";
    // A condition is completed only while 70 bytes would still be left after its opening. Its
    // value takes at most 40 bytes and the closing quote and brace 2, so a completed condition
    // never passes entry.size.
    if (text.size() + condition.size() + 64 + sizeof kClose >= entry.size) {
      text += condition;
      break;
    }
    text += condition;
    FillWords(random, text.size() + random.Between(8, 40), text);
    text += "\"}";
  }
  // For an entry of 1000 bytes the open value is filled up to 995 and kClose brings it to 1000.
  // When the last opening already passes 995, nothing is filled and the resize below cuts the end.
  if (text.size() + sizeof kClose - 1 < entry.size) {
    FillWords(random, entry.size - (sizeof kClose - 1), text);
  }
  text += kClose;
  text.resize(entry.size);  // a start that is already longer is cut; it stays text
  return text;
}

std::string TextContent(const EntryPlan& entry) {
  Random random(entry.seed);
  std::string text;
  // A line has a 44-byte stamp and at most 110 bytes of words, so the last one overshoots by less
  // than 256 and the string never has to grow.
  text.reserve(entry.size + 256);
  char stamp[96];
  uint64_t line = 0;
  while (text.size() < entry.size) {
    std::snprintf(stamp, sizeof stamp, "2024-01-01T%02u:%02u:%02u.%03uZ host-%02u svc[%u]: ",
                  static_cast<unsigned>(line / 3600000 % 24),
                  static_cast<unsigned>(line / 60000 % 60), static_cast<unsigned>(line / 1000 % 60),
                  static_cast<unsigned>(line % 1000), static_cast<unsigned>(random.Next() % 32),
                  static_cast<unsigned>(1000 + random.Next() % 9000));
    text += stamp;
    FillWords(random, text.size() + random.Between(30, 110), text);
    // Replaces the last byte rather than adding one, so the line keeps the length drawn for it.
    text.back() = '\n';
    ++line;
  }
  text.resize(entry.size);
  return text;
}

std::string RandomContent(const EntryPlan& entry) {
  Random random(entry.seed);
  std::string bytes(entry.size, '\0');
  size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    const uint64_t value = random.Next();
    std::memcpy(&bytes[at], &value, 8);
  }
  // Fills the 0 to 7 bytes left over. With 20 bytes the loop writes 16 and this copies 4; with a
  // multiple of 8 it copies none.
  const uint64_t value = random.Next();
  std::memcpy(&bytes[at], &value, bytes.size() - at);
  return bytes;
}

// 100 leaf folders, catNN/setNN, with `files_per_folder` rule files in each.
PackagePlan SmallPackage(const std::string& name, int files_per_folder, bool folder_entries) {
  PackagePlan plan{name, /*deflated=*/true, {}};
  // Counts through all folders without restarting, which keeps the file names unique across the
  // package.
  uint64_t index = 0;
  char text[64];
  for (int top = 0; top < kTopFolders; ++top) {
    std::snprintf(text, sizeof text, "cat%02d/", top);
    const std::string top_name = text;
    if (folder_entries) plan.entries.push_back({top_name, ContentKind::kFolder, 0, 0});
    for (int leaf = 0; leaf < kLeafFolders; ++leaf) {
      std::snprintf(text, sizeof text, "set%02d/", leaf);
      const std::string leaf_name = top_name + text;
      if (folder_entries) plan.entries.push_back({leaf_name, ContentKind::kFolder, 0, 0});
      for (int file = 0; file < files_per_folder; ++file, ++index) {
        std::snprintf(text, sizeof text, "rule-%06llu.json",
                      static_cast<unsigned long long>(index));
        // The seed depends on the index alone, so small-10k and small-10k-nodirs hold the same
        // files and differ only in their folder entries.
        const uint64_t seed = EntrySeed(1, index);
        plan.entries.push_back(
            {leaf_name + text, ContentKind::kJson, Random(seed).Between(200, 4096), seed});
      }
    }
  }
  return plan;
}

// A kind without a case here ends up as an empty string, and its entries would be written empty
// without an error.
std::string EntryContent(const EntryPlan& entry) {
  switch (entry.kind) {
    case ContentKind::kFolder:
      return std::string();
    case ContentKind::kJson:
      return JsonContent(entry);
    case ContentKind::kText:
      return TextContent(entry);
    case ContentKind::kRandom:
      return RandomContent(entry);
    case ContentKind::kZeros:
      break;  // made a piece at a time by ForEachPiece, never whole
  }
  return std::string();
}

zip_fileinfo FixedFileInfo(bool folder) {
  zip_fileinfo info{};
  info.tmz_date.tm_year = 2024;  // 2024-01-01 12:00:00, local time as zip stores it
  info.tmz_date.tm_mon = 0;
  info.tmz_date.tm_mday = 1;
  info.tmz_date.tm_hour = 12;
  // Zero makes minizip build the date from tmz_date; any other value would be used in its place.
  info.dosDate = 0;
  info.external_fa = folder ? 0x10 : 0x20;  // MS-DOS folder / archive attribute
  return info;
}

}  // namespace

uint64_t PackagePlan::LargestEntry() const {
  uint64_t largest = 0;
  for (const EntryPlan& entry : entries) largest = std::max(largest, entry.size);
  return largest;
}

// Used when no package is named on the command line. Each name needs a branch in MakePackagePlan,
// which throws for the ones it does not know.
std::vector<std::string> PackageNames() {
  return {"small-10k", "small-10k-nodirs", "small-40k", "large-4", "stored-1", "huge-1"};
}

// Builds the description only; no content is made yet. small-10k comes to 10,000 files and 110
// folder entries, 10 top and 100 leaf.
PackagePlan MakePackagePlan(const std::string& name) {
  if (name == "small-10k") return SmallPackage(name, 100, true);
  if (name == "small-10k-nodirs") return SmallPackage(name, 100, false);
  if (name == "small-40k") return SmallPackage(name, 400, true);
  if (name == "large-4") {
    PackagePlan plan{name, /*deflated=*/true, {}};
    for (uint64_t i = 0; i < 4; ++i) {
      plan.entries.push_back(
          {"text-" + std::to_string(i) + ".log", ContentKind::kText, 64 * kMiB, EntrySeed(2, i)});
    }
    return plan;
  }
  if (name == "stored-1") {
    return {name,
            /*deflated=*/false,
            {{"blob.bin", ContentKind::kRandom, 256 * kMiB, EntrySeed(3, 0)}}};
  }
  if (name == "huge-1") {
    // The seed is 0 because zeros need no random draws. At 5 GiB the entry passes kZip64Size.
    return {name, /*deflated=*/true, {{"zeros.bin", ContentKind::kZeros, 5 * kGiB, 0}}};
  }
  throw std::invalid_argument("unknown package: " + name);
}

// Hands the content to `take` in order, at most kPieceSize at a time, and stops with false as soon
// as `take` returns false. An empty entry gives true without a call. A view is good only during
// its call, since the content is freed on return.
bool ForEachPiece(const EntryPlan& entry, const std::function<bool(std::string_view)>& take) {
  if (entry.kind == ContentKind::kZeros) {
    static const std::string zeros(kPieceSize, '\0');
    for (uint64_t left = entry.size; left > 0;) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(left, kPieceSize));
      if (!take(std::string_view(zeros.data(), length))) return false;
      left -= length;
    }
    return true;
  }
  // The other generators write a whole text; their entries are at most
  // 256 MiB, and the memory of this tool is not what the benchmark measures.
  const std::string content = EntryContent(entry);
  for (size_t at = 0; at < content.size(); at += kPieceSize) {
    if (!take(std::string_view(content).substr(at, kPieceSize))) return false;
  }
  return true;
}

// Throws on any failure and can leave an incomplete file at `path`; Make passes a .partial name
// and renames it only after this returns.
void WritePackage(const PackagePlan& plan, const std::string& path) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) throw std::runtime_error("cannot create " + path);
  for (const EntryPlan& entry : plan.entries) {
    const bool folder = entry.kind == ContentKind::kFolder;
    const zip_fileinfo info = FixedFileInfo(folder);
    const int method = (plan.deflated && !folder) ? Z_DEFLATED : 0;
    // Must be decided before the data is written, because the local header comes first. The limit
    // itself counts as too large: 0xffffffff in a 32-bit size field marks a Zip64 entry.
    const int zip64 = entry.size >= kZip64Size ? 1 : 0;
    if (zipOpenNewFileInZip64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              method, Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
      zipClose(zip, nullptr);
      throw std::runtime_error("cannot add " + entry.name);
    }
    const bool written = ForEachPiece(entry, [&](std::string_view piece) {
      return zipWriteInFileInZip(zip, piece.data(), static_cast<unsigned>(piece.size())) == ZIP_OK;
    });
    if (!written) {
      zipClose(zip, nullptr);
      throw std::runtime_error("cannot write " + entry.name);
    }
    if (zipCloseFileInZip(zip) != ZIP_OK) {
      zipClose(zip, nullptr);
      throw std::runtime_error("cannot close " + entry.name);
    }
  }
  // Closing writes the central directory, so a failure here means the zip is unusable even though
  // every entry went in.
  if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("cannot finish " + path);
}

// Returns an empty list when the tree is right. It goes from the plan to the disk for missing or
// wrong items, then from the disk to the plan for unexpected ones. Extra files are tolerated, not
// required.
std::vector<std::string> CheckTree(const PackagePlan& plan, const std::string& folder,
                                   const std::vector<std::string>& extra_files) {
  namespace fs = std::filesystem;
  // With 25 problems the list holds the first 20 and a line saying "... 5 more".
  constexpr size_t kMaxReported = 20;
  std::vector<std::string> problems;
  size_t problem_count = 0;
  auto report = [&](const std::string& text) {
    if (++problem_count <= kMaxReported) problems.push_back(text);
  };

  std::string buffer;
  std::set<std::string> files(extra_files.begin(), extra_files.end());
  std::set<std::string> folders;
  const fs::path root(folder);
  for (const EntryPlan& entry : plan.entries) {
    if (entry.kind == ContentKind::kFolder) {
      // Drops the trailing slash, so that "cat00/" compares equal to the path the directory walk
      // yields.
      folders.insert(entry.name.substr(0, entry.name.size() - 1));
      continue;
    }
    files.insert(entry.name);
    // Adds every folder above the file, cat03/set07 and then cat03, so packages without folder
    // entries have their folders checked too.
    for (fs::path parent = fs::path(entry.name).parent_path(); !parent.empty();
         parent = parent.parent_path()) {
      folders.insert(parent.generic_string());
    }
    std::ifstream in(root / entry.name, std::ios::binary);
    if (!in) {
      report("missing file: " + entry.name);
      continue;
    }
    // The file is read a piece at a time beside the package's own pieces.
    uint64_t same = 0;
    const bool equal = ForEachPiece(entry, [&](std::string_view piece) {
      buffer.resize(piece.size());
      in.read(buffer.data(), static_cast<std::streamsize>(piece.size()));
      const size_t got = static_cast<size_t>(in.gcount());
      // Compares only the bytes just read, as the rest of the buffer may be left from an earlier
      // piece. A 64 MiB log cut to 5 MiB matches one whole piece and 1 MiB of the next, so `same`
      // ends at 5242880 and the walk stops.
      const size_t matching = static_cast<size_t>(
          std::mismatch(piece.begin(), piece.begin() + got, buffer.begin()).first - piece.begin());
      same += matching;
      return matching == piece.size();
    });
    // The peek catches a file that starts with the right bytes but goes on after them.
    if (!equal || in.peek() != std::char_traits<char>::eof()) {
      std::error_code size_error;
      const uintmax_t size = fs::file_size(root / entry.name, size_error);
      report("wrong bytes: " + entry.name + " (" +
             (size_error ? std::string("size unknown") : std::to_string(size) + " bytes") +
             " where " + std::to_string(entry.size) + " were due, the first " +
             std::to_string(same) + " right)");
    }
  }
  for (const std::string& name : folders) {
    if (!fs::is_directory(root / name)) report("missing folder: " + name);
  }
  std::error_code error;
  // An error ends the walk instead of throwing, and is reported below; otherwise a half-listed
  // tree could pass for a complete one.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (it->is_directory()) {
      if (folders.count(name) == 0) report("unexpected folder: " + name);
    } else if (files.count(name) == 0) {
      report("unexpected file: " + name);
    }
  }
  if (error) report("cannot list " + folder + ": " + error.message());
  if (problem_count > kMaxReported) {
    problems.push_back("... " + std::to_string(problem_count - kMaxReported) + " more");
  }
  return problems;
}

}  // namespace ombrel::bench
