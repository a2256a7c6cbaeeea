// Tests of the Windows error category and of the what() layouts that the run
// log shows for system and file-system errors.
#include "fs/errors.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "fs/text.h"
#include "platform/win32.h"

namespace ombrel {
namespace {

// A code with the customer bit set: the system has no text for it.
constexpr uint32_t kCodeWithoutText = 0x20000001;

TEST(WindowsCategoryTest, MessagesAreTheSystemsTexts) {
  EXPECT_STREQ(WindowsCategory().name(), "system");
  for (const uint32_t code : {2u, 3u, 5u, 80u, 183u, 1113u}) {
    SCOPED_TRACE(code);
    const std::string text = platform::FormatMessageA(code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(WindowsCategory().message(static_cast<int>(code)), text);
  }
  ASSERT_EQ(platform::FormatMessageA(kCodeWithoutText), "");
  EXPECT_EQ(WindowsCategory().message(static_cast<int>(kCodeWithoutText)), "unknown error");
}

TEST(WindowsErrorTest, WhatIsTheMessageAfterAnyOperation) {
  const std::system_error plain = WindowsError(1113);
  EXPECT_EQ(plain.code(), std::error_code(1113, WindowsCategory()));
  EXPECT_NE(plain.code().category(), std::system_category());
  EXPECT_EQ(std::string(plain.what()), platform::FormatMessageA(1113));

  const std::system_error with_operation = WindowsError(5, "CreateDirectoryW");
  EXPECT_EQ(with_operation.code(), std::error_code(5, WindowsCategory()));
  EXPECT_EQ(std::string(with_operation.what()), "CreateDirectoryW: " + platform::FormatMessageA(5));

  EXPECT_EQ(std::string(WindowsError(kCodeWithoutText).what()), "unknown error");
}

TEST(FileSystemErrorTest, OperationAndCodeOnly) {
  const FileSystemError error("current_path()", 2);
  EXPECT_EQ(std::string(error.what()), "current_path(): " + platform::FormatMessageA(2));
  EXPECT_EQ(error.code(), std::error_code(2, WindowsCategory()));
  EXPECT_TRUE(error.path1().empty());
  EXPECT_TRUE(error.path2().empty());
}

TEST(FileSystemErrorTest, CopyLayoutWithBothPaths) {
  const std::u16string source = u"C:\\Pkg\\manifest.dat";
  const std::u16string target = u"C:\\Root\\update\\42\\manifest.dat";
  const FileSystemError error("copy_file", 80, source, target);
  EXPECT_EQ(std::string(error.what()),
            "copy_file: " + platform::FormatMessageA(80) +
                ": \"C:\\Pkg\\manifest.dat\", \"C:\\Root\\update\\42\\manifest.dat\"");
  EXPECT_EQ(error.code(), std::error_code(80, WindowsCategory()));
  EXPECT_EQ(error.first_path(), source);
  EXPECT_EQ(error.second_path(), target);
  // The standard base carries the same paths, in the platform's own form.
  EXPECT_EQ(error.path1(), std::filesystem::path(platform::NativePath(source)));
  EXPECT_EQ(error.path2(), std::filesystem::path(platform::NativePath(target)));
}

TEST(FileSystemErrorTest, EmptySecondPathIsLeftOut) {
  const FileSystemError error("copy_file", 3, u"C:\\Pkg\\manifest.dat", u"");
  EXPECT_EQ(std::string(error.what()),
            "copy_file: " + platform::FormatMessageA(3) + ": \"C:\\Pkg\\manifest.dat\"");
}

TEST(FileSystemErrorTest, UnmappablePathCharacterStillGivesText) {
  const std::u16string odd = {'C', ':', '\\', 'a', 0xD800, 'b'};
  const FileSystemError error("copy_file", 80, odd, u"C:\\b");
  EXPECT_EQ(std::string(error.what()), "copy_file: " + platform::FormatMessageA(80) + ": \"C:\\a" +
                                           WideToNarrowLenient({0xD800}) + "b\", \"C:\\b\"");
  EXPECT_EQ(error.first_path(), odd);
}

// The driver catches by std::exception; the text must survive the base
// reference and copies of the exception.
TEST(FileSystemErrorTest, CaughtAsStandardBasesWithTheSameText) {
  const std::string expected = "copy_file: " + platform::FormatMessageA(80) + ": \"a\", \"b\"";
  try {
    throw FileSystemError("copy_file", 80, u"a", u"b");
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), expected);
    EXPECT_NE(dynamic_cast<const std::filesystem::filesystem_error*>(&error), nullptr);
  }
  std::exception_ptr stored;
  try {
    throw FileSystemError("copy_file", 80, u"a", u"b");
  } catch (const std::system_error& error) {
    stored = std::current_exception();
  }
  try {
    std::rethrow_exception(stored);
  } catch (const std::filesystem::filesystem_error& error) {
    const FileSystemError copy = dynamic_cast<const FileSystemError&>(error);
    EXPECT_EQ(std::string(copy.what()), expected);
  }
}

}  // namespace
}  // namespace ombrel
