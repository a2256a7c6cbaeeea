/*
 * Reads and writes whole files as raw bytes; the log's lines are cut from such a read.
 */
#include "testing/files.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "text/text.h"

namespace ombrel::testing {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a write that fails only then also shows in the
  // check below.
  out.close();
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
    return false;
  }
  return true;
}

Lines ReadLogLines(const std::string& path) {
  Lines lines;
  std::istringstream log(ReadWholeFile(path));
  for (std::string line; std::getline(log, line);) {
    // getline drops only the LF: "a\r\n" arrives as "a\r" and is stored as "a".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

Lines LastLines(const Lines& lines, size_t count) {
  // Guards the iterator arithmetic: 3 lines with a count of 5 would start before begin().
  return lines.size() < count
             ? lines
             : Lines(lines.end() - static_cast<std::ptrdiff_t>(count), lines.end());
}

std::u16string Utf16(const std::string& utf8) {
  const std::optional<std::u16string> wide = Utf8ToWide(utf8);
  EXPECT_TRUE(wide.has_value()) << "not UTF-8: " << utf8;
  // EXPECT_TRUE lets the test run on, so a missing value must still give a string.
  return wide.value_or(std::u16string());
}

}  // namespace ombrel::testing
