// Tests of the Windows error category and of the what() layouts that the run
// log shows for system and file-system errors.
#include "fs/errors.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/win32.h"

namespace ombrel {
namespace {

// A code with the customer bit set: the system has no text for it.
constexpr uint32_t kCodeWithoutText = 0x20000001;

TEST(WindowsCategoryTest, MessagesAreTheSystemsTexts) {
  EXPECT_STREQ(platform::WindowsCategory().name(), "system");
  for (const uint32_t code : {2u, 3u, 5u, 80u, 183u, 1113u}) {
    SCOPED_TRACE(code);
    const std::string text = platform::SystemMessage(code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(platform::WindowsCategory().message(static_cast<int>(code)), text);
  }
  ASSERT_EQ(platform::SystemMessage(kCodeWithoutText), "");
  // The number says which error it was, where the system has no text for it.
  EXPECT_EQ(platform::WindowsCategory().message(static_cast<int>(kCodeWithoutText)),
            "unknown error 536870913");
}

TEST(WindowsErrorTest, WhatIsTheMessage) {
  const std::system_error plain = platform::WindowsError(1113);
  EXPECT_EQ(plain.code(), std::error_code(1113, platform::WindowsCategory()));
  EXPECT_NE(plain.code().category(), std::system_category());
  EXPECT_EQ(std::string(plain.what()), platform::SystemMessage(1113));
  EXPECT_EQ(std::string(platform::WindowsError(kCodeWithoutText).what()),
            "unknown error 536870913");
}

TEST(FileSystemErrorTest, OperationAndCodeOnly) {
  const FileSystemError error("current_path()", 2);
  EXPECT_EQ(std::string(error.what()), "current_path(): " + platform::SystemMessage(2));
  EXPECT_EQ(error.code(), std::error_code(2, platform::WindowsCategory()));
  EXPECT_TRUE(error.path1().empty());
  EXPECT_TRUE(error.path2().empty());
}

TEST(FileSystemErrorTest, CopyLayoutWithBothPaths) {
  const std::u16string source = u"C:\\Pkg\\manifest.dat";
  const std::u16string target = u"C:\\Root\\update\\42\\manifest.dat";
  const FileSystemError error("copy_file", 80, source, target);
  EXPECT_EQ(std::string(error.what()),
            "copy_file: " + platform::SystemMessage(80) +
                ": \"C:\\Pkg\\manifest.dat\", \"C:\\Root\\update\\42\\manifest.dat\"");
  EXPECT_EQ(error.code(), std::error_code(80, platform::WindowsCategory()));
  EXPECT_EQ(error.first_path(), source);
  EXPECT_EQ(error.second_path(), target);
  // The standard base carries the same paths, in the platform's own form.
  platform::NativeString host_source;
  platform::NativeString host_target;
  ASSERT_TRUE(platform::HostPath(source, host_source));
  ASSERT_TRUE(platform::HostPath(target, host_target));
  EXPECT_EQ(error.path1(), std::filesystem::path(host_source));
  EXPECT_EQ(error.path2(), std::filesystem::path(host_target));
}

TEST(FileSystemErrorTest, EmptySecondPathIsLeftOut) {
  const FileSystemError error("copy_file", 3, u"C:\\Pkg\\manifest.dat", u"");
  EXPECT_EQ(std::string(error.what()),
            "copy_file: " + platform::SystemMessage(3) + ": \"C:\\Pkg\\manifest.dat\"");
}

TEST(FileSystemErrorTest, UnmappablePathCharacterStillGivesText) {
  const std::u16string odd = {'C', ':', '\\', 'a', 0xD800, 'b'};
  const FileSystemError error("copy_file", 80, odd, u"C:\\b");
  EXPECT_EQ(std::string(error.what()),
            "copy_file: " + platform::SystemMessage(80) + ": \"C:\\a?b\", \"C:\\b\"");
  EXPECT_EQ(error.first_path(), odd);
}

// The driver catches by std::exception; the text must survive the base
// reference and copies of the exception.
TEST(FileSystemErrorTest, CaughtAsStandardBasesWithTheSameText) {
  const std::string expected = "copy_file: " + platform::SystemMessage(80) + ": \"a\", \"b\"";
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
