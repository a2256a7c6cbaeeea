/*
 * Gives the fuzzing process a folder of its own, made on first use and removed at normal exit, and
 * ends the process with a message when a check or a write fails.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "testing/files.h"

namespace ombrel::fuzz {

namespace {

std::filesystem::path* work_folder = nullptr;

// libFuzzer ends a bounded run with exit(); a crashing run leaves its folder
// behind for a look.
void RemoveWorkFolder() {
  std::error_code ignored;
  if (work_folder != nullptr) std::filesystem::remove_all(*work_folder, ignored);
}

}  // namespace

const std::filesystem::path& ProcessWorkFolder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path root = OMBREL_FUZZ_WORK;
    std::filesystem::create_directories(root);
    std::random_device random;
    for (;;) {
      const std::filesystem::path candidate = root / ("p" + std::to_string(random()));
      // Returns false when the folder already exists, so another process's folder is not taken
      // over and a new number is tried.
      if (std::filesystem::create_directory(candidate)) {
        // Never freed, so the path still exists when the exit handler reads it.
        work_folder = new std::filesystem::path(candidate);
        std::atexit(RemoveWorkFolder);
        return candidate;
      }
    }
  }();
  return folder;
}

void WriteBytesOrFail(const std::filesystem::path& path, const std::string& bytes) {
  if (!testing::WriteBytes(path.string(), bytes)) Fail("cannot write " + path.string());
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ombrel::fuzz
