// Runs of the helper at the same time: many runs appending to one log, and
// runs on one data root, which take turns: one run at a time stages there
// (platform/run_lock.h), the others wait for it, and whichever run ends with
// 0 has exactly its own package staged.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access/protected_access.h"
#include "platform/win32.h"
#include "run/run_driver.h"
#include "testing/environment.h"
#include "testing/held_run_lock.h"
#include "testing/in_process_run.h"
#include "testing/run_helper.h"
#include "testing/zip_builder.h"
#include "text/text.h"

#ifdef _WIN32
#include "platform/windows_api.h"
#else
#include <signal.h>
#endif

namespace ombrel::testing {
namespace {

// The argument `index` of run `run`: its own tag, and every 97th one long
// enough to need several blocks of the file.
std::string TaggedArgument(int run, int index) {
  std::string argument = "run" + std::to_string(run) + "-arg" + std::to_string(index) + "-";
  argument.append(index % 97 == 0 ? 9000 : index % 7, static_cast<char>('a' + index % 26));
  return argument;
}

// Sixteen runs with a wrong argument count, started together, each writing a
// thousand "Param " lines of its own into the same log file. Every line must
// arrive whole and every run's lines in its own order.
TEST(ConcurrencyE2eTest, SixteenRunsAppendWholeLinesInTheirOwnOrder) {
  constexpr int kRuns = 16;
  constexpr int kArguments = 1000;
  HelperSandbox sandbox;
  std::vector<int> exit_codes(kRuns, -1);
  {
    std::vector<std::thread> runs;
    for (int run = 0; run < kRuns; ++run) {
      runs.emplace_back([&, run] {
        std::vector<std::string> args;
        for (int i = 1; i <= kArguments; ++i) args.push_back(TaggedArgument(run, i));
        exit_codes[run] = sandbox.Run(args);
      });
    }
    for (std::thread& run : runs) run.join();
  }
  for (int run = 0; run < kRuns; ++run) EXPECT_EQ(exit_codes[run], 1) << "run " << run;

  const std::regex header(
      "######## Extracting Trace Rules - \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ########");
  const std::regex param("Param (\\d+)  run(\\d+)-arg(\\d+)-[a-z]*");
  const std::string count_line = "Wrong Param number " + std::to_string(kArguments + 1);
  const std::string program_line = std::string("Param 0  ") + OMBREL_HELPER_PATH;
  int headers = 0, counts = 0, programs = 0;
  std::vector<int> next_index(kRuns, 1);
  const Lines lines = sandbox.LogLines();
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    std::smatch match;
    if (std::regex_match(line, header)) {
      ++headers;
    } else if (line == count_line) {
      ++counts;
    } else if (line == program_line) {
      ++programs;
    } else if (std::regex_match(line, match, param)) {
      const int index = std::stoi(match[1]);
      const int run = std::stoi(match[2]);
      ASSERT_LT(run, kRuns) << "line " << n;
      EXPECT_EQ(std::stoi(match[3]), index) << "line " << n;
      EXPECT_EQ(line, "Param " + std::to_string(index) + "  " + TaggedArgument(run, index))
          << "line " << n << " is cut or mixed";
      EXPECT_EQ(index, next_index[run]) << "run " << run << " out of order at line " << n;
      next_index[run] = index + 1;
    } else {
      ADD_FAILURE() << "line " << n << " is cut or mixed: " << line.substr(0, 200);
    }
  }
  EXPECT_EQ(headers, kRuns);
  EXPECT_EQ(counts, kRuns);
  EXPECT_EQ(programs, kRuns);
  for (int run = 0; run < kRuns; ++run) {
    EXPECT_EQ(next_index[run], kArguments + 1) << "run " << run << " lost lines";
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kRuns * (kArguments + 3)));
}

using Tree = std::map<std::string, std::string>;  // folders map to "/"

bool EndsWith(const std::u16string& text, const std::u16string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Waits until `lines()` holds a line that starts with `prefix`; false when
// `ended()` first, or after a minute.
template <class LinesOf, class Ended>
bool WaitForLine(const std::string& prefix, LinesOf lines, Ended ended) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    if (ended()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A run of the system's own code in this process (run/run_driver.h), held
// where it closes a file it wrote: the file-closed hook stops its thread
// there until the test lets it go, as if its process stood still. It holds
// its data root's lock meanwhile, while the built helper runs beside it as
// a process. When the run closes its package, its last step before it lets
// the lock go, what it staged is taken down.
class HeldRun {
 public:
  /// Starts a run of `zip` as content build `build` in `sandbox` (whose log
  /// it writes), to be held when it closes the file whose path ends with
  /// `hold_at`.
  HeldRun(const HelperSandbox& sandbox, const std::string& build, const std::string& zip,
          const std::u16string& hold_at)
      : sandbox_(sandbox), in_process_(sandbox), hold_at_(hold_at), package_(testing::Utf16(zip)) {
    current_ = this;
    platform::SetTestHookForTesting(&OnFileClosed);
    thread_ = std::thread([this, build, zip] {
      LocalAccessService access;
      const int exit_code =
          RunUpdate({"OmbrelVoskUpdateRules", "5.2.0." + build, zip, sandbox_.DataPath()}, access);
      std::lock_guard<std::mutex> lock(mutex_);
      exit_code_ = exit_code;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~HeldRun() {
    Release();
    if (thread_.joinable()) thread_.join();
    platform::SetTestHookForTesting(nullptr);
    current_ = nullptr;
  }

  /// Waits until the run is held; false when it ended first.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_ || ended_; });
    return held_;
  }
  /// Lets the run go on and waits for its end; its exit code.
  int Finish() {
    Release();
    thread_.join();
    return exit_code_;
  }
  /// The staging folder of `build` as the run left it when it closed its
  /// package.
  const Tree& StagedAtItsEnd() const { return staged_at_end_; }

 private:
  static void OnFileClosed(platform::TestPoint point, const std::u16string& path) {
    if (point == platform::TestPoint::kFileClosed) current_->Closed(path);
  }
  void Closed(const std::u16string& path) {
    if (EndsWith(path, package_)) {
      staged_at_end_ = sandbox_.StagedFiles();
      return;
    }
    if (!EndsWith(path, hold_at_)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_ || held_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  static HeldRun* current_;
  const HelperSandbox& sandbox_;
  InProcessRun in_process_;
  const std::u16string hold_at_;
  const std::u16string package_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  bool ended_ = false;
  int exit_code_ = -1;
  Tree staged_at_end_;
  std::thread thread_;
};
HeldRun* HeldRun::current_ = nullptr;

// The built helper, run on a thread of its own with a temp folder, and so a
// log, of its own (other/temp).
class OtherRun {
 public:
  OtherRun(const HelperSandbox& sandbox, std::vector<std::string> args,
           std::function<void(int)> started = nullptr, std::vector<int> blocked_signals = {})
      : log_(sandbox.dir().Join("other/temp/OmbrelLogs/OmbrelVoskUpdateRules.log")) {
    sandbox.dir().MakeFolder("other/temp/OmbrelLogs");
    ProcessLimits limits;
    limits.time_limit = std::chrono::minutes(2);
    limits.started = std::move(started);
    limits.blocked_signals = std::move(blocked_signals);
    thread_ = std::thread([this, &sandbox, args = std::move(args), limits] {
      result_ = RunLimitedProcess(OMBREL_HELPER_PATH, args, sandbox.WorkFolder(),
                                  sandbox.dir().Join("other/temp"), {}, limits);
      ended_ = true;
    });
  }
  ~OtherRun() {
    if (thread_.joinable()) thread_.join();
  }
  /// Waits until the run has logged a line that starts with `prefix`.
  bool WaitForLine(const std::string& prefix) {
    return testing::WaitForLine(
        prefix, [this] { return LogLines(); }, [this] { return ended_.load(); });
  }
  ProcessResult Finish() {
    thread_.join();
    return result_;
  }
  Lines LogLines() const { return ReadLogLines(log_); }

 private:
  const std::string log_;
  std::atomic<bool> ended_{false};
  ProcessResult result_;
  std::thread thread_;
};

// Packages of twelve rule files in two folders; the seed tells them apart.
ZipBuilder RulesPackage(int seed) {
  ZipBuilder package;
  for (int i = 0; i < 12; ++i) {
    package.File("rules" + std::to_string(i % 2) + "/r" + std::to_string(i) + ".json",
                 "{\"rule\": " + std::to_string(seed * 100 + i) + "}" +
                     std::string(static_cast<size_t>(100 * i), ' '));
  }
  return package;
}

// What a run of `package` as its only run leaves in its staging folder.
Tree StagedAlone(const ZipBuilder& package) {
  HelperSandbox sandbox;
  sandbox.WriteMatchingManifests();
  package.Write(sandbox.PackagePath());
  EXPECT_EQ(sandbox.RunPackage(), 0);
  return sandbox.StagedFiles();
}

// Two runs on one data root, the second started while the first is held:
// right after its clean-out (at its first file) or in the middle of its
// writes. The second waits for the first, which ends with 0 and exactly its
// package; then it stages its own, and ends with 0 and exactly that.
TEST(ConcurrencyE2eTest, TwoRunsOnOneDataRootTakeTurns) {
  const testing::ScopedVariable one_thread("OMBREL_EXTRACT_THREADS", "1");
  const ZipBuilder first = RulesPackage(1);
  const ZipBuilder second = RulesPackage(2);
  const Tree first_staged = StagedAlone(first);
  const Tree second_staged = StagedAlone(second);
  const struct {
    const char* name;
    std::string other_build;
    bool other_package;
    // The other run's data root spelled another way: one folder, one lock.
    bool another_spelling;
  } cases[] = {
      {"same build and package", "42", false, false},
      {"same build, another package", "42", true, false},
      {"another build", "43", true, false},
      {"same build, the data root spelled another way", "42", true, true},
  };
  const struct {
    const char* name;
    std::u16string file;
  } holds[] = {{"after its clean-out", u"r0.json"}, {"during its writes", u"r6.json"}};
  for (const auto& c : cases) {
    for (const auto& hold : holds) {
      SCOPED_TRACE(std::string(c.name) + ", the first held " + hold.name);
      HelperSandbox sandbox;
      sandbox.WriteMatchingManifests();
      ASSERT_TRUE(first.Write(sandbox.dir().Join("first.zip")));
      ASSERT_TRUE((c.other_package ? second : first).Write(sandbox.dir().Join("second.zip")));
      const std::string data_root = c.another_spelling
                                        ? ArgumentPath(sandbox.dir().Join("")) + "\\work\\..\\edr"
                                        : sandbox.DataRoot();

      HeldRun held(sandbox, "42", ArgumentPath(sandbox.dir().Join("first.zip")), hold.file);
      ASSERT_TRUE(held.WaitUntilHeld());
      const Lines update_when_held = sandbox.dir().ListTree("edr/update");
      OtherRun other(sandbox,
                     {"5.2.0." + c.other_build, ArgumentPath(sandbox.dir().Join("second.zip")),
                      data_root + "\\data"});
      ASSERT_TRUE(other.WaitForLine("Waiting for another run staging in " + data_root))
          << (other.LogLines().empty() ? "no log" : other.LogLines().back());
      // It waits before its clean-out: nothing of the first run was touched.
      EXPECT_EQ(sandbox.dir().ListTree("edr/update"), update_when_held);

      EXPECT_EQ(held.Finish(), kExitSuccess);
      EXPECT_EQ(LastLines(sandbox.LogLines(), 2),
                (Lines{"Extracting finished Successfully", "Exit Code: 0"}));
      EXPECT_TRUE(held.StagedAtItsEnd() == first_staged) << "the first run's files are not its own";

      const ProcessResult result = other.Finish();
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(LastLines(other.LogLines(), 2),
                (Lines{"Extracting finished Successfully", "Exit Code: 0"}));
      // The second run's clean-out removed the first build, as every run's does.
      EXPECT_EQ(sandbox.dir().ListTree("edr/update").front(), c.other_build + "/");
      Tree staged;
      const std::string folder = "edr/update/" + c.other_build;
      for (const std::string& name : sandbox.dir().ListTree(folder)) {
        staged[name] = name.back() == '/' ? "/" : sandbox.dir().ReadFile(folder + "/" + name);
      }
      EXPECT_TRUE(staged == (c.other_package ? second_staged : first_staged))
          << "the second run's files are not its own";
    }
  }
}

// ---- Requests to end a run ------------------------------------------------------

#ifdef _WIN32
// Of the console's events only Ctrl+Break can be sent to one process group
// (GenerateConsoleCtrlEvent), and only within a console that this process
// shares with the run. The in-process tests of the driver name the others.
struct Request {
  DWORD event;
  const char* name;
};
constexpr Request kRequests[] = {{CTRL_BREAK_EVENT, "CTRL_BREAK_EVENT"}};
std::string CannotSend() {
  DWORD process;
  if (::GetConsoleProcessList(&process, 1) == 0 && !::AllocConsole()) {
    return "no console to send its events in (Wine without a display has none)";
  }
  return std::string();
}
// Group 0 is every process of the console, this one and its parents too.
bool Send(const Request& request, int process_id) {
  return process_id > 0 &&
         ::GenerateConsoleCtrlEvent(request.event, static_cast<DWORD>(process_id)) != FALSE;
}
#else
struct Request {
  int signal;
  const char* name;
};
constexpr Request kRequests[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
std::string CannotSend() { return std::string(); }
// Process 0 (or below) names a group: this process's, with ctest and CI in it.
bool Send(const Request& request, int process_id) {
  return process_id > 0 && ::kill(static_cast<pid_t>(process_id), request.signal) == 0;
}
#endif

// The built helper waits for another run's lock, and is asked to end: it
// ends at once with the request's name and 1603, and the update folder is
// as it found it. Also when the thread that started it had the request's
// signal blocked, which a started program inherits (POSIX).
TEST(ConcurrencyE2eTest, ARunAskedToEndWhileItWaitsEndsWithItsLine) {
  if (const std::string why = CannotSend(); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::pair<Request, bool>> starts;  // the request; blocked at start
  for (const Request& request : kRequests) {
    starts.push_back({request, false});
#ifndef _WIN32
    starts.push_back({request, true});
#endif
  }
  for (const auto& [request, blocked] : starts) {
    SCOPED_TRACE(std::string(request.name) + (blocked ? ", blocked at start" : ""));
    HelperSandbox sandbox;
    sandbox.WriteMatchingManifests();
    ASSERT_TRUE(RulesPackage(1).Write(sandbox.PackagePath()));
    sandbox.dir().WriteFile("edr/update/41/rules.json", "an older build");
    auto staging = std::make_unique<HeldRunLock>(sandbox.DataRoot());
    ASSERT_TRUE(staging->taken());
    std::atomic<int> process_id{0};
    std::vector<int> blocked_signals;
#ifndef _WIN32
    if (blocked) blocked_signals.push_back(request.signal);
#endif
    OtherRun run(
        sandbox, sandbox.PackageArgs(), [&process_id](int id) { process_id = id; },
        blocked_signals);
    const bool waits = run.WaitForLine("Waiting for another run staging in " + sandbox.DataRoot());
    EXPECT_TRUE(waits);
    // The run may log its line before the thread that started it has
    // been told its ID.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waits && process_id.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool sent = waits && Send(request, process_id.load());
    EXPECT_TRUE(sent);
    if (!sent) staging.reset();  // the run need not wait for its time to run out
    const ProcessResult result = run.Finish();
    if (!sent) continue;
    EXPECT_EQ(result.exit_code, kObservedFatalExit);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(LastLines(run.LogLines(), 3),
              (Lines{"Waiting for another run staging in " + sandbox.DataRoot(),
                     std::string("Exception Updating rules: interrupted by ") + request.name,
                     "Exit Code: 1603"}));
    EXPECT_EQ(sandbox.dir().ListTree("edr/update"), (Lines{"41/", "41/rules.json"}));
  }
}

}  // namespace
}  // namespace ombrel::testing
