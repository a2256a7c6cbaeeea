// End-to-end runs of the built helper on packages that the tests make: the
// log, the exit status and the staged tree, for sound, damaged and hostile
// archives. Every package of the table runs with one thread and with eight
// (OMBREL_EXTRACT_THREADS), and the two runs must write the same log lines
// and leave the same tree.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_helper.h"
#include "testing/zip_builder.h"

namespace ombrel::testing {
namespace {

using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;  // folders map to "/"

// Prefix of the first log line. The rest of that line holds the time of the run, so TypicalRun
// matches no more than this.
const char kHeaderStart[] = "######## Extracting Trace Rules - ";
const char kManifestDat[] = "{\"SupportedClientVersions\": [\"10.7.3.0\"]}\n";

// Replaces from left to right and goes on behind the inserted text, so a `to` that contains `from`
// is not replaced again: "aa" with "a" to "aa" gives "aaaa". `from` must not be empty, as an empty
// string is found at each position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A sandbox with the manifests of a passing gate; the package goes to its
// package path.
class PackageSandbox : public HelperSandbox {
 public:
  // The manifests are in place as soon as the object exists, so a test has only the package left
  // to write before it runs the helper.
  PackageSandbox() { WriteMatchingManifests(); }
  /// A package run on `threads` threads (OMBREL_EXTRACT_THREADS).
  int RunOn(const char* threads) const {
    return Run(PackageArgs(), {{"OMBREL_EXTRACT_THREADS", threads}});
  }
  // The log without its header line (which holds the time), the sandbox's
  // paths written as {S} (the staging folder), {Z} (the package) and {D}
  // (the data root), so that runs in two sandboxes compare.
  Lines ComparableLog() const {
    Lines lines = AfterRunHeader(LogLines());
    for (std::string& line : lines) {
      // The innermost call runs first: staging folder, then package, then data root. If one of the
      // first two paths begins with the data root, replacing the root earlier would break that
      // path up and {S} or {Z} would find no match.
      line = Replace(Replace(Replace(line, StagingFolder("42"), "{S}"), ZipArgument(), "{Z}"),
                     DataRoot(), "{D}");
    }
    return lines;
  }
};

// The lines of the last run of a log that holds several.
Lines LastRun(const Lines& lines) {
  // Stays 0 when no header line is found, and then the whole list is returned. That matters
  // because ComparableLog has already taken a header off.
  size_t start = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Overwritten at each header, so the last one wins: headers at 20 and 41 give a start of 42. A
    // header in the last place gives start == size, which is still a valid, empty range.
    if (lines[i].rfind(kRunHeaderStart, 0) == 0) start = i + 1;
  }
  return Lines(lines.begin() + static_cast<ptrdiff_t>(start), lines.end());
}

// What a machine short of descriptors or memory gives a run: the run on
// eight threads ends as the run on one does, with the same lines and the
// same tree, a previous staging in place (its clean-out needs descriptors
// too). A worker that meets the limit hands its step back. Many entries in
// little address space: what a run holds for each entry must still fit
// beside what its threads take.
TEST(ExtractE2eTest, ResourceLimitsGiveTheOneThreadResult) {
  const struct {
    const char* why;
    // Each case restricts one resource and has -1 for the other.
    int64_t open_files;
    int64_t address_space;
    int empty_files;  // else the package of 241 files
  } cases[] = {
      {"10 descriptors", 10, -1, 0},
      {"12 descriptors", 12, -1, 0},
      {"16 descriptors", 16, -1, 0},
      {"24 descriptors", 24, -1, 0},
      {"80 MB of address space", -1, 80'000'000, 0},
      {"120 MB of address space", -1, 120'000'000, 0},
      {"20,000 empty files in 60 MB of address space", -1, 60'000'000, 20'000},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    ProcessLimits limits;
    limits.open_files_limit = test.open_files;
    limits.address_space_limit = test.address_space;
    PackageSandbox one;
    PackageSandbox eight;
    // An empty string means that the limits can be applied. GTEST_SKIP returns from the test body,
    // so the cases after this one are not run either.
    if (const std::string why = LimitsUnavailable(limits, one.WorkFolder()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // Both sandboxes get the same package and one run without the limits, so the two limited runs
    // start from equal staging folders and equal logs.
    for (PackageSandbox* sandbox : {&one, &eight}) {
      ZipBuilder package;
      if (test.empty_files > 0) {
        for (int file = 0; file < test.empty_files; ++file) {
          package.File("rules/r" + std::to_string(file) + ".json", "");
        }
      } else {
        // 12 folders of 20 files give 240, from 200 to 1,150 bytes long (200 + 19 * 50); big.txt
        // makes it 241.
        for (int folder = 0; folder < 12; ++folder) {
          for (int file = 0; file < 20; ++file) {
            package.File("f" + std::to_string(folder) + "/r" + std::to_string(file) + ".json",
                         std::string(200 + file * 50, 'x'));
          }
        }
        package.File("big.txt", std::string(2 * 1024 * 1024, 'b'));
      }
      ASSERT_TRUE(package.Write(sandbox->PackagePath()));
      // Stops the test unless the first run succeeds, since the limited run would otherwise have
      // no complete staging to clean out. It also puts a first run into the log, which LastRun
      // drops below.
      ASSERT_EQ(sandbox->RunPackage(), 0);  // the previous staging
    }
    // The exit status of this run is not checked against a fixed value. Whether it succeeds or
    // fails under the limit, it is the reference that the run on eight threads must match.
    const ProcessResult alone =
        one.RunLimited(one.PackageArgs(), limits, {{"OMBREL_EXTRACT_THREADS", "1"}});
    const ProcessResult pooled =
        eight.RunLimited(eight.PackageArgs(), limits, {{"OMBREL_EXTRACT_THREADS", "8"}});
    EXPECT_EQ(pooled.exit_code, alone.exit_code);
    // Checked apart from the exit code, so that a run ended by a signal cannot pass because the
    // codes happen to agree.
    EXPECT_EQ(pooled.signal, 0);
    EXPECT_EQ(LastRun(eight.ComparableLog()), LastRun(one.ComparableLog()));
    // Compared inside EXPECT_TRUE because a failed EXPECT_EQ would print the trees, including the
    // 2 MiB of big.txt.
    EXPECT_TRUE(eight.StagedFiles() == one.StagedFiles());
  }
}

// Matches the whole log, line by line. The table in Packages has the same package but looks at the
// end of the log, on one thread and on eight.
TEST(ExtractE2eTest, TypicalRun) {
  PackageSandbox sandbox;
  ASSERT_TRUE(ZipBuilder()
                  .Folder("rules/")
                  .Folder("rules/win/")
                  .File("rules/win/process.json", "{\"rule\": \"process\"}")
                  .File("rules/win/registry.json", std::string(20000, 'r'), {ZipMethod::kStored})
                  .File("rules/index.json", "[]")
                  .Write(sandbox.PackagePath()));
  EXPECT_EQ(sandbox.RunPackage(), 0);

  const std::string s = sandbox.StagingFolder("42");
  const std::string zip = sandbox.ZipArgument();
  const Lines expected = {
      "Parameter: content_version = 5.2.0.42",
      "Parameter: zip_file = " + zip,
      "Parameter: data_path = " + sandbox.DataPath(),
      "Getting EDR component version from JSON",
      "EDR component version: 10.7.3.12",
      "Getting supported versions from manifest.dat",
      "Checking EDR component version against supported version: 10.7.3.0",
      "Get Data Access to " + sandbox.DataRoot(),
      "Creating temp folder: " + s,
      "Created temp folder: " + s,
      "Iterating over folder: rules",
      "Iterating over folder: rules/win",
      "Expanding " + zip + " to " + s,
      "Extracting rules\\win\\process.json to " + s + "\\rules\\win\\process.json",
      "Extracting rules\\win\\registry.json to " + s + "\\rules\\win\\registry.json",
      "Extracting rules\\index.json to " + s + "\\rules\\index.json",
      "Extracting finished Successfully",
      "Exit Code: 0",
  };
  const Lines lines = sandbox.LogLines();
  // Must stop the test on an empty log, because lines[0] and begin() + 1 below need a first line.
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(lines[0].rfind(kHeaderStart, 0), 0u) << lines[0];
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()), expected);
  EXPECT_EQ(sandbox.StagedFiles(), (Tree{
                                       {"manifest.dat", kManifestDat},
                                       {"rules/", "/"},
                                       {"rules/index.json", "[]"},
                                       {"rules/win/", "/"},
                                       {"rules/win/process.json", "{\"rule\": \"process\"}"},
                                       {"rules/win/registry.json", std::string(20000, 'r')},
                                   }));
  // Compares what lies outside the staging folder with the sandbox's own entries, so a stray file
  // left by the helper fails the test.
  EXPECT_EQ(sandbox.OutsideStaging(), HelperSandbox::OwnedEntries());
}

TEST(ExtractE2eTest, Packages) {
  // Gives "0,31,62,93," and so on. Varied digits keep the deflated data well beyond the 30th byte,
  // which the flipped-byte case changes; a run of one letter would shrink to a few bytes.
  const std::string flipped_text = [] {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += std::to_string(i * 31) + ",";
    return text;
  }();
  struct {
    const char* why;
    // Called twice for a case, once for each sandbox, so it must write the same package each time.
    std::function<bool(const std::string&)> write;
    // The status of the process, the same for both thread counts. The "Exit Code" line in the log
    // is matched separately, through last_lines.
    int exit;
    // The log's last lines, {S} for the staging folder, {Z} for the zip
    // argument; a line ending in '*' is matched as a prefix.
    Lines last_lines;
    Tree staged;  // besides manifest.dat
  } cases[] = {
      {"stored and deflated entries",
       [](const std::string& path) {
         return ZipBuilder()
             .File("stored.txt", "stored", {ZipMethod::kStored})
             .File("deflated.txt", std::string(5000, 'd'))
             .Write(path);
       },
       0,
       {"Extracting deflated.txt to {S}\\deflated.txt", "Extracting finished Successfully",
        "Exit Code: 0"},
       {{"stored.txt", "stored"}, {"deflated.txt", std::string(5000, 'd')}}},
      {"empty entries",
       [](const std::string& path) {
         return ZipBuilder().File("empty.txt", "").File("rules/empty.json", "").Write(path);
       },
       0,
       {"Extracting finished Successfully", "Exit Code: 0"},
       {{"empty.txt", ""}, {"rules/", "/"}, {"rules/empty.json", ""}}},
      {"an archive without entries",
       [](const std::string& path) { return ZipBuilder().Write(path); },
       0,
       {"Created temp folder: {S}", "Expanding {Z} to {S}", "Extracting finished Successfully",
        "Exit Code: 0"},
       {}},
      {"no folder entries",
       [](const std::string& path) {
         // The log names only the folder that holds the file, rules/win, but its parent rules/
         // must be staged as well.
         return ZipBuilder().File("rules/win/a.json", "a").Write(path);
       },
       0,
       {"Created temp folder: {S}", "Iterating over folder: rules/win", "Expanding {Z} to {S}",
        "Extracting rules\\win\\a.json to {S}\\rules\\win\\a.json",
        "Extracting finished Successfully", "Exit Code: 0"},
       {{"rules/", "/"}, {"rules/win/", "/"}, {"rules/win/a.json", "a"}}},
      {"names ending in '\\'",
       [](const std::string& path) {
         return ZipBuilder()
             .Folder("rules\\")
             .Folder("rules\\empty\\")
             .File("rules\\a.json", "a")
             .Write(path);
       },
       0,
       {"Iterating over folder: rules", "Iterating over folder: rules\\empty",
        "Expanding {Z} to {S}", "Extracting rules\\a.json to {S}\\rules\\a.json",
        "Extracting finished Successfully", "Exit Code: 0"},
       {{"rules/", "/"}, {"rules/a.json", "a"}, {"rules/empty/", "/"}}},
      {"./a.json",
       [](const std::string& path) { return ZipBuilder().File("./a.json", "a").Write(path); },
       0,
       {"Iterating over folder: .", "Expanding {Z} to {S}",
        "Extracting .\\a.json to {S}\\.\\a.json", "Extracting finished Successfully",
        "Exit Code: 0"},
       {{"a.json", "a"}}},
      // Two entries that Windows takes for one file: refused before any
      // folder is made (on every system, so that a package stages the same).
      {"case twins and duplicate names",
       [](const std::string& path) {
         // The error names the second twin, a.json, and stands where the "Expanding" line would
         // be. The folder lines are logged before it, yet neither Rules nor rules is in the staged
         // tree.
         return ZipBuilder()
             .File("A.json", "upper")
             .File("a.json", "lower")
             .File("Rules/x.json", "x")
             .File("rules/y.json", "y")
             .Write(path);
       },
       kObservedFatalExit,
       {"Iterating over folder: Rules", "Iterating over folder: rules",
        "Exception Updating rules: Failed to extract a.json: the package holds this file twice",
        "Exit Code: 1603"},
       {}},
      {"Zip64 records",
       [](const std::string& path) {
         // The contents are tiny, so nothing here needs Zip64. The case shows that the records are
         // read wherever they are present, in the entries and at the end of the archive.
         RawZipBuilder zip;
         zip.AddStored("rules/a.json", "a").zip64 = true;
         zip.AddDeflated("rules/b.json", std::string(3000, 'b')).zip64 = true;
         zip.set_zip64_end(true);
         return zip.Write(path);
       },
       0,
       {"Extracting finished Successfully", "Exit Code: 0"},
       {{"rules/", "/"}, {"rules/a.json", "a"}, {"rules/b.json", std::string(3000, 'b')}}},
      {"a flipped byte in a stored entry",
       [](const std::string& path) {
         RawZipBuilder zip;
         zip.AddStored("good.txt", "good");
         zip.AddStored("bad.txt", std::string(1000, 'x'));
         RawLayout layout;
         std::string bytes = zip.Build(&layout);
         // data[1] is where the content of bad.txt, the second entry, begins. The flip turns one
         // 'x' (0x78) into 'X' (0x58) and leaves sizes and headers intact, so only the CRC can
         // reveal it. The damaged file must not remain in the tree, while good.txt does.
         bytes[layout.data[1] + 500] ^= 0x20;
         return WriteBytes(path, bytes);
       },
       kObservedFatalExit,
       {"Extracting bad.txt to {S}\\bad.txt",
        "Exception Updating rules: Failed to extract bad.txt: CRC mismatch", "Exit Code: 1603"},
       {{"good.txt", "good"}}},
      {"a flipped byte in a deflated entry",
       [&flipped_text](const std::string& path) {
         RawZipBuilder zip;
         zip.AddStored("good.txt", "good");
         zip.AddDeflated("bad.txt", flipped_text);
         RawLayout layout;
         std::string bytes = zip.Build(&layout);
         // A changed bit in deflated data may break the stream or just yield wrong bytes, so the
         // reason in the expected message is left open with '*'.
         bytes[layout.data[1] + 30] ^= 0x04;
         return WriteBytes(path, bytes);
       },
       kObservedFatalExit,
       {"Extracting bad.txt to {S}\\bad.txt",
        "Exception Updating rules: Failed to extract bad.txt: *", "Exit Code: 1603"},
       {{"good.txt", "good"}}},
      {"a truncated archive",
       [](const std::string& path) {
         RawZipBuilder zip;
         zip.AddStored("a.txt", std::string(400, 'a'));
         zip.AddStored("b.txt", std::string(400, 'b'));
         const std::string bytes = zip.Build();
         // A ZIP archive ends with its end-of-central-directory record, 22 bytes long without a
         // comment. Cutting 30 bytes removes it and the last 8 bytes before it, so opening fails
         // before any entry is extracted.
         return WriteBytes(path, bytes.substr(0, bytes.size() - 30));
       },
       kObservedFatalExit,
       {"Created temp folder: {S}", "Failed to open zip file: {Z}", "Exit Code: 1603"},
       {}},
      {"a typical package",
       [](const std::string& path) {
         return ZipBuilder()
             .Folder("rules/")
             .Folder("rules/win/")
             .File("rules/win/process.json", "{\"rule\": \"process\"}")
             .File("rules/win/registry.json", std::string(20000, 'r'), {ZipMethod::kStored})
             .File("rules/index.json", "[]")
             .Write(path);
       },
       0,
       {"Iterating over folder: rules", "Iterating over folder: rules/win", "Expanding {Z} to {S}",
        "Extracting rules\\win\\process.json to {S}\\rules\\win\\process.json",
        "Extracting rules\\win\\registry.json to {S}\\rules\\win\\registry.json",
        "Extracting rules\\index.json to {S}\\rules\\index.json",
        "Extracting finished Successfully", "Exit Code: 0"},
       {{"rules/", "/"},
        {"rules/index.json", "[]"},
        {"rules/win/", "/"},
        {"rules/win/process.json", "{\"rule\": \"process\"}"},
        {"rules/win/registry.json", std::string(20000, 'r')}}},
      {"unsafe names beside safe ones",
       [](const std::string& path) {
         // An unsafe name is skipped and logged in its place among the other entries. It does not
         // fail the run: the exit status is 0 and good.txt is staged.
         RawZipBuilder zip;
         zip.AddStored("../evil.txt", "evil");
         zip.AddStored("good.txt", "good");
         zip.AddStored("/abs.txt", "evil");
         return zip.Write(path);
       },
       0,
       {"Skipping unsafe entry: ../evil.txt", "Extracting good.txt to {S}\\good.txt",
        "Skipping unsafe entry: /abs.txt", "Extracting finished Successfully", "Exit Code: 0"},
       {{"good.txt", "good"}}},
      {"a file entry where a folder entry stands",
       [](const std::string& path) {
         // The clash is found although the file comes first in the archive, and before folders are
         // made: not even a/ is in the staged tree.
         return ZipBuilder().File("a/b", "file").Folder("a/b/").Write(path);
       },
       kObservedFatalExit,
       {"Iterating over folder: a/b",
        "Exception Updating rules: Failed to extract a\\b: the package holds a folder of the "
        "same name",
        "Exit Code: 1603"},
       {}},
      {"a file whose name the file system cannot hold",
       [](const std::string& path) {
         // 300 characters exceed the 255 that common file systems allow for one name. The error
         // number differs between systems, hence the '*'. Unlike the name clashes above, this
         // shows up during extraction, so a.txt is already staged.
         return ZipBuilder().File("a.txt", "a").File(std::string(300, 'n'), "n").Write(path);
       },
       kObservedFatalExit,
       {"Exception Updating rules: Failed to extract " + std::string(300, 'n') +
            ": cannot create the file (error *",
        "Exit Code: 1603"},
       {{"a.txt", "a"}}},
      {"a failure after many files, with many after it",
       [](const std::string& path) {
         RawZipBuilder zip;
         for (int i = 0; i < 100; ++i) zip.AddStored("before/" + std::to_string(i), "b");
         // Only the recorded CRC is wrong, so the content is read in full before the entry fails.
         zip.AddStored("bad.txt", "bad").crc ^= 1;
         // With eight workers some of these may be under way when bad.txt fails. The result must
         // still be that of one thread: no after/ file in the log or the tree.
         for (int i = 0; i < 100; ++i) zip.AddStored("after/" + std::to_string(i), "a");
         return zip.Write(path);
       },
       kObservedFatalExit,
       {"Extracting bad.txt to {S}\\bad.txt",
        "Exception Updating rules: Failed to extract bad.txt: CRC mismatch", "Exit Code: 1603"},
       [] {
         // All 100 files before the failure and none after it. The after/ folder is there all the
         // same, since folders are made before the files are extracted.
         Tree tree = {{"before/", "/"}, {"after/", "/"}};
         for (int i = 0; i < 100; ++i) tree["before/" + std::to_string(i)] = "b";
         return tree;
       }()},
      {"a bzip2 entry",
       [](const std::string& path) {
         RawZipBuilder zip;
         RawEntry& entry = zip.AddStored("rules.json", "BZh91AY&SY compressed bytes");
         // 12 is the ZIP method number of bzip2. The entry is refused for its method, so its
         // content need not be a valid bzip2 stream.
         entry.method = 12;
         return zip.Write(path);
       },
       kObservedFatalExit,
       {"Extracting rules.json to {S}\\rules.json",
        "Exception Updating rules: Failed to extract rules.json: unsupported compression method 12",
        "Exit Code: 1603"},
       {}},
      {"a count of one for two records",
       [](const std::string& path) {
         RawZipBuilder zip;
         zip.AddStored("a.txt", "a");
         zip.AddStored("b.txt", "b");
         // The end record now claims one entry where the central directory holds two; the archive
         // is refused as a whole instead of staging a.txt alone.
         zip.set_entry_count(1);
         return zip.Write(path);
       },
       kObservedFatalExit,
       {"Created temp folder: {S}", "Failed to open zip file: {Z}", "Exit Code: 1603"},
       {}},
      {"a thousand records of one deflated entry",
       [](const std::string& path) {
         RawZipBuilder zip;
         const std::string content(64 * 1024, 'z');
         const std::string data = Deflate(content);
         const uint32_t crc = Crc32(content);
         // Only the first record carries data, but each declares the full sizes and CRC. Together
         // they claim 1,000 * 65,536 = 65,536,000 bytes from one small stream. Names f1000 to
         // f1999 all have five characters, as the first has.
         for (int i = 0; i < 1000; ++i) {
           // Each record as the first, with a name of the same length.
           RawEntry& entry = zip.AddStored("f" + std::to_string(1000 + i), "");
           entry.method = 8;
           entry.data = i == 0 ? data : "";
           entry.compressed_size = data.size();
           entry.uncompressed_size = content.size();
           entry.crc = crc;
         }
         RawLayout layout;
         std::string bytes = zip.Build(&layout);
         // Starts at 1 because the first record already points to its own data.
         for (size_t i = 1; i < layout.central_headers.size(); ++i) {
           // Bytes 42 to 45 of a central header hold the offset of the local header. Zero sends
           // each record to the start of the archive, where the first entry stands.
           for (int b = 0; b < 4; ++b) bytes[layout.central_headers[i] + 42 + b] = 0;
         }
         return WriteBytes(path, bytes);
       },
       kObservedFatalExit,
       {"Created temp folder: {S}", "Failed to open zip file: {Z}", "Exit Code: 1603"},
       {}},
      {"a deflate stream longer than its declared size",
       [](const std::string& path) {
         RawZipBuilder zip;
         const std::string text(44000, 't');
         RawEntry& entry = zip.AddDeflated("rules.json", text);
         entry.uncompressed_size = 100;
         // The CRC fits the first 100 bytes, so a reader that stopped at the declared size would
         // find nothing wrong. Only noticing that the stream goes on, to 44,000 bytes, makes the
         // entry fail.
         entry.crc = Crc32(text.substr(0, 100));
         return zip.Write(path);
       },
       kObservedFatalExit,
       {"Exception Updating rules: Failed to extract rules.json: the data is longer than its "
        "declared size",
        "Exit Code: 1603"},
       {}},
      {"a name that Windows takes for a device",
       [](const std::string& path) {
         // Windows reserves AUX with any extension. The name is refused on other systems too, but
         // only when the file's turn comes, so rules/ already exists.
         return ZipBuilder().File("rules/aux.json", "{}").Write(path);
       },
       kObservedFatalExit,
       {"Extracting rules\\aux.json to {S}\\rules\\aux.json",
        "Exception Updating rules: Failed to extract rules\\aux.json: the name cannot be stored "
        "on Windows",
        "Exit Code: 1603"},
       {{"rules/", "/"}}},
      {"one folder in two encodings",
       [](const std::string& path) {
         // Byte 0x82 is é in code page 437, and C3 A9 is é in UTF-8. Both spellings must lead to
         // one folder, staged under the UTF-8 name with the files of both.
         return ZipBuilder()
             .Folder("\x82/")
             .Folder("\x82/sub/")
             .File("\x82/sub/a.txt", "a")
             .Folder("\xC3\xA9/")
             .File("\xC3\xA9/b.txt", "b")
             .Write(path);
       },
       0,
       {"Extracting finished Successfully", "Exit Code: 0"},
       {{"\xC3\xA9/", "/"},
        {"\xC3\xA9/b.txt", "b"},
        {"\xC3\xA9/sub/", "/"},
        {"\xC3\xA9/sub/a.txt", "a"}}},
      {"a central directory with a damaged header",
       [](const std::string& path) {
         RawZipBuilder zip;
         zip.AddStored("a.txt", "a");
         zip.AddStored("b.txt", "b");
         zip.AddStored("c.txt", "c");
         RawLayout layout;
         std::string bytes = zip.Build(&layout);
         // Breaks the signature of the third header, "PK" becoming "PQ". The headers of a.txt and
         // b.txt are intact, yet nothing may be staged from a directory that cannot be read to its
         // end.
         bytes[layout.central_headers[2] + 1] = 'Q';
         return WriteBytes(path, bytes);
       },
       kObservedFatalExit,
       {"Created temp folder: {S}", "Failed to open zip file: {Z}", "Exit Code: 1603"},
       {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    PackageSandbox sandbox;  // one thread
    PackageSandbox pooled;   // eight workers
    ASSERT_TRUE(test.write(sandbox.PackagePath()));
    ASSERT_TRUE(test.write(pooled.PackagePath()));
    EXPECT_EQ(sandbox.RunOn("1"), test.exit);
    EXPECT_EQ(pooled.RunOn("8"), test.exit);
    // Once the two runs are known to agree, the checks against the table below need only the
    // sandbox with one thread.
    EXPECT_EQ(pooled.ComparableLog(), sandbox.ComparableLog());
    EXPECT_EQ(pooled.StagedFiles(), sandbox.StagedFiles());
    EXPECT_EQ(pooled.OutsideStaging(), sandbox.OutsideStaging());
    const Lines lines = sandbox.LogLines();
    // Without this stop, a log shorter than the expected lines would make the unsigned index below
    // wrap around.
    ASSERT_GE(lines.size(), test.last_lines.size());
    for (size_t i = 0; i < test.last_lines.size(); ++i) {
      std::string want = Replace(Replace(test.last_lines[i], "{S}", sandbox.StagingFolder("42")),
                                 "{Z}", sandbox.ZipArgument());
      // Lines up the two ends: with 40 log lines and 3 expected ones, i = 0 reads lines[37].
      // Earlier lines are not matched against the table, only between the two runs.
      const std::string& got = lines[lines.size() - test.last_lines.size() + i];
      if (!want.empty() && want.back() == '*') {
        want.pop_back();
        // compare cuts the range to the length of `got`, so a line shorter than the prefix fails
        // the check and does not throw.
        EXPECT_EQ(got.compare(0, want.size(), want), 0) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    }
    // A copy, as the case is const. manifest.dat is added for failing packages too, even those
    // that could not be opened.
    Tree staged = test.staged;
    staged["manifest.dat"] = kManifestDat;
    EXPECT_EQ(sandbox.StagedFiles(), staged);
    EXPECT_EQ(sandbox.OutsideStaging(), HelperSandbox::OwnedEntries());
  }
}

TEST(ExtractE2eTest, UnsafeNamesLeaveNothingOutsideTheStagingFolder) {
  // Absolute paths, drive letters, a colon inside a name and ".." with either separator, for files
  // and for folders. rules/../a.json would end up inside the staging folder and is skipped all the
  // same: a ".." is refused wherever it leads.
  const std::string names[] = {
      "/a.json",
      "\\a.json",
      "/",
      "/rules/a.json",
      "C:/a.json",
      "C:a.json",
      "a:json",
      "../a.json",
      "..\\a.json",
      "rules/../../a.json",
      "rules/../a.json",
      "../../../../x.dll",
      "../rules/",
      "/rules/",
      "C:\\rules\\",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    PackageSandbox sandbox;
    RawZipBuilder zip;
    // A sound entry comes first, so the tree check below also shows that the unsafe name does not
    // stop the rest from being staged.
    zip.AddStored("good.txt", "good");
    zip.AddStored(name, "evil");
    ASSERT_TRUE(zip.Write(sandbox.PackagePath()));
    EXPECT_EQ(sandbox.RunPackage(), 0);
    const Lines lines = sandbox.LogLines();
    ASSERT_GE(lines.size(), 2u);
    // The last line is the exit code, so the success message is the one before it.
    EXPECT_EQ(lines[lines.size() - 2], "Extracting finished Successfully");
    // For "/" alone no skip line is required, but the checks of the trees below still apply to it.
    if (name != "/") {
      bool skipped = false;
      for (const std::string& line : lines)
        skipped |= line.rfind("Skipping unsafe entry: ", 0) == 0;
      EXPECT_TRUE(skipped);
    }
    // An exact comparison, so a skipped entry may not leave its parent behind either, such as a
    // rules/ folder from rules/../a.json.
    EXPECT_EQ(sandbox.StagedFiles(), (Tree{{"good.txt", "good"}, {"manifest.dat", kManifestDat}}));
    EXPECT_EQ(sandbox.OutsideStaging(), HelperSandbox::OwnedEntries());
  }
}

}  // namespace
}  // namespace ombrel::testing
