// ombrel_bench: makes the benchmark's packages, runs the helper and the
// extractors people use on them, round by round, and prints the figures.
//
//   ombrel_bench make DIR [PACKAGE...]
//   ombrel_bench check PACKAGE FOLDER [EXTRA_FILE...]
//   ombrel_bench run --helper PATH --packages DIR --work DIR [--runs N]
//                    [--package NAME]... [--one-core NAME]... [--tool NAME]...
//                    [--results FILE] [--sync] [--no-flush] [--one-core-cpu N]
//                    [--no-limits]
//
// `run` times every tool twice a round. The whole job: the helper starts with
// the previous run's staging in place, so that its clean-out is part of its
// cost, and each peer runs in a shell that removes and makes its output
// folder before extracting. The extraction alone: the helper's update folder
// and the peer's output folder are removed before the clock starts (the
// peer's made again, empty). The packages named by --one-core are also run,
// helper and peers alike, under `taskset -c 0`. The tools take turns, the
// first of each round moving by one. Every run ends with its output flushed
// to the disk (sync -f; --no-flush leaves it in the page cache). Packages with
// an entry of a GiB or more also time dd writing that entry's bytes: what
// the disk takes, not a peer. A tool that fails is reported and not
// run again in that series; the others go on, and the exit code is 1. The
// file systems are synced once before the first round; with --sync also
// before every run, so that each run also pays for removing files that have
// reached the disk (see BENCHMARKS.md).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages.h"
#include "report.h"
#include "run_timer.h"
#include "testing/files.h"

namespace ombrel::bench {
namespace {

namespace fs = std::filesystem;

// Changes whenever the packages' contents change, so that old ones are made anew.
constexpr char kGeneration[] = "ombrel-bench-packages 1";
constexpr char kContentVersion[] = "5.2.0.42";
constexpr char kBuild[] = "42";
// A package with an entry this large runs at most kLongRounds counted rounds:
// each round writes gigabytes and takes minutes, and its figure that matters,
// the peak resident set, does not move from round to round.
constexpr uint64_t kLongEntry = uint64_t{1} << 30;
constexpr int kLongRounds = 3;

int Usage() {
  std::cerr << "usage: ombrel_bench make DIR [PACKAGE...]\n"
               "       ombrel_bench check PACKAGE FOLDER [EXTRA_FILE...]\n"
               "       ombrel_bench run --helper PATH --packages DIR --work DIR [--runs N]\n"
               "                        [--package NAME]... [--one-core NAME]... [--tool NAME]...\n"
               "                        [--results FILE] [--sync] [--no-flush] [--one-core-cpu N]\n"
               "                        [--no-limits]\n";
  return 2;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

int Make(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const fs::path folder = args[0];
  fs::create_directories(folder);
  std::vector<std::string> names(args.begin() + 1, args.end());
  if (names.empty()) names = PackageNames();
  for (const std::string& name : names) {
    const PackagePlan plan = MakePackagePlan(name);
    const fs::path zip = folder / (name + ".zip");
    const fs::path stamp = folder / (name + ".zip.stamp");
    if (fs::exists(zip) && ReadFile(stamp) == kGeneration) {
      std::cerr << "package " << name << ": up to date\n";
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    const fs::path partial = folder / (name + ".zip.partial");
    WritePackage(plan, partial.string());
    fs::rename(partial, zip);
    WriteFile(stamp, kGeneration);
    std::cerr << "package " << name << ": " << plan.entries.size() << " entries, "
              << fs::file_size(zip) << " bytes, made in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s\n";
  }
  return 0;
}

bool ReportProblems(const std::string& what, const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) std::cerr << what << ": " << problem << "\n";
  return problems.empty();
}

int Check(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  const PackagePlan plan = MakePackagePlan(args[0]);
  const std::vector<std::string> extra(args.begin() + 2, args.end());
  return ReportProblems(args[1], CheckTree(plan, args[1], extra)) ? 0 : 1;
}

// One tool of the comparison: how to prepare for a run, how to start it and
// where its output lands.
struct Tool {
  std::string name;
  fs::path output;                      // the tree the tool writes
  std::vector<std::string> extraction;  // the command, started in `working_folder`
  std::string working_folder;
  Environment environment;
  fs::path log;       // the helper's run log; empty for the peers
  fs::path staging;   // the helper's {data root}\update
  fs::path messages;  // the tool's standard output and error, one run's worth

  bool IsHelper() const { return !log.empty(); }

  /// The command of one run: a peer's whole job removes and makes its output
  /// folder itself, in one shell, as someone staging by hand would; the
  /// helper's whole job includes its own clean-out. With `flush`, the same
  /// shell then flushes the output's file system (`sync -f`), every tool
  /// alike, so that each run ends with its bytes on the disk. `taskset -c
  /// CPU` keeps a one-core run, and all it starts, on one core.
  std::vector<std::string> Command(Mode mode, bool flush, int one_core_cpu) const {
    std::vector<std::string> command;
    if (one_core_cpu >= 0) command = {"taskset", "-c", std::to_string(one_core_cpu)};
    std::string script;
    if (mode == Mode::kWholeJob && !IsHelper()) script = "rm -rf \"$0\" && mkdir \"$0\" && ";
    script += flush ? "\"$@\" && exec sync -f \"$0\"" : "exec \"$@\"";
    if (script != "exec \"$@\"")
      command.insert(command.end(), {"sh", "-c", script, output.string()});
    command.insert(command.end(), extraction.begin(), extraction.end());
    return command;
  }
};

// The helper's sandbox, as an installer lays it out: a temp folder with
// OmbrelLogs, a working folder with manifest.dat and a data folder with
// manifest.json. The data path is {sandbox}/edr\data, so the data root is
// {sandbox}/edr and the staging folder {sandbox}/edr/update/42.
Tool HelperTool(const std::string& helper, const fs::path& sandbox, const fs::path& zip) {
  fs::create_directories(sandbox / "temp/OmbrelLogs");
  fs::create_directories(sandbox / "work");
  fs::create_directories(sandbox / "edr/data");
  WriteFile(sandbox / "work/manifest.dat", "{\"SupportedClientVersions\": [\"10.7.3.0\"]}\n");
  WriteFile(sandbox / "edr/data/manifest.json", "{\"product_version\": \"10.7.3.12\"}\n");
  Tool tool;
  tool.name = kHelperTool;
  tool.staging = sandbox / "edr/update";
  tool.output = tool.staging / kBuild;
  tool.extraction = {helper, kContentVersion, zip.string(), (sandbox / "edr").string() + "\\data"};
  tool.working_folder = (sandbox / "work").string();
  tool.environment = {{"TMPDIR", (sandbox / "temp").string()}};
  tool.log = sandbox / "temp/OmbrelLogs/OmbrelVoskUpdateRules.log";
  tool.messages = sandbox / "helper.out";
  return tool;
}

// A peer, or dd writing `largest` bytes (the largest entry's) of zeros, as
// huge-1's entry is.
Tool PeerTool(const std::string& name, const fs::path& folder, const fs::path& zip,
              uint64_t largest) {
  Tool tool;
  tool.name = name;
  tool.output = folder / ("out-" + name);
  const std::string out = tool.output.string();
  if (name == kDiskTool) {
    tool.extraction = {"dd",
                       "if=/dev/zero",
                       "of=" + out + "/zeros",
                       "bs=1M",
                       "count=" + std::to_string(largest >> 20),
                       "status=none"};
  } else if (name == "unzip") {
    tool.extraction = {"unzip", "-q", "-o", zip.string(), "-d", out};
  } else if (name == "bsdtar") {
    tool.extraction = {"bsdtar", "-xf", zip.string(), "-C", out};
  } else if (name == "7z") {
    tool.extraction = {"7z", "x", "-y", "-o" + out, zip.string()};
  } else {
    throw std::invalid_argument("unknown tool: " + name);
  }
  tool.messages = folder / (name + ".out");
  return tool;
}

// What happens before the clock starts.
void Prepare(const Tool& tool, Mode mode, bool sync) {
  WriteFile(tool.messages, "");
  if (tool.IsHelper()) {
    // One run's lines only, so that the log can be checked; appending costs
    // the same at any file size.
    WriteFile(tool.log, "");
    if (mode == Mode::kExtractionAlone) fs::remove_all(tool.staging);
  } else if (mode == Mode::kExtractionAlone) {
    fs::remove_all(tool.output);
    fs::create_directories(tool.output);
  }
  if (sync) FlushFileSystems();
}

// Why a run failed, in a line: the helper's log line before its exit code,
// else the last line the tool printed.
std::string FailureMessage(const Tool& tool) {
  if (tool.IsHelper()) {
    const std::vector<std::string> lines = ombrel::testing::ReadLogLines(tool.log.string());
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (!line->empty() && line->rfind("Exit Code: ", 0) != 0) return *line;
    }
  }
  const std::vector<std::string> lines = ombrel::testing::ReadLogLines(tool.messages.string());
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!line->empty()) return *line;
  }
  return "(no output)";
}

// The helper's log of one run: its last two lines, and one "Extracting " line per file.
std::vector<std::string> CheckHelperLog(const Tool& tool, const PackagePlan& plan) {
  std::vector<std::string> problems;
  const std::vector<std::string> lines = ombrel::testing::ReadLogLines(tool.log.string());
  size_t files = 0;
  for (const EntryPlan& entry : plan.entries) files += entry.kind != ContentKind::kFolder;
  const size_t extracting = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Extracting ", 0) == 0 && l != "Extracting finished Successfully";
  });
  if (extracting != files) {
    problems.push_back("log has " + std::to_string(extracting) + " Extracting lines for " +
                       std::to_string(files) + " files");
  }
  if (lines.size() < 2 || lines[lines.size() - 2] != "Extracting finished Successfully" ||
      lines.back() != "Exit Code: 0") {
    problems.push_back("log does not end with the success lines");
  }
  return problems;
}

// Every tool's last output must be the package, byte for byte; a tool that
// failed is not checked (its failure is in the report).
bool CheckOutputs(const std::string& label, const PackagePlan& plan, const std::vector<Tool>& tools,
                  const std::set<std::string>& failed) {
  bool all_right = true;
  for (const Tool& tool : tools) {
    if (failed.count(tool.name) || tool.name == kDiskTool) continue;
    std::vector<std::string> problems = CheckTree(
        plan, tool.output.string(),
        tool.IsHelper() ? std::vector<std::string>{"manifest.dat"} : std::vector<std::string>{});
    if (tool.IsHelper()) {
      const std::vector<std::string> log_problems = CheckHelperLog(tool, plan);
      problems.insert(problems.end(), log_problems.begin(), log_problems.end());
      if (ReadFile(tool.output / "manifest.dat") !=
          ReadFile(fs::path(tool.working_folder) / "manifest.dat")) {
        problems.push_back("manifest.dat is not the working folder's");
      }
    }
    if (ReportProblems(label + " " + tool.name, problems)) {
      std::cerr << label << " " << tool.name << ": output checked, right\n";
    } else {
      all_right = false;
    }
  }
  return all_right;
}

struct RunOptions {
  std::string helper;
  fs::path packages;
  fs::path work;
  int runs = 7;
  std::vector<std::string> package_names;
  std::vector<std::string> one_core_packages;
  std::vector<std::string> tool_names;
  fs::path results;
  bool sync = false;
  bool flush = true;
  int one_core_cpu = 0;
  bool limits = true;
};

constexpr Mode kModes[] = {Mode::kWholeJob, Mode::kExtractionAlone};

int Run(const std::vector<std::string>& args) {
  RunOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--sync") {
      options.sync = true;
      continue;
    }
    if (arg == "--no-limits") {
      options.limits = false;
      continue;
    }
    if (arg == "--no-flush") {
      options.flush = false;
      continue;
    }
    if (i + 1 >= args.size()) return Usage();
    const std::string& value = args[++i];
    if (arg == "--helper") {
      options.helper = fs::absolute(value).string();
    } else if (arg == "--packages") {
      options.packages = fs::absolute(value);
    } else if (arg == "--work") {
      options.work = fs::absolute(value);
    } else if (arg == "--runs") {
      options.runs = std::stoi(value);
    } else if (arg == "--package") {
      options.package_names.push_back(value);
    } else if (arg == "--one-core") {
      options.one_core_packages.push_back(value);
    } else if (arg == "--tool") {
      options.tool_names.push_back(value);
    } else if (arg == "--results") {
      options.results = value;
    } else if (arg == "--one-core-cpu") {
      options.one_core_cpu = std::stoi(value);
    } else {
      return Usage();
    }
  }
  if (options.helper.empty() || options.packages.empty() || options.work.empty() ||
      options.runs < 1) {
    return Usage();
  }
  if (options.package_names.empty()) options.package_names = PackageNames();
  if (options.tool_names.empty()) {
    options.tool_names = {kHelperTool, "unzip", "bsdtar", "7z", kDiskTool};
  }
  if (options.results.empty()) options.results = options.work / "results.tsv";

  // Each package on every core, followed by its one-core run.
  struct PackageRun {
    std::string package;
    bool one_core;
  };
  std::vector<PackageRun> package_runs;
  for (const std::string& package : options.package_names) {
    package_runs.push_back({package, false});
    if (std::count(options.one_core_packages.begin(), options.one_core_packages.end(), package)) {
      package_runs.push_back({package, true});
    }
  }
  for (const std::string& package : options.one_core_packages) {
    if (!std::count(options.package_names.begin(), options.package_names.end(), package)) {
      package_runs.push_back({package, true});
    }
  }

  const std::string launcher =
      (fs::read_symlink("/proc/self/exe").parent_path() / "ombrel_bench_launch").string();
  FlushFileSystems();
  std::vector<Sample> samples;
  std::vector<Failure> failures;
  bool all_right = true;
  std::ofstream results(options.results, std::ios::trunc);
  results << "package\tcores\tmode\ttool\tround\twall_seconds\tpeak_rss_kib\n";

  for (const PackageRun& cores : package_runs) {
    const std::string& package = cores.package;
    const std::string label = package + (cores.one_core ? ", one core" : "");
    const PackagePlan plan = MakePackagePlan(package);
    const fs::path zip = options.packages / (package + ".zip");
    if (!fs::exists(zip)) throw std::runtime_error("missing package " + zip.string());
    const fs::path folder = options.work / (package + (cores.one_core ? "-one-core" : ""));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<Tool> tools;
    for (const std::string& name : options.tool_names) {
      if (name == kDiskTool && plan.LargestEntry() < kLongEntry) continue;
      tools.push_back(name == kHelperTool ? HelperTool(options.helper, folder / "helper", zip)
                                          : PeerTool(name, folder, zip, plan.LargestEntry()));
    }

    // Round 0 warms the page cache and leaves the helper's first staging in
    // place; it is not counted.
    std::map<Mode, std::set<std::string>> failed;
    std::set<std::string> failed_in_any_mode;
    const int rounds =
        plan.LargestEntry() >= kLongEntry ? std::min(options.runs, kLongRounds) : options.runs;
    for (int round = 0; round <= rounds; ++round) {
      for (const Mode mode : kModes) {
        std::cerr << label << ", " << ModeName(mode)
                  << (round == 0 ? ", warm-up:" : ", round " + std::to_string(round) + ":");
        for (size_t turn = 0; turn < tools.size(); ++turn) {
          const Tool& tool = tools[(turn + static_cast<size_t>(round)) % tools.size()];
          if (failed[mode].count(tool.name)) continue;
          Prepare(tool, mode, options.sync);
          const RunMeasure measure = RunTimed(
              launcher,
              tool.Command(mode, options.flush, cores.one_core ? options.one_core_cpu : -1),
              tool.working_folder, tool.environment, tool.messages.string(),
              (folder / "measure.txt").string());
          const Series series{package, cores.one_core, mode};
          if (measure.exit_code != 0) {
            failures.push_back({series, tool.name, round, measure.exit_code, measure.wall_seconds,
                                measure.peak_rss_kib, FailureMessage(tool)});
            failed[mode].insert(tool.name);
            failed_in_any_mode.insert(tool.name);
            std::cerr << " " << tool.name << " FAILED (exit code " << measure.exit_code << ": "
                      << failures.back().message << ")";
            continue;
          }
          std::cerr << " " << tool.name << " " << measure.wall_seconds << " s";
          if (round == 0) continue;
          samples.push_back({series, tool.name, round, measure.wall_seconds, measure.peak_rss_kib});
          results << package << '\t' << (cores.one_core ? 1 : 0) << '\t' << ModeName(mode) << '\t'
                  << tool.name << '\t' << round << '\t' << measure.wall_seconds << '\t'
                  << measure.peak_rss_kib << '\n';
        }
        std::cerr << "\n";
      }
    }
    all_right = CheckOutputs(label, plan, tools, failed_in_any_mode) && all_right;
    fs::remove_all(folder);
  }

  PrintReport(std::cout, samples, failures, options.package_names, options.one_core_packages,
              options.tool_names, options.limits);
  for (const Failure& failure : failures) {
    std::cerr << "ombrel_bench: " << failure.tool << " failed on " << failure.series.package
              << (failure.series.one_core ? " (one core)" : "") << ", "
              << ModeName(failure.series.mode) << ": " << failure.message << "\n";
  }
  return all_right && failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace ombrel::bench

int main(int argc, char** argv) {
  using namespace ombrel::bench;
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "make") return Make(args);
    if (command == "check") return Check(args);
    if (command == "run") return Run(args);
  } catch (const std::exception& error) {
    std::cerr << "ombrel_bench: " << error.what() << "\n";
    return 1;
  }
  return Usage();
}
