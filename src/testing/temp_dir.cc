/*
 * Gives a test a folder of its own under the test root and removes it with the object. The
 * constructor settles the folder's path; the other methods take UTF-8 paths relative to it and
 * resolve them through Below or Join. Fixture failures are reported in three ways: as a test
 * failure, as an exception from the filesystem library, or, for links, as a returned reason that
 * lets the caller decide.
 */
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

#include "platform/win32.h"
#include "testing/files.h"
#include "text/text.h"

namespace ombrel::testing {
namespace {

// Turns a test's name into one folder name: Suite.Case/0 becomes Suite_Case_0. The slash of a
// parameterized test would otherwise start a subfolder. The cast is needed because isalnum is
// undefined for negative char values.
std::string SafeName(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name.substr(0, 60);
}

}  // namespace

TempDir::TempDir() {
  // Shared by all objects in the process, so that several folders made by one test, even from
  // different threads, get different names.
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // There is no current test while a suite's shared fixture or a global object is set up.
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
    // An existing folder gives false without an error, for instance one left by an earlier process
    // with the same ID. Then the next name is tried: after Suite_Case-4711-0-0 comes
    // Suite_Case-4711-1-1.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      break;
    }
    if (error) ADD_FAILURE() << "cannot make " << candidate << ": " << error.message();
    // A real error, such as a root that cannot be written, would meet the next name as well, so it
    // ends the loop at once.
    if (error || attempt > 100) break;
  }
}

TempDir::~TempDir() {
  // By handle, as the helper removes a tree: remove_all goes by path, which
  // Win32 rewrites ("x." becomes "x", "CON" the console; libstdc++ then loops
  // for ever), and no path reaches below PATH_MAX or MAX_PATH; tests leave
  // both behind.
  platform::Folder parent;
  // Cleaning up does not fail the test: when the parent cannot be opened, the folder simply stays.
  if (parent.Open(testing::Utf16(path_.parent_path().u8string()))) {
    platform::RemoveTree(parent, testing::Utf16(path_.parent_path().u8string()),
                         testing::Utf16(path_.filename().u8string()), nullptr);
  }
}

// The argument must be truly relative, since joining an absolute path would replace the sandbox's
// path and lead outside it. An empty one returns the folder itself, because joining it would add a
// trailing separator.
std::filesystem::path TempDir::Below(const std::string& relative) const {
  return relative.empty() ? path_ : path_ / std::filesystem::u8path(relative);
}

// The generic form has '/' separators on Windows too, so callers get one spelling until they
// convert it.
std::string TempDir::Join(const std::string& relative) const {
  const std::string folder = path_.generic_u8string();
  return relative.empty() ? folder : folder + "/" + relative;
}

void TempDir::WriteFile(const std::string& relative, const std::string& content) const {
  const std::filesystem::path target = Below(relative);
  std::filesystem::create_directories(target.parent_path());
  // Binary mode keeps line ends as given; text mode on Windows would write "\n" as two bytes. An
  // existing file is replaced, not appended to.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write fixture " << target;
}

std::string TempDir::ReadFile(const std::string& relative) const {
  return ReadWholeFile(Join(relative));
}

bool TempDir::Exists(const std::string& relative) const {
  std::error_code ignored;
  // Links are followed, so a link whose target is gone counts as absent, as does a path that
  // cannot be examined.
  return std::filesystem::exists(Below(relative), ignored);
}

void TempDir::MakeFolder(const std::string& relative) const {
  std::filesystem::create_directories(Below(relative));
}

void TempDir::SetPermissions(const std::string& relative,
                             std::filesystem::perms permissions) const {
  // Replacing sets exactly the given bits, so those not named are cleared; a failure throws.
  std::filesystem::permissions(Below(relative), permissions,
                               std::filesystem::perm_options::replace);
}

// Returns an empty string on success and otherwise the reason. Both names are resolved below the
// sandbox, so the link stores the target's joined path, not the relative text. A folder should
// exist before it is linked to, because the kind of link is chosen by looking at the target.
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

std::string TempDir::MakeHardLink(const std::string& target, const std::string& link) const {
  std::error_code error;
  // Unlike a symbolic link, this needs a target that already exists, and both names then share one
  // file's content.
  std::filesystem::create_hard_link(Below(target), Below(link), error);
  return error ? "cannot make a hard link: " + error.message() : "";
}

void TempDir::SetReadOnly(const std::string& relative, bool read_only) const {
#ifdef _WIN32
  // libstdc++ sets the attribute of files only.
  const std::wstring path = Below(relative).wstring();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  const DWORD changed =
      read_only ? attributes | FILE_ATTRIBUTE_READONLY : attributes & ~FILE_ATTRIBUTE_READONLY;
  if (attributes == INVALID_FILE_ATTRIBUTES || !::SetFileAttributesW(path.c_str(), changed)) {
    ADD_FAILURE() << "cannot change the attributes of " << relative << ": " << ::GetLastError();
  }
#else
  // Write bits are taken from or given to owner, group and others together, so the two calls do
  // not undo each other: 0755 becomes 0555 when set and 0777 when cleared.
  std::filesystem::permissions(
      Below(relative),
      std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
          std::filesystem::perms::others_write,
      read_only ? std::filesystem::perm_options::remove : std::filesystem::perm_options::add);
#endif
}

bool TempDir::IsReadOnly(const std::string& relative) const {
#ifdef _WIN32
  const DWORD attributes = ::GetFileAttributesW(Below(relative).wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
#else
  const std::filesystem::perms permissions = std::filesystem::status(Below(relative)).permissions();
  // Only the owner's bit counts, so 0464 is read-only here. A missing path has unknown
  // permissions, with every bit set, and gives false, as on Windows.
  return (permissions & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
#endif
}

// Names are relative to the listed folder, with '/' separators and a '/' after folders, which
// tells an empty folder from a file. A missing base gives an empty list instead of an exception.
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
  // Directory order is unspecified and varies between systems; sorting lets tests compare lists
  // directly and puts a folder before its contents.
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace ombrel::testing
