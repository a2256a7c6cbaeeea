// A sweep of damaged packages through the built helper. A valid package of a
// few dozen entries, stored and deflated, is damaged in several thousand
// deterministic ways: a flipped bit at many offsets (every byte of every
// header, and spread over the data), truncations at many lengths, and
// overwritten length, offset, CRC, method and flag fields in the local
// headers, the central directory and the end record. Each variant is one run
// of the helper, under a time limit. Every run must end in one of two ways:
// - exit 0, and the staging folder holds exactly the package that the
//   variant's central directory describes, each file with its bytes;
// - 1603, with "Exit Code: 1603" as the log's last line and the reason in the
//   line before it;
// never with a signal, a hang, or an entry outside the staging folder. The
// test prints the counts: variants, successes, failures by reason.
//
// Every variant runs with four workers (OMBREL_EXTRACT_THREADS=4: a pool,
// at a cost a machine of two cores bears for thousands of runs), and every
// few (OMBREL_SWEEP_COMPARE_EVERY=N, 8 by default) also on one thread: both
// runs must end with the same exit code, the same log lines and the same
// staged tree.
//
// OMBREL_SWEEP_STRIDE=N runs every Nth variant only (the sanitizer builds and
// Wine, where a process start costs more, run a sample by default).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/zip_archive.h"
#include "testing/generated_bytes.h"
#include "testing/run_helper.h"
#include "testing/zip_builder.h"

namespace ombrel::testing {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// ---- The package -------------------------------------------------------------

struct PackageEntry {
  std::string name;
  std::string content;  // empty for a folder entry
};

struct Package {
  std::vector<PackageEntry> entries;
  std::string bytes;
  RawLayout layout;
};

Package MakePackage() {
  Package package;
  RawZipBuilder builder;
  auto folder = [&](const std::string& name) {
    builder.AddStored(name, "");
    package.entries.push_back({name, ""});
  };
  folder("rules/");
  folder("rules/win/");
  folder("rules/lin/");
  const char* const places[] = {"rules/win/", "rules/lin/", "rules/", "", "docs/"};
  for (uint32_t i = 0; i < 32; ++i) {
    const std::string name =
        std::string(places[i % 5]) + "r" + std::to_string(i) + (i % 3 == 0 ? ".bin" : ".json");
    const size_t size = i == 5 ? 0 : (i * 977) % 3001 + (i % 4) * 64;
    const std::string content = i % 3 != 0 ? RuleText(size, i + 1) : NoisyBytes(size, i + 1);
    RawEntry& entry =
        i % 2 == 0 ? builder.AddStored(name, content) : builder.AddDeflated(name, content);
    entry.zip64 = i == 9;  // one entry with Zip64 sizes in both headers
    package.entries.push_back({name, content});
  }
  package.bytes = builder.Build(&package.layout);
  return package;
}

// ---- The damage --------------------------------------------------------------

struct Variant {
  enum Kind { kFlip, kTruncate, kField } kind;
  size_t offset = 0;     // flip and field: where; truncate: the new length
  int bit_or_width = 0;  // flip: the bit; field: 2 or 4 bytes
  uint32_t value = 0;    // field: what is written
  std::string where;     // for reports
};

uint32_t Read(const std::string& bytes, size_t offset, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

std::string Apply(const std::string& original, const Variant& variant) {
  std::string bytes = original;
  switch (variant.kind) {
    case Variant::kFlip:
      bytes[variant.offset] =
          static_cast<char>(bytes[variant.offset] ^ (1 << variant.bit_or_width));
      break;
    case Variant::kTruncate:
      bytes.resize(variant.offset);
      break;
    case Variant::kField:
      for (int i = 0; i < variant.bit_or_width; ++i) {
        bytes[variant.offset + i] = static_cast<char>((variant.value >> (8 * i)) & 0xFF);
      }
      break;
  }
  return bytes;
}

struct Field {
  const char* name;
  size_t offset;
  int width;
};

// The fields of each record that a reader may trust, by their offset in it.
constexpr Field kLocalFields[] = {
    {"flags", 6, 2}, {"method", 8, 2},       {"crc", 14, 4},         {"compressed size", 18, 4},
    {"size", 22, 4}, {"name length", 26, 2}, {"extra length", 28, 2}};
constexpr Field kCentralFields[] = {
    {"flags", 8, 2}, {"method", 10, 2},      {"crc", 16, 4},          {"compressed size", 20, 4},
    {"size", 24, 4}, {"name length", 28, 2}, {"extra length", 30, 2}, {"comment length", 32, 2},
    {"disk", 34, 2}, {"local offset", 42, 4}};
constexpr Field kEndFields[] = {
    {"disk", 4, 2},           {"directory disk", 6, 2},  {"entries on disk", 8, 2},
    {"entries", 10, 2},       {"directory size", 12, 4}, {"directory offset", 16, 4},
    {"comment length", 20, 2}};

std::vector<Variant> MakeVariants(const Package& package) {
  const std::string& bytes = package.bytes;
  const RawLayout& layout = package.layout;
  std::vector<Variant> variants;

  // Where each header ends: a local header at its data, a central record at
  // the next record, the last one at the end record.
  std::vector<std::pair<size_t, size_t>> headers;
  for (size_t i = 0; i < layout.local_headers.size(); ++i) {
    headers.push_back({layout.local_headers[i], layout.data[i]});
  }
  for (size_t i = 0; i < layout.central_headers.size(); ++i) {
    const size_t end =
        i + 1 < layout.central_headers.size() ? layout.central_headers[i + 1] : layout.end_record;
    headers.push_back({layout.central_headers[i], end});
  }
  headers.push_back({layout.end_record, bytes.size()});

  // Flipped bits: every byte of every header, the bit turning with the
  // offset, and every 61st byte of the rest.
  std::vector<bool> in_header(bytes.size(), false);
  for (const auto& [start, end] : headers) {
    for (size_t at = start; at < end; ++at) in_header[at] = true;
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    if (in_header[at] || at % 61 == 0) {
      variants.push_back({Variant::kFlip, at, static_cast<int>(at % 8), 0,
                          "bit " + std::to_string(at % 8) + " at " + std::to_string(at)});
    }
  }

  // Truncations: every 97th length, and around the start of each record.
  std::set<size_t> lengths;
  for (size_t length = 0; length < bytes.size(); length += 97) lengths.insert(length);
  for (const auto& [start, end] : headers) {
    for (size_t length : {start, start + 1, start + 4, end - 1}) {
      if (length < bytes.size()) lengths.insert(length);
    }
  }
  for (size_t length : lengths) {
    variants.push_back({Variant::kTruncate, length, 0, 0, "cut to " + std::to_string(length)});
  }

  // Overwritten fields: zero, one, one less, one more, all ones, the top bit.
  auto fields = [&](size_t record, const Field* begin, const Field* end, const std::string& what) {
    for (const Field* field = begin; field != end; ++field) {
      const size_t at = record + field->offset;
      const uint32_t now = Read(bytes, at, field->width);
      const uint32_t top = field->width == 2 ? 0x8000u : 0x80000000u;
      const uint32_t all = field->width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
      const std::set<uint32_t> values = {0u, 1u, (now - 1) & all, (now + 1) & all, all, top};
      for (uint32_t value : values) {
        if (value == now) continue;
        variants.push_back({Variant::kField, at, field->width, value,
                            what + " " + field->name + " = " + std::to_string(value)});
      }
    }
  };
  for (size_t i = 0; i < layout.local_headers.size(); ++i) {
    fields(layout.local_headers[i], std::begin(kLocalFields), std::end(kLocalFields),
           "local header " + std::to_string(i));
  }
  for (size_t i = 0; i < layout.central_headers.size(); ++i) {
    fields(layout.central_headers[i], std::begin(kCentralFields), std::end(kCentralFields),
           "central record " + std::to_string(i));
  }
  fields(layout.end_record, std::begin(kEndFields), std::end(kEndFields), "end record");
  return variants;
}

// ---- What a variant's central directory says ---------------------------------

// The entry names of the central directory as a reader finds it: the end
// record is the last signature within the final 64 KiB, the directory ends
// where the end record starts. Empty when the records do not parse.
std::optional<Lines> CentralNames(const std::string& bytes) {
  if (bytes.size() < 22) return std::nullopt;
  const size_t lowest = bytes.size() > 22 + 0xFFFF ? bytes.size() - 22 - 0xFFFF : 0;
  for (size_t at = bytes.size() - 22 + 1; at-- > lowest;) {
    if (Read(bytes, at, 4) != 0x06054b50) continue;
    const uint32_t count = Read(bytes, at + 10, 2);
    const uint32_t size = Read(bytes, at + 12, 4);
    if (size > at) return std::nullopt;
    Lines names;
    size_t record = at - size;
    for (uint32_t i = 0; i < count; ++i) {
      if (record + 46 > at || Read(bytes, record, 4) != 0x02014b50) return std::nullopt;
      const size_t name_length = Read(bytes, record + 28, 2);
      const size_t rest = name_length + Read(bytes, record + 30, 2) + Read(bytes, record + 32, 2);
      if (record + 46 + rest > at) return std::nullopt;
      names.push_back(bytes.substr(record + 46, name_length));
      record += 46 + rest;
    }
    return names;
  }
  return std::nullopt;
}

// The staging tree of the first `count` entries of the package: every folder
// above or named by an entry, every file, and manifest.dat.
Lines ExpectedTree(const Package& package, size_t count) {
  std::set<std::string> tree = {"manifest.dat"};
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = package.entries[i].name;
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      tree.insert(name.substr(0, slash + 1));
    }
    if (name.back() != '/') tree.insert(name);
  }
  return Lines(tree.begin(), tree.end());
}

// ---- One run -------------------------------------------------------------------

struct Outcome {
  int exit_code = -1;
  bool passed = false;  // ended in one of the two allowed ways
  std::string tally;    // "exit 0: ..." or "1603: ..." for the counts
  std::string problem;  // what was wrong, when not passed
};

// The reason line of a failed run with the entry name and the counts taken
// out, so that runs failing for the same reason count together.
std::string ReasonKind(const std::string& line) {
  std::string kind = line;
  const std::string extract = "Exception Updating rules: Failed to extract ";
  if (kind.rfind(extract, 0) == 0) {
    const size_t colon = kind.find(": ", extract.size());
    if (colon != std::string::npos) kind = extract + "NAME" + kind.substr(colon);
  }
  const std::string open = "Failed to open zip file: ";
  if (kind.rfind(open, 0) == 0) kind = open + "PACKAGE";
  std::string out;
  for (size_t i = 0; i < kind.size(); ++i) {
    const bool digit = kind[i] >= '0' && kind[i] <= '9';
    // Error codes stay: "error 223", "minizip error -103".
    const bool code = (i >= 6 && kind.compare(i - 6, 6, "error ") == 0) ||
                      (i >= 7 && kind.compare(i - 7, 7, "error -") == 0);
    if (!digit) {
      out += kind[i];
      continue;
    }
    size_t end = i + 1;
    while (end < kind.size() && kind[end] >= '0' && kind[end] <= '9') ++end;
    out += code ? kind.substr(i, end - i) : "#";
    i = end - 1;
  }
  return out;
}

class SweepSandbox : public HelperSandbox {
 public:
  SweepSandbox() {
    WriteMatchingManifests();
    manifest_ = dir().ReadFile("work/manifest.dat");
  }

  Outcome Run(const Package& package, const std::string& bytes, const char* threads) const {
    Outcome outcome;
    std::error_code ignored;
    fs::remove(LogPath(), ignored);
    if (!WriteBytes(PackagePath(), bytes)) {
      outcome.problem = "cannot write the package";
      return outcome;
    }
    ProcessLimits limits;
    limits.time_limit = std::chrono::seconds(20);
    const ProcessResult result =
        RunLimited(PackageArgs(), limits, {{"OMBREL_EXTRACT_THREADS", threads}});
    outcome.exit_code = result.exit_code;
    if (result.timed_out) {
      outcome.problem = "hang: killed after 20 s";
      return outcome;
    }
    if (result.signal != 0) {
      outcome.problem = "crash: signal " + std::to_string(result.signal);
      return outcome;
    }
    if (result.exit_code != 0 && result.exit_code != kObservedFatalExit) {
      outcome.problem = "exit " + std::to_string(result.exit_code);
      return outcome;
    }
    if (const std::string outside = Outside(); !outside.empty()) {
      outcome.problem = "outside the staging folder: " + outside;
      return outcome;
    }
    const Lines lines = LogLines();
    const std::string last = lines.empty() ? "" : lines.back();
    if (result.exit_code == kObservedFatalExit) {
      const std::string reason = lines.size() < 2 ? "" : lines[lines.size() - 2];
      if (last != "Exit Code: 1603" || (reason.rfind("Failed to open zip file: ", 0) != 0 &&
                                        reason.rfind("Exception Updating rules: ", 0) != 0)) {
        outcome.problem = "1603 without its reason: " + reason + " / " + last;
        return outcome;
      }
      outcome.passed = true;
      outcome.tally = "1603: " + ReasonKind(reason);
      return outcome;
    }
    if (last != "Exit Code: 0" || lines.size() < 2 ||
        lines[lines.size() - 2] != "Extracting finished Successfully") {
      outcome.problem = "0 without its closing lines: " + last;
      return outcome;
    }
    outcome.problem = CheckStaging(package, bytes, outcome.tally);
    outcome.passed = outcome.problem.empty();
    return outcome;
  }

  // What a run left, for comparing runs in two sandboxes: the log without
  // its header (which holds the time) and the sandbox's path, and every
  // entry below the staging folder with its bytes.
  std::pair<Lines, std::map<std::string, std::string>> Left() const {
    Lines log = LogLines();
    if (!log.empty()) log.erase(log.begin());
    const std::string root = ArgumentPath(dir().Join(""));
    for (std::string& line : log) {
      for (size_t at = line.find(root); at != std::string::npos; at = line.find(root, at)) {
        line.replace(at, root.size(), "{BOX}");
      }
    }
    return {log, StagedFiles()};
  }

 private:
  // Entries that are not the sandbox's own and lie outside the staging folder.
  std::string Outside() const {
    const Lines& owned = OwnedEntries();
    for (const std::string& entry : OutsideStaging()) {
      if (std::find(owned.begin(), owned.end(), entry) == owned.end()) return entry;
    }
    return std::string();
  }

  // A run that ended with 0: the staging folder holds exactly what the
  // variant's central directory lists. When that directory names the
  // package's entries, or the first of them, the tree and every byte are
  // compared; when damage renamed an entry, every entry that kept its name
  // must be there, and every file must hold the bytes of one of the
  // package's entries.
  std::string CheckStaging(const Package& package, const std::string& bytes,
                           std::string& tally) const {
    const std::string staging = StagingRelative("42");
    const Lines tree = dir().ListTree(staging);
    const std::optional<Lines> names = CentralNames(bytes);
    const bool readable = names.has_value();
    bool same_names = readable && names->size() <= package.entries.size();
    for (size_t i = 0; same_names && i < names->size(); ++i) {
      same_names = (*names)[i] == package.entries[i].name;
    }
    // A directory that this test cannot read (an end record cut short, a
    // record running into the end record) may still be read by a lenient
    // reader, but then only as the whole package.
    if (!readable || same_names) {
      const size_t count = readable ? names->size() : package.entries.size();
      if (tree != ExpectedTree(package, count)) return "0, but the staging tree differs";
      for (size_t i = 0; i < count; ++i) {
        const PackageEntry& entry = package.entries[i];
        if (entry.name.back() == '/') continue;
        if (dir().ReadFile(staging + "/" + entry.name) != entry.content) {
          return "0, but " + entry.name + " holds other bytes";
        }
      }
      if (dir().ReadFile(staging + "/manifest.dat") != manifest_) {
        return "0, but manifest.dat holds other bytes";
      }
      tally = !readable ? "exit 0: the whole package, from records this test does not read"
              : count == package.entries.size() ? "exit 0: the whole package"
                                                : "exit 0: the entries that the directory counts";
      return std::string();
    }
    std::set<std::string> contents = {manifest_};
    for (const PackageEntry& entry : package.entries) contents.insert(entry.content);
    for (const std::string& entry : tree) {
      if (entry.back() == '/') continue;
      if (contents.count(dir().ReadFile(staging + "/" + entry)) == 0) {
        return "0, but " + entry + " holds bytes of no entry";
      }
    }
    // The entries that kept their names are all there (a renamed one may
    // have taken the name of another and written its bytes there). Folders
    // are made as on Windows, where names that differ in ASCII case only
    // are one folder, spelled as the first of them.
    auto lower = [](std::string text) {
      for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      return text;
    };
    std::set<std::string> present;
    for (const std::string& entry : tree) present.insert(lower(entry));
    for (size_t i = 0; i < names->size() && i < package.entries.size(); ++i) {
      const std::string& name = package.entries[i].name;
      if ((*names)[i] == name && present.count(lower(name)) == 0) {
        return "0, but " + name + " is missing";
      }
    }
    tally = "exit 0: entries renamed by the damage";
    return std::string();
  }

  std::string manifest_;
};

size_t Stride() {
  if (const char* text = std::getenv("OMBREL_SWEEP_STRIDE")) {
    const long stride = std::strtol(text, nullptr, 10);
    if (stride > 0) return static_cast<size_t>(stride);
  }
#if defined(_WIN32)
  return 40;
#elif defined(__SANITIZE_ADDRESS__)
  return 4;
#elif defined(__SANITIZE_THREAD__)
  return 8;
#else
  return 1;
#endif
}

// OMBREL_EXTRACT_THREADS of every variant's run.
constexpr char kPoolThreads[] = "4";

size_t CompareEvery() {
  if (const char* text = std::getenv("OMBREL_SWEEP_COMPARE_EVERY")) {
    const long every = std::strtol(text, nullptr, 10);
    if (every > 0) return static_cast<size_t>(every);
  }
  return 8;
}

TEST(DamageSweepTest, EveryDamagedPackageEndsWithTheWholePackageOrAReason) {
  const Package package = MakePackage();
  const std::vector<Variant> all = MakeVariants(package);
  std::vector<const Variant*> variants;
  for (size_t i = 0; i < all.size(); i += Stride()) variants.push_back(&all[i]);

  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::unique_ptr<SweepSandbox>> sandboxes;
  std::vector<std::unique_ptr<SweepSandbox>> one_thread;  // for the comparisons
  for (unsigned i = 0; i < workers; ++i) {
    sandboxes.push_back(std::make_unique<SweepSandbox>());
    one_thread.push_back(std::make_unique<SweepSandbox>());
  }

  // The undamaged package extracts whole.
  const Outcome clean = sandboxes[0]->Run(package, package.bytes, kPoolThreads);
  ASSERT_TRUE(clean.passed) << clean.problem;
  ASSERT_EQ(clean.tally, "exit 0: the whole package");

  std::atomic<size_t> next{0};
  std::mutex mutex;
  size_t compared = 0;
  std::map<std::string, size_t> tallies;
  std::vector<std::string> problems;
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (size_t i = next++; i < variants.size(); i = next++) {
        const Variant& variant = *variants[i];
        const std::string bytes = Apply(package.bytes, variant);
        Outcome outcome = sandboxes[w]->Run(package, bytes, kPoolThreads);
        if (outcome.passed && i % CompareEvery() == 0) {
          const Outcome alone = one_thread[w]->Run(package, bytes, "1");
          if (alone.exit_code != outcome.exit_code ||
              one_thread[w]->Left() != sandboxes[w]->Left()) {
            outcome.passed = false;
            outcome.problem = "the pool left another log or tree than one thread";
          }
          std::lock_guard<std::mutex> lock(mutex);
          ++compared;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (outcome.passed) {
          ++tallies[outcome.tally];
        } else {
          problems.push_back(variant.where + ": " + outcome.problem);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  size_t successes = 0, failures = 0;
  std::cout << "damage sweep: " << variants.size() << " variants of a package of "
            << package.entries.size() << " entries (" << package.bytes.size() << " bytes), "
            << all.size() << " in all, every " << Stride() << " run\n";
  for (const auto& [tally, count] : tallies) {
    (tally.rfind("exit 0", 0) == 0 ? successes : failures) += count;
    std::cout << "  " << count << "  " << tally << "\n";
  }
  std::cout << "  successes " << successes << ", failures " << failures << ", faults "
            << problems.size() << "; " << compared << " also run on one thread, the same"
            << std::endl;
  EXPECT_EQ(successes + failures + problems.size(), variants.size());
  for (size_t i = 0; i < problems.size() && i < 30; ++i) ADD_FAILURE() << problems[i];
  EXPECT_TRUE(problems.empty()) << problems.size() << " variants ended in a fault";
}

// Found by the sweep: minizip reads a header field past the end of the file as
// 0 and takes that for success, so a package cut right after the signature of
// its end record opened as an archive without entries, and the run reported
// 0 with nothing staged. Every cut inside the end record must fail the open.
TEST(DamageSweepTest, EndRecordCutShortFailsTheOpen) {
  RawZipBuilder builder;
  builder.AddStored("rules/", "");
  builder.AddDeflated("rules/a.json", RuleText(500, 1));
  RawLayout layout;
  const std::string bytes = builder.Build(&layout);
  TempDir dir;
  for (size_t length = layout.end_record; length < bytes.size(); ++length) {
    SCOPED_TRACE(length - layout.end_record);
    ASSERT_TRUE(WriteBytes(dir.Join("cut.zip"), bytes.substr(0, length)));
    ZipArchive archive;
    EXPECT_FALSE(archive.Open(dir.Join("cut.zip")));
    EXPECT_TRUE(archive.Entries().empty());
  }
  ASSERT_TRUE(WriteBytes(dir.Join("whole.zip"), bytes));
  ZipArchive archive;
  EXPECT_TRUE(archive.Open(dir.Join("whole.zip")));
  EXPECT_EQ(archive.Entries().size(), 2u);
}

}  // namespace
}  // namespace ombrel::testing
