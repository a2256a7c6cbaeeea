/*
 * Turns the samples and failures of the timed runs into Markdown tables. PrintReport builds one
 * Report, whose constructor indexes them by series, tool and run; the table methods then look
 * their figures up in that index and write to the stream in a fixed order. Ratios are paired run
 * by run and only then reduced to a median, while growth divides two medians. The index holds
 * pointers into the caller's vectors, so these must stay unchanged while the Report is in use.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <tuple>

namespace ombrel::bench {
namespace {

// The helper's limits: helper / fastest peer for the whole job, per package
// (on every core, and on one core for small-10k); for huge-1 also helper / dd
// writing the same 5 GiB; the growth from small-10k to small-40k, no steeper
// than any peer's own; and the largest peak resident set of any run of any
// package.
const std::map<std::string, double>& SpeedLimits() {
  // A package missing here gets no speed row in LimitsTable. A limit of 0.3 means the helper may
  // take at most 30% of the fastest peer's time.
  static const std::map<std::string, double> limits = {
      {"small-10k", 0.3}, {"small-10k-nodirs", 0.3}, {"small-40k", 0.3},
      {"large-4", 0.25},  {"stored-1", 0.4},         {"huge-1", 0.6}};
  return limits;
}
const std::map<std::string, double>& OneCoreSpeedLimits() {
  static const std::map<std::string, double> limits = {{"small-10k", 0.8}};
  return limits;
}
constexpr double kDiskLimit = 1.5;
constexpr double kPeakRssLimitMiB = 32;

// The column headings "whole job | extraction alone" are written out by hand in the tables, so
// this order must match them.
constexpr Mode kModes[] = {Mode::kWholeJob, Mode::kExtractionAlone};

std::string Fixed(double value, int decimals) {
  char text[64];
  // The output is cut at 63 characters instead of running past the buffer.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Dividing by 1024.0 keeps the fraction: 1536 KiB gives "1.5".
std::string MiB(long kib) { return Fixed(kib / 1024.0, 1); }

// The mode is not part of the label, so callers that need only the label may pass either mode.
std::string PackageLabel(const Series& series) {
  return series.one_core ? series.package + ", one core" : series.package;
}

// The samples and failures of one series, by tool (and run).
struct SeriesFigures {
  // Tool, then run number, then sample. The run number pairs the tools' times; a second sample
  // with the same series, tool and run would replace the first.
  std::map<std::string, std::map<int, const Sample*>> by_tool;
  // Holds one failure per tool; a later one in the same series replaces it.
  std::map<std::string, const Failure*> failed;

  // An unknown tool gives an empty list, which Median turns into 0.
  std::vector<double> Walls(const std::string& tool) const {
    std::vector<double> values;
    auto it = by_tool.find(tool);
    if (it == by_tool.end()) return values;
    for (const auto& [run, sample] : it->second) values.push_back(sample->wall_seconds);
    return values;
  }
  std::vector<double> RssMiB(const std::string& tool) const {
    std::vector<double> values;
    auto it = by_tool.find(tool);
    if (it == by_tool.end()) return values;
    for (const auto& [run, sample] : it->second) values.push_back(sample->peak_rss_kib / 1024.0);
    return values;
  }
  // helper / `peer` for every run in which both ran.
  std::vector<double> Ratios(const std::string& peer) const {
    // Runs are matched by number, not by position. With helper times of 2 s and 3 s in runs 1 and
    // 2, and a peer time of 4 s in run 1 only, the result is just 0.5. A peer time of 0 is
    // skipped, as it cannot be divided by.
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
  // helper / the fastest of `peers` that ran in the same round (a peer that
  // failed is left out).
  std::vector<double> RatiosToFastest(const std::vector<std::string>& peers) const {
    std::vector<double> values;
    auto helper = by_tool.find(kHelperTool);
    if (helper == by_tool.end()) return values;
    for (const auto& [run, sample] : helper->second) {
      // Infinity stands for "no peer in this round yet". The fastest peer is chosen anew for each
      // round: helper 1 s against peers at 4 s and 5 s gives 0.25. A round without a peer adds no
      // ratio.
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
  // The peer with the lowest median wall time; empty when none ran.
  std::string FastestPeer(const std::vector<std::string>& peers) const {
    std::string fastest;
    double best = std::numeric_limits<double>::infinity();
    for (const std::string& peer : peers) {
      const std::vector<double> walls = Walls(peer);
      // The empty check matters because the median of no values is 0, which would beat every real
      // time. The strict comparison keeps the earlier peer in the list on a tie.
      if (!walls.empty() && Median(walls) < best) {
        best = Median(walls);
        fastest = peer;
      }
    }
    return fastest;
  }
};

class Report {
 public:
  Report(std::ostream& out, const std::vector<Sample>& samples,
         const std::vector<Failure>& failures, const std::vector<std::string>& packages,
         const std::vector<std::string>& one_core_packages, const std::vector<std::string>& tools)
      : out_(out), packages_(packages), one_core_packages_(one_core_packages), tools_(tools) {
    for (const Sample& sample : samples) {
      // The loop variable has to be a reference: the address of a copy would dangle after the loop
      // step.
      figures_[sample.series].by_tool[sample.tool][sample.run] = &sample;
    }
    for (const Failure& failure : failures) {
      figures_[failure.series].failed[failure.tool] = &failure;
    }
    for (const std::string& tool : tools) {
      // dd only writes bytes to show the disk's speed, so it must not count as a fastest peer.
      if (tool != kHelperTool && tool != kDiskTool) peers_.push_back(tool);
    }
  }

  void RunTables() {
    for (const bool one_core : {false, true}) {
      const std::vector<std::string>& packages = one_core ? one_core_packages_ : packages_;
      // No headings are printed for the one-core tables when no package was run that way.
      if (packages.empty()) continue;
      for (const Mode mode : kModes) {
        out_ << "### " << (mode == Mode::kWholeJob ? "Whole job" : "Extraction alone") << ", "
             << (one_core ? "one core (taskset -c CPU)" : "every core") << "\n\n";
        RunTable(packages, one_core, mode);
      }
    }
    out_ << "helper / tool: the median over the rounds of the helper's wall time divided by the "
            "tool's in the same round.\n";
  }

  void FastestPeerTable() {
    if (peers_.empty()) return;
    out_ << "\n### Helper / fastest peer\n\n"
         << "| package | whole job | extraction alone |\n|---|---:|---:|\n";
    for (const bool one_core : {false, true}) {
      for (const std::string& package : one_core ? one_core_packages_ : packages_) {
        out_ << "| " << PackageLabel({package, one_core, Mode::kWholeJob});
        for (const Mode mode : kModes) {
          // Indexing adds an empty entry for a series without runs, which leaves its cell blank.
          // This is why the table methods are not const.
          const SeriesFigures& figure = figures_[{package, one_core, mode}];
          const std::vector<double> ratios = figure.RatiosToFastest(peers_);
          out_ << " | ";
          // A failure of the helper takes precedence over ratios from rounds it did finish. The
          // peer in brackets has the lowest median, so it need not be the fastest in each round
          // behind the ratio.
          if (figure.failed.count(kHelperTool)) {
            out_ << "helper failed";
          } else if (!ratios.empty()) {
            out_ << Fixed(Median(ratios), 2) << " (" << figure.FastestPeer(peers_) << ")";
          }
        }
        out_ << " |\n";
      }
    }
    out_ << "\nThe median over the rounds of the helper's wall time divided by the fastest peer's "
            "in the same round; in brackets the peer with the lowest median.\n";
  }

  void GrowthTable() {
    if (!Has("small-10k") || !Has("small-40k")) return;
    out_ << "\n### Growth small-40k / small-10k\n\n"
         << "| tool | whole job | extraction alone |\n|---|---:|---:|\n";
    for (const std::string& tool : tools_) {
      out_ << "| " << tool;
      for (const Mode mode : kModes) {
        const double growth = Growth(tool, mode);
        // Growth returns 0 for "not measured", which becomes an empty cell.
        out_ << " | " << (growth > 0 ? Fixed(growth, 2) : "");
      }
      out_ << " |\n";
    }
    out_ << "\nThe median wall time on small-40k divided by the median on small-10k.\n";
  }

  void PeakRssTable() {
    out_ << "\n### Largest peak RSS of all runs, MiB\n\n| package";
    for (const std::string& tool : tools_) out_ << " | " << tool;
    out_ << " |\n|---";
    for (size_t i = 0; i < tools_.size(); ++i) out_ << "|---:";
    out_ << "|\n";
    for (const std::string& package : packages_) {
      out_ << "| " << package;
      for (const std::string& tool : tools_) {
        const Peak peak = PeakRss(package, tool);
        out_ << " | ";
        // Both parts can appear in one cell: a largest success of 12288 KiB and a failure at 40960
        // KiB give "12.0; failed (40.0 then)".
        if (peak.runs > 0) out_ << MiB(peak.kib);
        if (peak.failure != nullptr) {
          out_ << (peak.runs > 0 ? "; " : "") << "failed (" << MiB(peak.failure->peak_rss_kib)
               << " then)";
        }
      }
      out_ << " |\n";
    }
    out_ << "\nThe largest ru_maxrss of any run of the package, in every mode and on any number "
            "of cores.\n";
  }

  void FailureNotes() {
    bool first = true;
    for (const auto& [series, figure] : figures_) {
      for (const auto& [tool, failure] : figure.failed) {
        // The heading waits for the first failure, so a report without failures has no such
        // section.
        if (first) out_ << "\n### Failed runs\n\n";
        first = false;
        out_ << "- " << PackageLabel(series) << ", " << ModeName(series.mode) << ", " << tool
             << ": "
             << (failure->exit_code < 0 ? std::string("did not start or was ended by a signal")
                                        : "exit code " + std::to_string(failure->exit_code))
             << " in "
             << (failure->run == 0 ? std::string("the warm-up round")
                                   : "round " + std::to_string(failure->run))
             << " after " << Fixed(failure->wall_seconds, 3) << " s, peak RSS "
             << MiB(failure->peak_rss_kib) << " MiB: \"" << failure->message
             << "\". Not run again in this series.\n";
      }
    }
  }

  void LimitsTable() {
    out_ << "\n### Limits\n\n| limit | measured | at most | met |\n|---|---:|---:|---|\n";
    for (const bool one_core : {false, true}) {
      const auto& limits = one_core ? OneCoreSpeedLimits() : SpeedLimits();
      for (const std::string& package : one_core ? one_core_packages_ : packages_) {
        auto limit = limits.find(package);
        // Without a limit or without peers there is no row at all, unlike a limit that lacks
        // figures, which is shown as missed.
        if (limit == limits.end() || peers_.empty()) continue;
        const std::string what = PackageLabel({package, one_core, Mode::kWholeJob}) +
                                 ": helper / fastest peer, whole job";
        const SeriesFigures& figure = figures_[{package, one_core, Mode::kWholeJob}];
        const std::vector<double> ratios = figure.RatiosToFastest(peers_);
        // One failed helper run misses the limit, even when other rounds gave ratios.
        if (figure.failed.count(kHelperTool) || ratios.empty()) {
          Unmeasured(what, limit->second, 2);
        } else {
          Row(what, Median(ratios), limit->second, 2);
        }
      }
      // The disk and growth rows belong to the every-core pass; the check keeps them from being
      // printed a second time.
      if (!one_core) DiskRows();
      if (!one_core && Has("small-10k") && Has("small-40k")) {
        const double growth = Growth(kHelperTool, Mode::kWholeJob);
        // Ends as the smallest growth among the peers: 4.2 and 3.9 give 3.9, so a helper growth of
        // 4.0 misses it. Peers without a measured growth are passed over, since their 0 would
        // become the limit. If it stays infinite, there is nothing to compare with.
        double limit = std::numeric_limits<double>::infinity();
        for (const std::string& peer : peers_) {
          const double peer_growth = Growth(peer, Mode::kWholeJob);
          if (peer_growth > 0) limit = std::min(limit, peer_growth);
        }
        const std::string what =
            "growth small-40k / small-10k: helper, whole job (at most the "
            "least of the peers')";
        if (growth > 0 && limit != std::numeric_limits<double>::infinity()) {
          Row(what, growth, limit, 2);
        } else {
          Unmeasured(what, limit, 2);
        }
      }
    }
    for (const std::string& package : packages_) {
      const Peak peak = PeakRss(package, kHelperTool);
      const std::string what = package + ": helper's largest peak RSS, MiB";
      // A failure in any mode or on any number of cores misses the memory limit, whatever the
      // successful runs used.
      if (peak.failure != nullptr || peak.runs == 0) {
        Unmeasured(what, kPeakRssLimitMiB, 1);
      } else {
        Row(what, peak.kib / 1024.0, kPeakRssLimitMiB, 1);
      }
    }
    out_ << "\nA limit whose runs failed is missed.\n";
  }

  // helper / dd writing the largest entry's bytes, where dd ran: the whole
  // job's rounds, and the extraction's.
  void DiskRows() {
    for (const std::string& package : packages_) {
      for (const Mode mode : kModes) {
        const SeriesFigures& figure = figures_[{package, false, mode}];
        // A series in which dd neither ran nor failed has no disk row; one where dd failed without
        // a usable ratio is reported as missed.
        if (figure.by_tool.count(kDiskTool) == 0 && figure.failed.count(kDiskTool) == 0) continue;
        const std::vector<double> ratios = figure.Ratios(kDiskTool);
        const std::string what = package + ": helper / dd writing its bytes, " + ModeName(mode);
        if (figure.failed.count(kHelperTool) || ratios.empty()) {
          Unmeasured(what, kDiskLimit, 2);
        } else {
          Row(what, Median(ratios), kDiskLimit, 2);
        }
      }
    }
  }

 private:
  // The size and the count cover successful runs only; a failed run's memory is reached through
  // the failure.
  struct Peak {
    long kib = 0;
    int runs = 0;
    const Failure* failure = nullptr;
  };

  bool Has(const std::string& package) const {
    return std::find(packages_.begin(), packages_.end(), package) != packages_.end();
  }

  // Gives 0 when the tool failed in either series or has no positive median in one of them.
  // Medians of 2 s and 8.5 s give 4.25.
  double Growth(const std::string& tool, Mode mode) {
    // The second lookup may insert into the map, but std::map leaves references to its other
    // elements valid.
    const SeriesFigures& small = figures_[{"small-10k", false, mode}];
    const SeriesFigures& large = figures_[{"small-40k", false, mode}];
    if (small.failed.count(tool) || large.failed.count(tool)) return 0;
    const double small_wall = Median(small.Walls(tool));
    const double large_wall = Median(large.Walls(tool));
    return small_wall > 0 && large_wall > 0 ? large_wall / small_wall : 0;
  }

  // Over every series of `package`.
  Peak PeakRss(const std::string& package, const std::string& tool) {
    Peak peak;
    for (const bool one_core : {false, true}) {
      for (const Mode mode : kModes) {
        // Looks up with find, so no empty series are added here.
        auto it = figures_.find({package, one_core, mode});
        if (it == figures_.end()) continue;
        auto runs = it->second.by_tool.find(tool);
        if (runs != it->second.by_tool.end()) {
          for (const auto& [run, sample] : runs->second) {
            peak.kib = std::max(peak.kib, sample->peak_rss_kib);
            ++peak.runs;
          }
        }
        auto failed = it->second.failed.find(tool);
        // Keeps the first failure met: every core before one core, whole job before extraction
        // alone.
        if (failed != it->second.failed.end() && peak.failure == nullptr) {
          peak.failure = failed->second;
        }
      }
    }
    return peak;
  }

  void RunTable(const std::vector<std::string>& packages, bool one_core, Mode mode) {
    out_ << "| package | tool | runs | median wall s | median peak RSS MiB | helper / tool |\n"
         << "|---|---|---:|---:|---:|---:|\n";
    for (const std::string& package : packages) {
      const SeriesFigures& figure = figures_[{package, one_core, mode}];
      const bool helper_failed = figure.failed.count(kHelperTool) > 0;
      for (const std::string& tool : tools_) {
        const std::vector<double> walls = figure.Walls(tool);
        const bool failed = figure.failed.count(tool) > 0;
        // A tool that failed before any success still gets a row, with "0 + 1 failed" and blank
        // medians.
        if (walls.empty() && !failed) continue;
        out_ << "| " << package << " | " << tool << " | " << walls.size()
             << (failed ? " + 1 failed" : "") << " | "
             << (walls.empty() ? "" : Fixed(Median(walls), 3)) << " | "
             << (walls.empty() ? "" : Fixed(Median(figure.RssMiB(tool)), 1)) << " | ";
        const std::vector<double> ratios = figure.Ratios(tool);
        // The helper against itself would always be 1, so its cell stays empty; after a helper
        // failure the whole column does.
        if (tool != kHelperTool && !helper_failed && !ratios.empty()) {
          out_ << Fixed(Median(ratios), 2);
        }
        out_ << " |\n";
      }
    }
    out_ << "\n";
  }

  void Row(const std::string& what, double measured, double limit, int decimals) {
    // The unrounded figure is compared: 0.304 against 0.3 prints as 0.30 and 0.30, yet is marked
    // as missed.
    out_ << "| " << what << " | " << Fixed(measured, decimals) << " | " << Fixed(limit, decimals)
         << " | " << (measured <= limit ? "yes" : "**no**") << " |\n";
  }
  void Unmeasured(const std::string& what, double limit, int decimals) {
    out_ << "| " << what << " | failed | " << Fixed(limit, decimals) << " | **no** |\n";
  }

  // These references, like the pointers in the figures, belong to the caller and must outlive the
  // Report.
  std::ostream& out_;
  const std::vector<std::string>& packages_;
  const std::vector<std::string>& one_core_packages_;
  const std::vector<std::string>& tools_;
  std::vector<std::string> peers_;
  std::map<Series, SeriesFigures> figures_;
};

}  // namespace

const char* ModeName(Mode mode) {
  return mode == Mode::kWholeJob ? "whole job" : "extraction alone";
}

bool Series::operator<(const Series& other) const {
  // This order also decides which series count as the same map key, so a field left out here would
  // merge series that differ in it.
  return std::tie(package, one_core, mode) < std::tie(other.package, other.one_core, other.mode);
}

// Takes a copy because it sorts. Values 3, 1, 2 and 10 give (2 + 3) / 2 = 2.5. An even count is at
// least 2 here, so middle - 1 stays in range.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void PrintReport(std::ostream& out, const std::vector<Sample>& samples,
                 const std::vector<Failure>& failures, const std::vector<std::string>& packages,
                 const std::vector<std::string>& one_core_packages,
                 const std::vector<std::string>& tools, bool limits) {
  Report report(out, samples, failures, packages, one_core_packages, tools);
  report.RunTables();
  report.FastestPeerTable();
  report.GrowthTable();
  report.PeakRssTable();
  report.FailureNotes();
  if (limits) report.LimitsTable();
}

}  // namespace ombrel::bench
