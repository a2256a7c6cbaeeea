// Tests of the what() layouts that the run log shows for the failures that
// end a run, and of the messages of Windows error codes in them.
#include "fs/errors.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "platform/win32.h"

namespace ombrel {
namespace {

// A code with the customer bit set: the system has no text for it.
constexpr uint32_t kCodeWithoutText = 0x20000001;

TEST(RunErrorTest, MessagesAreTheSystemsTexts) {
  for (const uint32_t code : {2u, 3u, 5u, 80u, 183u, 1113u}) {
    SCOPED_TRACE(code);
    const std::string text = platform::SystemMessage(code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(RunError::System(code).what(), text);
  }
  ASSERT_EQ(platform::SystemMessage(kCodeWithoutText), "");
  // The number says which error it was, where the system has no text for it.
  EXPECT_STREQ(RunError::System(kCodeWithoutText).what(), "unknown error 536870913");
}

TEST(RunErrorTest, Layouts) {
  const std::u16string source = u"C:\\Pkg\\manifest.dat";
  const std::u16string target = u"C:\\Root\\update\\42\\manifest.dat";
  const std::u16string odd = {'C', ':', '\\', 'a', 0xD800, 'b'};
  const struct {
    const char* why;
    RunError error;
    std::string what;
    uint32_t code;
  } cases[] = {
      {"a code alone", RunError::System(1113), platform::SystemMessage(1113), 1113},
      {"a code without a text", RunError::System(kCodeWithoutText), "unknown error 536870913",
       kCodeWithoutText},
      {"an operation and a code", RunError::FileSystem("current_path()", 2),
       "current_path(): " + platform::SystemMessage(2), 2},
      {"the copy, with both paths", RunError::FileSystem("copy_file", 80, source, target),
       "copy_file: " + platform::SystemMessage(80) +
           ": \"C:\\Pkg\\manifest.dat\", \"C:\\Root\\update\\42\\manifest.dat\"",
       80},
      {"an empty second path is left out", RunError::FileSystem("copy_file", 3, source),
       "copy_file: " + platform::SystemMessage(3) + ": \"C:\\Pkg\\manifest.dat\"", 3},
      {"a path that UTF-8 cannot hold still gives a text",
       RunError::FileSystem("copy_file", 80, odd, u"C:\\b"),
       "copy_file: " + platform::SystemMessage(80) + ": \"C:\\a?b\", \"C:\\b\"", 80},
      {"an extraction", RunError::Extraction("rules\\a.json", "CRC mismatch"),
       "Failed to extract rules\\a.json: CRC mismatch", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(std::string(c.error.what()), c.what);
    EXPECT_EQ(c.error.code(), c.code);
  }
}

// The driver catches by std::exception; the text must survive the base
// reference and copies of the exception.
TEST(RunErrorTest, CaughtAsAStandardExceptionWithItsText) {
  const std::string expected = "copy_file: " + platform::SystemMessage(80) + ": \"a\", \"b\"";
  std::exception_ptr stored;
  try {
    throw RunError::FileSystem("copy_file", 80, u"a", u"b");
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), expected);
    stored = std::current_exception();
  }
  try {
    std::rethrow_exception(stored);
  } catch (const RunError& error) {
    const RunError copy = error;
    EXPECT_EQ(std::string(copy.what()), expected);
  }
}

}  // namespace
}  // namespace ombrel
