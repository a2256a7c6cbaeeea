// Tests of how entry names become paths: the name policy, and the parent rule
// that lists the archive's folders.
#include "archive/entry_name.h"

#include <string>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

// The names zip archives hold, and those beyond them for the Windows grammar
// (boost::filesystem::path's on Windows): network shares, device and
// long-path prefixes, drive-relative names. The rule reads bytes, so a
// name's other bytes never move a separator, whatever the ANSI code page.
TEST(WindowsParentPathTest, WindowsGrammar) {
  const struct {
    std::string name;
    std::string parent;
  } cases[] = {
      {"readme.txt", ""},
      {"rules/", "rules"},
      {"rules/win/", "rules/win"},
      {"rules/win/a.json", "rules/win"},
      {"rules//a.json", "rules"},
      {"rules\\win\\a.json", "rules\\win"},
      {"rules\\win\\", "rules\\win"},
      {"./a.json", "."},
      {"/a.json", "/"},  // only the root would remain: the root is the parent
      {"\\a.json", "\\"},
      {"C:/x", "C:/"},
      {"C:x", "C:"},
      {"a/b/../c", "a/b/.."},
      {"", ""},
      {"//server/share/a.json", "//server/share"},
      {"//server/share/", "//server/share"},
      {"//server/share", "//server/"},
      {"//server", ""},
      {"//", ""},
      {"///a", "/"},
      {"\\\\?\\C:\\a\\b", "\\\\?\\C:\\a"},
      {"\\\\?\\C:\\a", "\\\\?\\C:\\"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe"},
      {"C:", ""},
      {"C:\\", "C:"},
      {"C:\\a", "C:\\"},
      {"C:\\\\a", "C:\\"},
      {"C:a\\b", "C:a"},
      {"a:b/c", "a:b"},
      {"ab:c", "ab:"},
      {"/", ""},
      {"\\", ""},
      {"a//", "a"},
      {"/a/", "/a"},
      {"rules\\/a", "rules"},
      {"a/.", "a"},
      {"..", ""},
      {"\xE3\x81\x82/x.txt", "\xE3\x81\x82"},  // UTF-8 "あ": bytes code page 932 misreads
      {"\x82\xA0\\x.txt", "\x82\xA0"},         // bytes that are a character in 932
      // Names are UTF-8 or code page 437, where 5C is always '\', also after 83.
      {"\x83\x5C/x.txt", "\x83"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowsParentPath(c.name), c.parent);
  }
}

// The name policy, row by row: names that could reach outside the staging
// folder (and the empty one) are skipped with the line the run writes; names
// that Windows cannot store as named refuse the package; everything else,
// odd as it may look, is extracted. The rules read the decoded name.
TEST(JudgeEntryNameTest, EveryRowOfThePolicy) {
  constexpr NameAction kExtract = NameAction::kExtract;
  constexpr NameAction kSkip = NameAction::kSkip;
  constexpr NameAction kRefuse = NameAction::kRefuse;
  const std::string unstorable = kUnstorableReason;
  const struct {
    std::string name;
    bool utf8_flag;
    NameAction action;
    std::string reason;  // kRefuse only
  } cases[] = {
      {"a.json", false, kExtract, ""},
      {"rules/win/a.json", false, kExtract, ""},
      {"rules\\win\\a.json", false, kExtract, ""},
      {"rules/", false, kExtract, ""},
      {".", false, kExtract, ""},
      {"./a.json", false, kExtract, ""},
      {"a/./b", false, kExtract, ""},
      {"..a", false, kExtract, ""},
      {"a/..b/c", false, kExtract, ""},
      {"a//b", false, kExtract, ""},
      {"a b.json", false, kExtract, ""},
      {".hidden", false, kExtract, ""},
      {"del\x7f", false, kExtract, ""},  // DEL is a character Windows holds
      {"\xC3\xA9t\xC3\xA9/x.txt", false, kExtract, ""},
      {"\x82\\x.txt", false, kExtract, ""},  // a CP437 letter before a separator
      {"CONSOLE.txt", false, kExtract, ""},  // the base name is longer than a device's
      {"LPT10.txt", false, kExtract, ""},
      {"COM10", false, kExtract, ""},
      {"nul_x", false, kExtract, ""},
      {"x.CON", false, kExtract, ""},  // the extension is no device
      {"CONIN", false, kExtract, ""},
      {"COM\xC2\xB9x", false, kExtract, ""},
      {"COM\xC2\xB4", false, kExtract, ""},  // U+00B4 is no digit
      {"COM\xFC", false, kExtract, ""},      // CP437 FC is U+207F, no digit either
      // Skipped: outside the staging folder, or no name at all.
      {"", false, kSkip, ""},
      {"/", false, kSkip, ""},
      {"\\", false, kSkip, ""},
      {"/a.json", false, kSkip, ""},
      {"\\a.json", false, kSkip, ""},
      {"//server/share/a", false, kSkip, ""},
      {"\\\\?\\C:\\a", false, kSkip, ""},
      {"C:", false, kSkip, ""},
      {"C:a.json", false, kSkip, ""},  // drive-relative
      {"C:/a.json", false, kSkip, ""},
      {"a:b", false, kSkip, ""},  // b in the current folder of drive A:
      {"z:\\x", false, kSkip, ""},
      {std::string("\0", 1), false, kSkip, ""},
      {std::string("a\0.exe", 6), false, kSkip, ""},  // the system would read "a"
      {std::string("..\0/x", 5), false, kSkip, ""},
      {"..", false, kSkip, ""},
      {"../a.json", false, kSkip, ""},
      {"..\\a.json", false, kSkip, ""},
      {"a/..", false, kSkip, ""},
      {"a/..\\b", false, kSkip, ""},
      {"a/b/../../../c", false, kSkip, ""},
      {"../a?b", false, kSkip, ""},  // skipped before it could be refused
      // Refused: Windows cannot store the name as it is named.
      {"\xFF.txt", true, kRefuse, "bad conversion"},  // flagged UTF-8, and not
      {"../\xFF", true, kRefuse, "bad conversion"},   // where it leads cannot be told
      {std::string("\0\xC3", 2), true, kRefuse, "bad conversion"},
      {"a.txt:stream", false, kRefuse, unstorable},
      {"rules/a:b", false, kRefuse, unstorable},
      {"ab:c", false, kRefuse, unstorable},  // no drive letter
      {"1:x", false, kRefuse, unstorable},
      {":", false, kRefuse, unstorable},
      {"a<b", false, kRefuse, unstorable},
      {"a>b", false, kRefuse, unstorable},
      {"say\"hi\"", false, kRefuse, unstorable},
      {"a|b", false, kRefuse, unstorable},
      {"what?", false, kRefuse, unstorable},
      {"*.json", false, kRefuse, unstorable},
      {"tab\there", false, kRefuse, unstorable},
      {"unit\x1f", false, kRefuse, unstorable},
      {"\x01", false, kRefuse, unstorable},
      {"trailing.", false, kRefuse, unstorable},
      {"trailing ", false, kRefuse, unstorable},
      {"dir./a.txt", false, kRefuse, unstorable},
      {"...", false, kRefuse, unstorable},
      {"CON", false, kRefuse, unstorable},
      {"con.txt", false, kRefuse, unstorable},
      {"rules/Nul.json", false, kRefuse, unstorable},
      {"prn.tar.gz", false, kRefuse, unstorable},
      {"AUX/", false, kRefuse, unstorable},
      {"NUL .txt", false, kRefuse, unstorable},  // Windows drops the blank
      {"Com1.log", false, kRefuse, unstorable},
      {"rules/lpt9/a.json", false, kRefuse, unstorable},
      {"COM0", false, kRefuse, unstorable},
      {"lpt0.txt", false, kRefuse, unstorable},
      {"conin$", false, kRefuse, unstorable},
      {"CONOUT$.log", false, kRefuse, unstorable},
      {"COM\xC2\xB9", false, kRefuse, unstorable},         // COM¹ in UTF-8
      {"com\xC2\xB2.txt", false, kRefuse, unstorable},     // COM²
      {"LPT\xC2\xB3", true, kRefuse, unstorable},          // LPT³, flagged
      {"lpt\xC2\xB9 .json", false, kRefuse, unstorable},   // LPT¹, blank dropped
      {"COM\xFD", false, kRefuse, unstorable},             // CP437 FD is ²
      {"rules/Lpt\xFD.json", false, kRefuse, unstorable},  // LPT² in CP437
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NameVerdict verdict = JudgeEntryName(c.name, c.utf8_flag);
    EXPECT_EQ(verdict.action, c.action);
    switch (c.action) {
      case NameAction::kExtract:
        EXPECT_EQ(verdict.text, "");
        break;
      case NameAction::kSkip:
        EXPECT_EQ(verdict.text, "Skipping unsafe entry: " + c.name);
        break;
      case NameAction::kRefuse:
        EXPECT_EQ(verdict.text, c.reason);
        break;
    }
  }
}

// A folder of the folder set is judged in the encoding of the first entry in
// it, which may differ from what its own bytes alone would say: the bytes of
// "COM¹" in UTF-8 are "COM┬╣" in CP437.
TEST(JudgeNameTest, TheEncodingGiven) {
  EXPECT_EQ(JudgeName("COM\xC2\xB9", NameEncoding::kUtf8).action, NameAction::kRefuse);
  EXPECT_EQ(JudgeName("COM\xC2\xB9", NameEncoding::kCp437).action, NameAction::kExtract);
  EXPECT_EQ(JudgeName("COM\xC2\xB9", NameEncoding::kCp437).encoding, NameEncoding::kCp437);
  EXPECT_EQ(JudgeEntryName("\x82", false).encoding, NameEncoding::kCp437);
  EXPECT_EQ(JudgeEntryName("\xC3\xA9", false).encoding, NameEncoding::kUtf8);
}

}  // namespace
}  // namespace ombrel
