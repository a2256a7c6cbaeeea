#include "report.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace ombrel::bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// The upper bound of helper / fastest peer, per package; packages not named
// here have only the memory target.
const std::map<std::string, double>& SpeedTargets() {
  static const std::map<std::string, double> targets = {
      {"small-10k", 0.8}, {"small-10k-nodirs", 0.8}, {"large-4", 1.05}, {"stored-1", 1.1}};
  return targets;
}
constexpr double kGrowthTarget = 4.5;
constexpr uint64_t kMemoryHeadroom = 16 * 1024 * 1024;

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The samples of one package, by tool and run.
using Runs = std::map<int, const Sample*>;

struct PackageFigures {
  std::map<std::string, Runs> by_tool;

  std::vector<double> Walls(const std::string& tool) const {
    std::vector<double> values;
    auto it = by_tool.find(tool);
    if (it == by_tool.end()) return values;
    for (const auto& [run, sample] : it->second) values.push_back(sample->wall_seconds);
    return values;
  }
  std::vector<double> Rss(const std::string& tool) const {
    std::vector<double> values;
    auto it = by_tool.find(tool);
    if (it == by_tool.end()) return values;
    for (const auto& [run, sample] : it->second) values.push_back(sample->peak_rss_kib / 1024.0);
    return values;
  }
  // helper / `peer` for every run in which both ran.
  std::vector<double> Ratios(const std::string& peer) const {
    std::vector<double> values;
    auto helper = by_tool.find(kHelperTool);
    auto other = by_tool.find(peer);
    if (helper == by_tool.end() || other == by_tool.end()) return values;
    for (const auto& [run, sample] : helper->second) {
      auto match = other->second.find(run);
      if (match != other->second.end() && match->second->wall_seconds > 0) {
        values.push_back(sample->wall_seconds / match->second->wall_seconds);
      }
    }
    return values;
  }
  // helper / the fastest peer of the same run.
  std::vector<double> RatiosToFastest(const std::vector<std::string>& peers) const {
    std::vector<double> values;
    auto helper = by_tool.find(kHelperTool);
    if (helper == by_tool.end()) return values;
    for (const auto& [run, sample] : helper->second) {
      double fastest = std::numeric_limits<double>::infinity();
      for (const std::string& peer : peers) {
        auto other = by_tool.find(peer);
        if (other == by_tool.end()) continue;
        auto match = other->second.find(run);
        if (match != other->second.end()) fastest = std::min(fastest, match->second->wall_seconds);
      }
      if (fastest > 0 && fastest != std::numeric_limits<double>::infinity()) {
        values.push_back(sample->wall_seconds / fastest);
      }
    }
    return values;
  }
};

}  // namespace

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool PrintReport(std::ostream& out, const std::vector<Sample>& samples,
                 const std::vector<std::string>& packages, const std::vector<std::string>& tools,
                 const std::map<std::string, uint64_t>& largest_entry, bool targets) {
  std::map<std::string, PackageFigures> figures;
  for (const Sample& sample : samples) {
    figures[sample.package].by_tool[sample.tool][sample.run] = &sample;
  }
  std::vector<std::string> peers;
  for (const std::string& tool : tools) {
    if (tool != kHelperTool) peers.push_back(tool);
  }

  out << "| package | tool | runs | median wall s | median peak RSS MiB | helper / tool |\n"
      << "|---|---|---:|---:|---:|---:|\n";
  for (const std::string& package : packages) {
    const PackageFigures& figure = figures[package];
    for (const std::string& tool : tools) {
      const std::vector<double> walls = figure.Walls(tool);
      if (walls.empty()) continue;
      out << "| " << package << " | " << tool << " | " << walls.size() << " | "
          << Fixed(Median(walls), 3) << " | " << Fixed(Median(figure.Rss(tool)), 1) << " | "
          << (tool == kHelperTool ? "" : Fixed(Median(figure.Ratios(tool)), 2)) << " |\n";
    }
  }
  out << "\nhelper / tool: the median over the rounds of the helper's wall time divided by the "
         "tool's in the same round.\n";

  // Growth from 10,000 to 40,000 files, from the medians of each package.
  const bool have_growth = figures.count("small-10k") && figures.count("small-40k");
  double helper_growth = 0;
  if (have_growth) {
    out << "\n| growth small-40k / small-10k | ratio of median wall times |\n|---|---:|\n";
    for (const std::string& tool : tools) {
      const double small = Median(figures["small-10k"].Walls(tool));
      const double large = Median(figures["small-40k"].Walls(tool));
      if (small <= 0 || large <= 0) continue;
      if (tool == kHelperTool) helper_growth = large / small;
      out << "| " << tool << " | " << Fixed(large / small, 2) << " |\n";
    }
  }

  bool all_met = true;
  if (!targets) return all_met;
  out << "\n| target | measured | limit | met |\n|---|---:|---:|---|\n";
  auto row = [&](const std::string& what, double measured, double limit, int decimals) {
    const bool met = measured <= limit;
    all_met = all_met && met;
    out << "| " << what << " | " << Fixed(measured, decimals) << " | " << Fixed(limit, decimals)
        << " | " << (met ? "yes" : "**no**") << " |\n";
  };
  for (const std::string& package : packages) {
    const PackageFigures& figure = figures[package];
    auto target = SpeedTargets().find(package);
    if (target != SpeedTargets().end() && !peers.empty()) {
      const std::vector<double> ratios = figure.RatiosToFastest(peers);
      if (!ratios.empty()) {
        row(package + ": helper / fastest peer", Median(ratios), target->second, 2);
      }
    }
    if (package == "small-40k" && have_growth && helper_growth > 0) {
      row("helper growth small-40k / small-10k", helper_growth, kGrowthTarget, 2);
    }
    const std::vector<double> rss = figure.Rss(kHelperTool);
    auto largest = largest_entry.find(package);
    if (!rss.empty() && largest != largest_entry.end()) {
      row(package + ": helper peak RSS MiB (largest run) vs largest entry + 16 MiB",
          *std::max_element(rss.begin(), rss.end()),
          static_cast<double>(largest->second + kMemoryHeadroom) / kMiB, 1);
    }
  }
  out << "\nhelper / fastest peer: the median over the rounds of the helper's wall time divided "
         "by the fastest peer's in the same round.\n";
  return all_met;
}

}  // namespace ombrel::bench
