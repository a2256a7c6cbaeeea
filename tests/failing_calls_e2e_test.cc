// Every call of the helper that touches files may fail: a disk that gives
// EIO, fills up (ENOSPC), a process out of descriptors (EMFILE), a call
// interrupted (EINTR), a refusal (EACCES). The built helper runs with each
// such call failing in turn (a preload library counts them), over an earlier
// build so that the clean-out runs too: every run ends in time, its log's
// last line is its exit code, 0 only with the whole package staged, and
// nothing outside the update folder changes.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#ifdef OMBREL_FAILING_CALLS_LIBRARY
#include <fcntl.h>
#endif

#include "testing/files.h"
#include "testing/generated_bytes.h"
#include "testing/run_helper.h"
#include "testing/zip_builder.h"

namespace ombrel::testing {
namespace {

#ifdef OMBREL_FAILING_CALLS_LIBRARY
namespace fs = std::filesystem;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What a run may change nowhere: the sandbox's entries outside edr/update
// (the log aside) and the bytes of its files.
std::map<std::string, std::string> OutsideUpdate(const HelperSandbox& sandbox) {
  std::map<std::string, std::string> entries;
  for (const std::string& entry : sandbox.dir().ListTree()) {
    if (entry.rfind("edr/update/", 0) == 0 || EndsWith(entry, "OmbrelVoskUpdateRules.log")) {
      continue;
    }
    entries[entry] = entry.back() == '/' ? "/" : sandbox.dir().ReadFile(entry);
  }
  return entries;
}

// The file system's handle of the file at `path` in hex, as the preload
// library writes it ("-" for none).
std::string HandleText(const std::string& path) {
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount;
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mount, 0) != 0) return "-";
  // The handle's bytes follow its header in the buffer.
  const unsigned char* bytes = buffer + offsetof(file_handle, f_handle);
  std::string text;
  for (unsigned i = 0; i < handle->handle_bytes && i < MAX_HANDLE_SZ; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += hex;
  }
  return text;
}
#endif

// Runs `package` (its bytes) on `threads` with each call failing in turn,
// until a run meets no n-th call; `whole` when it stages without a failure.
void ExpectEveryFailingCallEndsWithItsLine(const std::string& package, const char* threads,
                                           bool whole) {
#ifndef OMBREL_FAILING_CALLS_LIBRARY
  static_cast<void>(package), static_cast<void>(threads), static_cast<void>(whole);
  GTEST_SKIP() << "no preload library in this build (Windows, or a sanitizer's runtime that "
                  "must be loaded first)";
#else
  HelperSandbox sandbox;
  sandbox.WriteMatchingManifests();
  ASSERT_TRUE(WriteBytes(sandbox.PackagePath(), package));
  const TempDir marks;
  const std::string mark = marks.Join("failed-call");
  const auto prepare = [&] {
    fs::remove_all(fs::u8path(sandbox.dir().Join("edr/update")));
    sandbox.dir().WriteFile("edr/update/41/old/file.json", "old");
    // The log of an earlier run, which this one appends to.
    WriteBytes(sandbox.LogPath(), "Exit Code: 1\n");
    fs::remove(fs::u8path(mark));
  };
  ProcessLimits limits;
  limits.time_limit = std::chrono::seconds(20);
  const auto run = [&](unsigned nth) {
    const Environment environment = {{"LD_PRELOAD", OMBREL_FAILING_CALLS_LIBRARY},
                                     {"OMBREL_FAIL_CALL", std::to_string(nth)},
                                     {"OMBREL_FAIL_CALL_MARK", mark},
                                     {"OMBREL_EXTRACT_THREADS", threads},
                                     // Other errnos at the same calls on eight threads.
                                     {"OMBREL_FAIL_ERRNO_SHIFT", threads}};
    return sandbox.RunLimited(sandbox.PackageArgs(), limits, environment);
  };
  prepare();
  const auto outside = OutsideUpdate(sandbox);
  ASSERT_EQ(run(0).exit_code, whole ? 0 : kObservedFatalExit);
  const auto staged = sandbox.StagedFiles();
  ASSERT_FALSE(marks.Exists("failed-call"));
  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  unsigned nth = 1;
  for (;; ++nth) {
    const int failures_before = failures();
    prepare();
    const ProcessResult result = run(nth);
    if (!marks.Exists("failed-call")) break;
    std::string failed = marks.ReadFile("failed-call");
    if (!failed.empty() && failed.back() == '\n') failed.pop_back();
    SCOPED_TRACE("call " + std::to_string(nth) + ": " + failed);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == kObservedFatalExit)
        << result.exit_code;
    const Lines lines = sandbox.LogLines();
    // "call errno handle target"
    std::istringstream fields(failed);
    std::string call, error, handle, target;
    fields >> call >> error >> handle;
    std::getline(fields >> std::ws, target);
    // The log is best-effort: a failing call on the log or a folder above
    // it may lose its lines, never the run's outcome.
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (sandbox.LogPath().rfind(target, 0) != 0) {
      EXPECT_EQ(lines.empty() ? "" : lines.back(),
                result.exit_code == 0 ? "Exit Code: 0" : "Exit Code: 1603");
    }
    // Nobody else writes here: a failing call is never reported as a file
    // of another's standing where the run makes one.
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("a file this run did not write"), std::string::npos) << line;
    }
    if (result.exit_code == 0) {
      EXPECT_TRUE(whole);
      EXPECT_TRUE(sandbox.StagedFiles() == staged);
      // What the bytes read back cannot show: a commit to the disk that
      // failed, or a close that reported the data of a file still staged
      // as not written (a worker's file may have been made again since; an
      // interrupted close has closed all the same). A file system without
      // handles leaves the close to the bytes.
      EXPECT_FALSE(call == "syncfs" || call == "fsync" || call == "fdatasync");
      const std::string staging = sandbox.dir().Join(HelperSandbox::StagingRelative("42")) + "/";
      const auto file =
          target.rfind(staging, 0) == 0 ? staged.find(target.substr(staging.size())) : staged.end();
      if (call == "close" && error != "EINTR" && handle != "-" && file != staged.end() &&
          file->second != "/") {
        EXPECT_NE(HandleText(target), handle) << "the file whose close failed is staged";
      }
    }
    EXPECT_TRUE(OutsideUpdate(sandbox) == outside);
    if (failures() != failures_before) break;  // one failing call is enough to read
  }
  EXPECT_GT(nth, 1u);
#endif
}

// The bytes of a small package: a folder, a deflated file, a large one and
// a stored one, and last `damaged` (an entry whose data is not what its
// records say) when asked for.
std::string SmallPackage(bool damaged) {
  const HelperSandbox scratch;
  ZipBuilder package;
  package.Folder("rules/")
      .File("rules/a.json", "{\"rule\": 1}")
      .File("rules/big.json", RuleText(200 * 1024, 7))
      .File("rules/stored.json", "[\"stored\"]", {ZipMethod::kStored});
  if (damaged) package.File("rules/z.json", "[\"z\"]", {ZipMethod::kStored});
  EXPECT_TRUE(package.Write(scratch.PackagePath()));
  std::string bytes = scratch.dir().ReadFile("work/package.zip");
  if (damaged) {
    const size_t at = bytes.find("[\"z\"]");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) bytes[at + 2] = 'Z';
  }
  return bytes;
}

// A whole package and one that fails at its last entry, each on one thread
// and on eight: the sweeps, apart, can run side by side.
class FailingCallsE2eTest : public ::testing::TestWithParam<std::tuple<bool, const char*>> {};

TEST_P(FailingCallsE2eTest, AnyFailingCallEndsTheRunWithItsLine) {
  const auto [whole, threads] = GetParam();
  ExpectEveryFailingCallEndsWithItsLine(SmallPackage(!whole), threads, whole);
}

INSTANTIATE_TEST_SUITE_P(PackagesAndThreads, FailingCallsE2eTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("1", "8")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Whole" : "Failing") +
                                  "PackageOn" + std::get<1>(info.param) + "Threads";
                         });

}  // namespace
}  // namespace ombrel::testing
