#include "testing/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

namespace ombrel::testing {
namespace {

std::string SafeName(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name.substr(0, 60);
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr
                         ? SafeName(std::string(info->test_suite_name()) + "." + info->name())
                         : "fixture";
  std::filesystem::path root = std::filesystem::path(OMBREL_TEST_ROOT);
  std::filesystem::create_directories(root);
  // ctest runs each test in a process of its own, many at once: the process
  // is part of the name, so that two tests whose names share their first 60
  // characters never reach for one folder.
#ifdef _WIN32
  const std::string process = std::to_string(::GetCurrentProcessId());
#else
  const std::string process = std::to_string(::getpid());
#endif
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path candidate =
        root /
        (name + "-" + process + "-" + std::to_string(counter++) + "-" + std::to_string(attempt));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      break;
    }
    if (error) ADD_FAILURE() << "cannot make " << candidate << ": " << error.message();
    if (error || attempt > 100) break;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Below(const std::string& relative) const {
  return relative.empty() ? path_ : path_ / std::filesystem::u8path(relative);
}

std::string TempDir::Join(const std::string& relative) const {
  const std::string folder = path_.generic_u8string();
  return relative.empty() ? folder : folder + "/" + relative;
}

void TempDir::WriteFile(const std::string& relative, const std::string& content) const {
  const std::filesystem::path target = Below(relative);
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write fixture " << target;
}

std::string TempDir::ReadFile(const std::string& relative) const {
  return ReadWholeFile(Join(relative));
}

bool TempDir::Exists(const std::string& relative) const {
  std::error_code ignored;
  return std::filesystem::exists(Below(relative), ignored);
}

void TempDir::MakeFolder(const std::string& relative) const {
  std::filesystem::create_directories(Below(relative));
}

void TempDir::SetPermissions(const std::string& relative,
                             std::filesystem::perms permissions) const {
  std::filesystem::permissions(Below(relative), permissions,
                               std::filesystem::perm_options::replace);
}

std::string TempDir::MakeLink(const std::string& target, const std::string& link) const {
  const std::filesystem::path from = Below(link);
  const std::filesystem::path to = Below(target);
#ifdef _WIN32
  // libstdc++ has no symbolic links on Windows; Wine answers the call with
  // success and makes nothing, so the link is looked for afterwards.
  const DWORD flags = (std::filesystem::is_directory(to) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(from.wstring().c_str(), to.wstring().c_str(), flags)) {
    return "CreateSymbolicLinkW failed with " + std::to_string(::GetLastError());
  }
  const DWORD attributes = ::GetFileAttributesW(from.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return "this system makes no symbolic links";
  }
  return "";
#else
  std::error_code error;
  if (std::filesystem::is_directory(to)) {
    std::filesystem::create_directory_symlink(to, from, error);
  } else {
    std::filesystem::create_symlink(to, from, error);
  }
  return error ? "cannot make a symbolic link: " + error.message() : "";
#endif
}

std::vector<std::string> TempDir::ListTree(const std::string& relative) const {
  std::vector<std::string> entries;
  const std::filesystem::path base = Below(relative);
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(base, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string name = std::filesystem::relative(it->path(), base).generic_u8string();
    if (it->is_directory()) name += '/';
    entries.push_back(name);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace ombrel::testing
