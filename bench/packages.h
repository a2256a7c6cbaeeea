// The benchmark's packages: their entries and contents, made from a fixed
// seed with fixed time stamps, so that every machine builds the same bytes.
// The same description writes a package and checks an extracted tree, both
// a piece at a time, so that a 5 GiB entry is never held whole.
#ifndef OMBREL_BENCH_PACKAGES_H_
#define OMBREL_BENCH_PACKAGES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::bench {

/// What one entry of a package holds.
enum class ContentKind {
  kFolder,  // folder entry, no data
  kJson,    // a JSON-like rule file of 200 B to 4 KiB
  kText,    // log-like text, compresses well
  kRandom,  // incompressible bytes
  kZeros,   // zero bytes, made a piece at a time
};

/// One entry: its name in the archive, how its bytes are made and how many.
struct EntryPlan {
  std::string name;
  ContentKind kind;
  uint64_t size;
  uint64_t seed;
};

/// One package of the benchmark.
struct PackagePlan {
  std::string name;
  bool deflated;
  std::vector<EntryPlan> entries;

  /// The size of the largest entry, in bytes.
  uint64_t LargestEntry() const;
};

/// The names of every package, smallest first.
std::vector<std::string> PackageNames();

/// The package called `name`; throws std::invalid_argument for an unknown name.
PackagePlan MakePackagePlan(const std::string& name);

/// Hands the bytes of `entry` to `take` in order, in pieces of at most 4 MiB
/// (nothing for a folder or an empty file). Stops as soon as `take` returns
/// false, and then returns false.
bool ForEachPiece(const EntryPlan& entry, const std::function<bool(std::string_view)>& take);

/// Writes `plan` as a zip archive to `path`. Throws std::runtime_error on failure.
void WritePackage(const PackagePlan& plan, const std::string& path);

/// Compares the tree below `folder` with the package: every folder and file of
/// the package is there with the right bytes, and nothing else is, except the
/// names in `extra_files`. Returns the differences found (at most a few dozen).
std::vector<std::string> CheckTree(const PackagePlan& plan, const std::string& folder,
                                   const std::vector<std::string>& extra_files);

}  // namespace ombrel::bench

#endif  // OMBREL_BENCH_PACKAGES_H_
