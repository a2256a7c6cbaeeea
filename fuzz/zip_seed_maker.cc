// Writes the seed archives of zip_extract_fuzzer: the shapes that the tests
// build, small enough for the fuzzer to mutate quickly.
//
//   zip_seed_maker FOLDER
#include <cstdio>
#include <string>

#include "testing/zip_builder.h"

namespace {

using ombrel::testing::RawZipBuilder;
using ombrel::testing::ZipBuilder;
using ombrel::testing::ZipEntryOptions;
using ombrel::testing::ZipMethod;

const ZipEntryOptions kStored{ZipMethod::kStored};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zip_seed_maker FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  bool written = true;
  // Generic over the builder type, so the same lambda takes chained ZipBuilder temporaries and the
  // named RawZipBuilder objects below.
  const auto write = [&](const char* name, const auto& builder) {
    // Write stands before && written so that it still runs after an earlier failure; swapped, one
    // failed archive would skip all later ones. Once false, the flag stays false.
    written = builder.Write(folder + "/" + name + ".zip") && written;
  };

  write("no_entries", ZipBuilder());
  write("package", ZipBuilder()
                       .Folder("rules/")
                       .Folder("rules/win/")
                       .File("rules/win/a.json", "{\"rule\": \"a\", \"level\": 1}")
                       .File("rules/b.txt", "stored text", kStored)
                       .File("empty.txt", "", kStored)
                       .File("rules/win/repeat.json", std::string(4096, 'r')));
  write("no_folder_entries", ZipBuilder().File("rules/win/a.json", "{}"));
  write("backslash_names", ZipBuilder().Folder("rules\\").File("rules\\a.json", "{}", kStored));
  write("dot_slash", ZipBuilder().File("./a.json", "dot"));
  // Distinct names to the archive, but one file where the file system ignores case. The contents
  // differ, so the entry that wins can be told.
  write("case_twins", ZipBuilder().File("A.json", "upper").File("a.json", "lower"));
  write("duplicates", ZipBuilder().File("a.json", "first").File("a.json", "second", kStored));
  ZipEntryOptions zip64;
  zip64.zip64 = true;
  // 300 bytes need no 64-bit sizes; the option alone asks for the zip64 form.
  write("zip64_local", ZipBuilder().File("big/a.bin", std::string(300, 'z'), zip64));
  ZipEntryOptions utf8;
  utf8.utf8_flag = true;
  // The same letters in two encodings: C3 A9 is é in UTF-8, 82 is é in code page 437. A hex escape
  // runs on through every hex digit after it, so a name with a letter from a to f there would need
  // a split literal.
  write("names_beyond_ascii", ZipBuilder()
                                  .File("r\xC3\xA8gles/\xC3\xA9.json", "utf8", utf8)
                                  .File("\x82t\x82.json", "cp437", kStored));
  // Various ways out of the target folder: a/../../b.json enters one level and climbs two, ending
  // one above. ok.json is an ordinary name among them.
  write("unsafe_names", ZipBuilder()
                            .File("../x.dll", "up")
                            .File("/abs.json", "rooted")
                            .File("C:evil.json", "drive")
                            .File("a/../../b.json", "up twice")
                            .File("rules/..\\..\\x.json", "mixed")
                            .Folder("../up/")
                            .File("ok.json", "ok"));

  RawZipBuilder prefixed;
  prefixed.set_prefix("MZ a self-extractor stub");
  prefixed.AddStored("a.json", "{\"a\": 1}");
  prefixed.AddDeflated("b/c.json", "{\"c\": [1, 2, 3]}");
  write("raw_prefixed", prefixed);

  RawZipBuilder zip64_end;
  zip64_end.set_zip64_end(true);
  zip64_end.AddDeflated("a.json", "zip64 end records");
  zip64_end.AddStored("b.json", "b").zip64 = true;
  write("raw_zip64", zip64_end);

  RawZipBuilder bad_crc;
  // AddStored hands back the entry for changes; flipping the lowest bit makes the checksum differ
  // from whatever value it held.
  bad_crc.AddStored("a.json", "checked").crc ^= 1;
  write("raw_bad_crc", bad_crc);

  RawZipBuilder other_local_name;
  other_local_name.AddDeflated("a.json", "central name wins").local_name = "zz.json";
  write("raw_local_name_differs", other_local_name);

  return written ? 0 : 1;
}
