// The benchmark's figures, printed as Markdown tables: medians per package and
// tool for the whole job and for the extraction alone, on every core and on
// one, the helper's ratios to each peer and to the fastest peer taken run by
// run, the growth from small-10k to small-40k, the largest peak resident set
// of every package, the runs that failed, and the limits the helper is held to.
#ifndef OMBREL_BENCH_REPORT_H_
#define OMBREL_BENCH_REPORT_H_

#include <ostream>
#include <string>
#include <vector>

namespace ombrel::bench {

/// The tool whose figures are compared with all the others.
inline constexpr char kHelperTool[] = "helper";
/// Not a peer: writes the largest entry's bytes with dd, for what the disk
/// takes (packages with an entry of a GiB or more).
inline constexpr char kDiskTool[] = "dd";

/// What a timed run includes.
enum class Mode {
  kWholeJob,         // the helper's clean-out of the previous staging; the peer's rm -rf and mkdir
  kExtractionAlone,  // no previous staging, an empty output folder made beforehand
};

/// The name of `mode` in the tables and in results.tsv.
const char* ModeName(Mode mode);

/// Which runs are compared with each other: one package, on every core or on
/// one, in one mode.
struct Series {
  std::string package;
  bool one_core = false;
  Mode mode = Mode::kWholeJob;

  bool operator<(const Series& other) const;
};

/// One measured run that succeeded.
struct Sample {
  Series series;
  std::string tool;
  int run = 0;  // runs with the same number were taken in the same round
  double wall_seconds = 0;
  long peak_rss_kib = 0;
};

/// A run that failed; the tool is not run again in its series.
struct Failure {
  Series series;
  std::string tool;
  int run = 0;         // 0: the warm-up round
  int exit_code = -1;  // -1: it did not start, or a signal ended it
  double wall_seconds = 0;
  long peak_rss_kib = 0;
  std::string message;  // the helper's failure line, or the peer's last output line
};

/// The median of `values` (the mean of the middle two for an even count); 0 when empty.
double Median(std::vector<double> values);

/// Prints the tables for `samples` and `failures`, packages and tools in the
/// order given; `one_core_packages` are those also run on one core. With
/// `limits`, also the table of the limits, each marked met or missed.
void PrintReport(std::ostream& out, const std::vector<Sample>& samples,
                 const std::vector<Failure>& failures, const std::vector<std::string>& packages,
                 const std::vector<std::string>& one_core_packages,
                 const std::vector<std::string>& tools, bool limits);

}  // namespace ombrel::bench

#endif  // OMBREL_BENCH_REPORT_H_
