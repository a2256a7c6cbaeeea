// The benchmark's figures: medians per package and tool, the helper's ratios
// to each peer taken run by run, the growth from small-10k to small-40k, and
// the targets, printed as Markdown tables.
#ifndef OMBREL_BENCH_REPORT_H_
#define OMBREL_BENCH_REPORT_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace ombrel::bench {

/// The tool whose figures are compared with all the others.
inline constexpr char kHelperTool[] = "helper";

/// One measured run.
struct Sample {
  std::string package;
  std::string tool;
  int run = 0;  // runs with the same number were taken in the same round
  double wall_seconds = 0;
  long peak_rss_kib = 0;
};

/// The median of `values` (the mean of the middle two for an even count); 0 when empty.
double Median(std::vector<double> values);

/// Prints the tables for `samples`, packages and tools in the order given,
/// and with `targets` the table of the targets. `largest_entry` maps a
/// package to the size of its largest entry in bytes. Returns false when a
/// target is missed (the table says which).
bool PrintReport(std::ostream& out, const std::vector<Sample>& samples,
                 const std::vector<std::string>& packages, const std::vector<std::string>& tools,
                 const std::map<std::string, uint64_t>& largest_entry, bool targets);

}  // namespace ombrel::bench

#endif  // OMBREL_BENCH_REPORT_H_
