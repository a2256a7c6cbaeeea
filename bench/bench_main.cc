// ombrel_bench: makes the benchmark's packages, runs the helper and the
// extractors people use on them, round by round, and prints the figures.
//
//   ombrel_bench make DIR [PACKAGE...]
//   ombrel_bench check PACKAGE FOLDER [EXTRA_FILE...]
//   ombrel_bench run --helper PATH --packages DIR --work DIR [--runs N]
//                    [--package NAME]... [--tool NAME]... [--results FILE] [--sync]
//                    [--no-targets]
//
// `run` starts every helper run with the previous run's staging in place, so
// that the clean-out is part of its cost, and every peer run with its output
// folder removed and made again. The tools take turns, the first of each
// round moving by one. The file systems are synced once before the first
// round; with --sync also before every run, so that each run also pays for
// removing files that have reached the disk (see BENCHMARKS.md).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages.h"
#include "report.h"
#include "run_timer.h"

namespace ombrel::bench {
namespace {

namespace fs = std::filesystem;

// Changes whenever the packages' contents change, so that old ones are made anew.
constexpr char kGeneration[] = "ombrel-bench-packages 1";
constexpr char kContentVersion[] = "5.2.0.42";
constexpr char kBuild[] = "42";

int Usage() {
  std::cerr << "usage: ombrel_bench make DIR [PACKAGE...]\n"
               "       ombrel_bench check PACKAGE FOLDER [EXTRA_FILE...]\n"
               "       ombrel_bench run --helper PATH --packages DIR --work DIR [--runs N]\n"
               "                        [--package NAME]... [--tool NAME]... [--results FILE]\n"
               "                        [--sync] [--no-targets]\n";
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
  fs::path output;                   // the tree the tool writes
  std::vector<std::string> command;  // started in `working_folder`
  std::string working_folder;
  Environment environment;
  fs::path log;  // the helper's run log; empty for the peers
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
  tool.output = sandbox / "edr/update" / kBuild;
  tool.command = {helper, kContentVersion, zip.string(), (sandbox / "edr").string() + "\\data"};
  tool.working_folder = (sandbox / "work").string();
  tool.environment = {{"TMPDIR", (sandbox / "temp").string()}};
  tool.log = sandbox / "temp/OmbrelLogs/OmbrelVoskUpdateRules.log";
  return tool;
}

Tool PeerTool(const std::string& name, const fs::path& out, const fs::path& zip) {
  Tool tool;
  tool.name = name;
  tool.output = out;
  if (name == "unzip") {
    tool.command = {"unzip", "-q", "-o", zip.string(), "-d", out.string()};
  } else if (name == "bsdtar") {
    tool.command = {"bsdtar", "-xf", zip.string(), "-C", out.string()};
  } else if (name == "7z") {
    tool.command = {"7z", "x", "-y", "-o" + out.string(), zip.string()};
  } else {
    throw std::invalid_argument("unknown tool: " + name);
  }
  return tool;
}

void Prepare(const Tool& tool, bool sync) {
  if (tool.log.empty()) {
    fs::remove_all(tool.output);
    fs::create_directories(tool.output);
  } else {
    // One run's lines only, so that the log can be checked; appending costs
    // the same at any file size.
    WriteFile(tool.log, "");
  }
  if (sync) FlushFileSystems();
}

// The helper's log of one run: its last two lines, and one "Extracting " line per file.
std::vector<std::string> CheckHelperLog(const Tool& tool, const PackagePlan& plan) {
  std::vector<std::string> problems;
  std::istringstream log(ReadFile(tool.log));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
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

struct RunOptions {
  std::string helper;
  fs::path packages;
  fs::path work;
  int runs = 7;
  std::vector<std::string> package_names;
  std::vector<std::string> tool_names;
  fs::path results;
  bool sync = false;
  bool targets = true;
};

int Run(const std::vector<std::string>& args) {
  RunOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--sync") {
      options.sync = true;
      continue;
    }
    if (arg == "--no-targets") {
      options.targets = false;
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
    } else if (arg == "--tool") {
      options.tool_names.push_back(value);
    } else if (arg == "--results") {
      options.results = value;
    } else {
      return Usage();
    }
  }
  if (options.helper.empty() || options.packages.empty() || options.work.empty() ||
      options.runs < 1) {
    return Usage();
  }
  if (options.package_names.empty()) options.package_names = PackageNames();
  if (options.tool_names.empty()) options.tool_names = {kHelperTool, "unzip", "bsdtar", "7z"};
  if (options.results.empty()) options.results = options.work / "results.tsv";

  const std::string launcher =
      (fs::read_symlink("/proc/self/exe").parent_path() / "ombrel_bench_launch").string();
  FlushFileSystems();
  std::vector<Sample> samples;
  std::map<std::string, uint64_t> largest_entry;
  bool all_right = true;
  std::ofstream results(options.results, std::ios::trunc);
  results << "package\ttool\tround\twall_seconds\tpeak_rss_kib\n";

  for (const std::string& package : options.package_names) {
    const PackagePlan plan = MakePackagePlan(package);
    largest_entry[package] = plan.LargestEntry();
    const fs::path zip = options.packages / (package + ".zip");
    if (!fs::exists(zip)) throw std::runtime_error("missing package " + zip.string());
    const fs::path folder = options.work / package;
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<Tool> tools;
    for (const std::string& name : options.tool_names) {
      tools.push_back(name == kHelperTool ? HelperTool(options.helper, folder / "helper", zip)
                                          : PeerTool(name, folder / ("out-" + name), zip));
    }

    // Round 0 warms the page cache and leaves the helper's first staging in
    // place; it is not counted.
    for (int round = 0; round <= options.runs; ++round) {
      std::cerr << package << (round == 0 ? " warm-up:" : " round " + std::to_string(round) + ":");
      for (size_t turn = 0; turn < tools.size(); ++turn) {
        const Tool& tool = tools[(turn + static_cast<size_t>(round)) % tools.size()];
        Prepare(tool, options.sync);
        const fs::path output_log = folder / (tool.name + ".out");
        const RunMeasure measure =
            RunTimed(launcher, tool.command, tool.working_folder, tool.environment,
                     output_log.string(), (folder / "measure.txt").string());
        if (measure.exit_code != 0) {
          std::cerr << "\n"
                    << tool.name << " failed on " << package << " with exit code "
                    << measure.exit_code << "; its output is in " << output_log << "\n";
          return 1;
        }
        std::cerr << " " << tool.name << " " << measure.wall_seconds << " s";
        if (round == 0) continue;
        samples.push_back({package, tool.name, round, measure.wall_seconds, measure.peak_rss_kib});
        results << package << '\t' << tool.name << '\t' << round << '\t' << measure.wall_seconds
                << '\t' << measure.peak_rss_kib << '\n';
      }
      std::cerr << "\n";
    }

    // Every tool's last output must be the package, byte for byte.
    for (const Tool& tool : tools) {
      std::vector<std::string> problems = CheckTree(
          plan, tool.output.string(),
          tool.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{"manifest.dat"});
      if (!tool.log.empty()) {
        const std::vector<std::string> log_problems = CheckHelperLog(tool, plan);
        problems.insert(problems.end(), log_problems.begin(), log_problems.end());
        if (ReadFile(tool.output / "manifest.dat") !=
            ReadFile(fs::path(tool.working_folder) / "manifest.dat")) {
          problems.push_back("manifest.dat is not the working folder's");
        }
      }
      if (ReportProblems(package + " " + tool.name, problems)) {
        std::cerr << package << " " << tool.name << ": output checked, right\n";
      } else {
        all_right = false;
      }
    }
    fs::remove_all(folder);
  }

  PrintReport(std::cout, samples, options.package_names, options.tool_names, largest_entry,
              options.targets);
  return all_right ? 0 : 1;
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
