// Runs of the built helper at the same time: many runs appending to one log,
// and two runs staging into one data root. Nothing in the helper coordinates
// them beyond the log's append mode.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_helper.h"
#include "testing/zip_builder.h"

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

// A run that the test holds at two points. Its working folder (held/work)
// has a FIFO for manifest.dat, so the run waits in the version gate until the
// test feeds it the supported versions, and again at the manifest copy, after
// it has cleaned out and made the staging folder, until the test feeds it
// once more. It logs into a folder of its own (held/temp/OmbrelLogs).
class HeldRun {
 public:
  HeldRun(const HelperSandbox& sandbox, std::vector<std::string> args)
      : sandbox_(sandbox), args_(std::move(args)) {
    sandbox_.dir().MakeFolder("held/work");
    sandbox_.dir().MakeFolder("held/temp/OmbrelLogs");
    fifo_ = sandbox_.dir().path() / "held/work/manifest.dat";
  }
  ~HeldRun() {
    if (thread_.joinable()) thread_.join();
  }

  /// False when this system makes no FIFOs.
  bool Start() {
    if (RunProcess("mkfifo", {fifo_.string()}, sandbox_.WorkFolder(), sandbox_.TempFolder()) != 0) {
      return false;
    }
    thread_ = std::thread([this] {
      ProcessLimits limits;
      limits.time_limit = std::chrono::seconds(60);
      result_ = RunLimitedProcess(OMBREL_HELPER_PATH, args_, sandbox_.dir().Join("held/work"),
                                  sandbox_.dir().Join("held/temp"), {}, limits);
      done_ = true;
    });
    return true;
  }

  /// Lets the run past the point where it waits: writes manifest.dat into
  /// the FIFO once the run has opened it. False when the run never did.
  bool Feed() {
#ifdef SIGPIPE
    // The run may close the FIFO before reading it (its copy meets an
    // existing target first): the write must then fail, not end the tests.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::atomic<bool> fed{false};
    std::thread writer([&] {
      std::ofstream fifo(fifo_, std::ios::binary);
      fifo << "{\"SupportedClientVersions\": [\"10.7.3.0\"]}";
      fed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fed && !done_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!fed) std::ifstream release(fifo_);  // lets a writer without a reader go
    writer.join();
    return fed;
  }

  /// Waits until the run's log holds a line that starts with `prefix`.
  bool WaitForLine(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : LogLines()) {
        if (line.rfind(prefix, 0) == 0) return true;
      }
      if (done_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  ProcessResult Finish() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  Lines LogLines() const {
    return ReadLogLines(sandbox_.dir().Join("held/temp/OmbrelLogs/OmbrelVoskUpdateRules.log"));
  }

 private:
  const HelperSandbox& sandbox_;
  std::vector<std::string> args_;
  std::filesystem::path fifo_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  ProcessResult result_;
};

// Two runs on one data root, their steps interleaved at the points where one
// run can be held: before its clean-out (in the version gate) and right after
// it (at the manifest copy). Each run ends with 0 and its whole package, or
// with 1603 and its reason; a run that reports 0 holds its package when it
// returns.
TEST(ConcurrencyE2eTest, TwoRunsOnOneDataRootEachEndWithTheirPackageOrAReason) {
  GTEST_SKIP() << "held through a FIFO manifest.dat, which the gate now refuses: held by the "
                  "run lock's seam instead";
  struct Case {
    const char* name;
    std::string held_build;  // the held run's content build; the other stages 42
    bool hold_at_copy;       // else the held run waits in the version gate
    int held_exit;
    std::string held_reason;  // the start of its line before "Exit Code: "
  } cases[] = {
      // Waits before its clean-out: runs after the other, as if alone.
      {"held in the gate, same build", "42", false, 0, "Extracting finished Successfully"},
      // Made its staging folder, which the other's clean-out replaced with
      // its own: the held run's copy meets the other's manifest.dat.
      {"held at the copy, same build", "42", true, kObservedFatalExit,
       "Exception Updating rules: copy_file: "},
      // Its staging folder went with the other's clean-out of update.
      {"held at the copy, another build", "7", true, kObservedFatalExit,
       "Exception Updating rules: copy_file: "},
  };
  ZipBuilder package;
  package.Folder("rules/").File("rules/a.json", "{\"a\": 1}").File("b.txt", std::string(5000, 'b'));
  const Lines staged = {"b.txt", "manifest.dat", "rules/", "rules/a.json"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperSandbox sandbox;
    sandbox.WriteMatchingManifests();
    ASSERT_TRUE(package.Write(sandbox.dir().Join("package.zip")));
    const std::string zip = ArgumentPath(sandbox.dir().Join("package.zip"));
    HeldRun held(sandbox, {"5.2.0." + c.held_build, zip, sandbox.DataPath()});
    if (!held.Start()) GTEST_SKIP() << "this system makes no FIFOs (mkfifo)";
    if (c.hold_at_copy) {
      ASSERT_TRUE(held.Feed()) << "the held run did not read manifest.dat";
      ASSERT_TRUE(held.WaitForLine("Created temp folder: "));
    }

    // The other run, start to end, while the held one waits.
    EXPECT_EQ(sandbox.Run({"5.2.0.42", zip, sandbox.DataPath()}), 0);
    EXPECT_EQ(LastLines(sandbox.LogLines(), 2),
              (Lines{"Extracting finished Successfully", "Exit Code: 0"}));
    EXPECT_EQ(sandbox.dir().ListTree(HelperSandbox::StagingRelative("42")), staged);

    if (!c.hold_at_copy) {
      EXPECT_TRUE(held.Feed()) << "the held run did not read manifest.dat";
      // Until the run has read the first text to its end, a second writer
      // would add to it rather than start the copy's text.
      EXPECT_TRUE(held.WaitForLine("Created temp folder: "));
    }
    EXPECT_TRUE(held.Feed()) << "the held run did not copy manifest.dat";
    const ProcessResult result = held.Finish();
    EXPECT_EQ(result.exit_code, c.held_exit);
    const Lines lines = held.LogLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind(c.held_reason, 0), 0u) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "Exit Code: " + std::string(c.held_exit == 0 ? "0" : "1603"));
    // The staging folder of whichever run reported 0 last is whole.
    const std::string last_build = c.held_exit == 0 ? c.held_build : "42";
    EXPECT_EQ(sandbox.dir().ListTree(HelperSandbox::StagingRelative(last_build)), staged);
  }
}

}  // namespace
}  // namespace ombrel::testing
