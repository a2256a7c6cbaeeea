// Runs of the built helper at the same time: many runs appending to one log,
// and two runs staging into one data root. Nothing in the helper coordinates
// them beyond the log's append mode.
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_helper.h"

namespace ombrel::testing {
namespace {

using Lines = std::vector<std::string>;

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

}  // namespace
}  // namespace ombrel::testing
