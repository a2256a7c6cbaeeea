// Tests of how entry names become paths: the safety rule that keeps them below
// the staging folder, and the parent rule that lists the archive's folders.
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

// A name is unsafe when the system could read it as a path that leaves the
// folder it is extracted into. Everything else, odd as it may look, is safe.
TEST(IsUnsafeNameTest, RootsDrivesStreamsZerosAndParentElements) {
  const struct {
    std::string name;
    bool unsafe;
  } cases[] = {
      {"a.json", false},
      {"rules/win/a.json", false},
      {"rules\\win\\a.json", false},
      {"rules/", false},
      {"", false},  // no name: passed over elsewhere, not outside anything
      {".", false},
      {"./a.json", false},
      {"a/./b", false},
      {"...", false},  // only ".." itself names the parent
      {"..a", false},
      {"a..", false},
      {"a/..b/c", false},
      {"a/.../b", false},
      {"a//b", false},
      {"a b.json", false},
      {"\xC3\xA9t\xC3\xA9/x.txt", false},  // bytes beyond ASCII
      {"\x82\\x.txt", false},              // a CP437 letter before a separator
      {"/", true},
      {"\\", true},
      {"/a.json", true},
      {"\\a.json", true},
      {"//server/share/a", true},
      {"C:", true},
      {"C:a.json", true},  // drive-relative
      {"C:/a.json", true},
      {"a.txt:stream", true},
      {"rules/a:b", true},
      {":", true},
      {std::string("\0", 1), true},
      {std::string("\0a", 2), true},
      {std::string("a\0.exe", 6), true},  // the system would read "a"
      {std::string("..\0/x", 5), true},
      {std::string("a\0", 2), true},
      {"..", true},
      {"../a.json", true},
      {"..\\a.json", true},
      {"../", true},
      {"a/..", true},
      {"a\\..", true},
      {"a/../b", true},
      {"a/..\\b", true},
      {"a/b/../../../c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUnsafeName(c.name), c.unsafe);
  }
}

}  // namespace
}  // namespace ombrel
