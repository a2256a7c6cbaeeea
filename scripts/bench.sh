#!/usr/bin/env bash
# The benchmark: the Release helper against Info-ZIP unzip, bsdtar and 7z on
# six packages that it makes itself (see bench/ and BENCHMARKS.md), each tool
# timed for its whole job and for the extraction alone, its output flushed to
# the disk (sync -f) as part of its run; small-10k also on one core; huge-1
# also against dd writing its 5 GiB.
#
#   scripts/bench.sh                  every package, 7 rounds
#   scripts/bench.sh --runs 9 --package small-10k --package small-40k
#   scripts/bench.sh --sync           sync before every run: removing files that
#                                     reached the disk becomes part of the cost
#   scripts/bench.sh --no-flush       leave each run's output in the page cache
#   scripts/bench.sh --cpus 8-14      every run on these cores (taskset), the
#                                     one-core runs on the first of them
#   scripts/bench.sh --smoke          small-10k, one round, every core only:
#                                     checks that the benchmark runs and the
#                                     helper's output is right (CI), not a
#                                     timing gate
#
# Packages and runs live in $BENCH_DIR (default build-bench/work; for --smoke
# build-bench/smoke-work), which must be on a real disk, not in memory, with
# room for three copies of huge-1's 5 GiB. The tables go to stdout and to
# $BENCH_DIR/report.md, every run's figures to $BENCH_DIR/results.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=7
smoke=0
sync_args=()
flush_args=()
cpus=
packages=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --sync) sync_args=(--sync) ;;
    --no-flush) flush_args=(--no-flush) ;;
    --cpus) cpus=$2; shift ;;
    --runs) runs=$2; shift ;;
    --package) packages+=("$2"); shift ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
extra_args=()
work=${BENCH_DIR:-$root/build-bench/work}
if [ "$smoke" -eq 1 ]; then
  runs=1
  packages=(small-10k)
  extra_args=(--no-limits)  # one round measures nothing
  work=${BENCH_DIR:-$root/build-bench/smoke-work}
elif [ "${#packages[@]}" -eq 0 ] || [[ " ${packages[*]} " == *" small-10k "* ]]; then
  extra_args=(--one-core small-10k)
fi

deps="$root/.deps"
# shellcheck source=scripts/lib-apt.sh
. "$root/scripts/lib-apt.sh"
ensure_packages unzip libarchive-tools p7zip-full util-linux  # util-linux: taskset
scripts/setup.sh >/dev/null

echo "== Release build in build-bench" >&2
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOMBREL_BENCH=ON -DOMBREL_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target OmbrelVoskUpdateRules ombrel_bench >/dev/null
bench="$root/build-bench/bench/ombrel_bench"
helper="$root/build-bench/OmbrelVoskUpdateRules"

mkdir -p "$work"
fs_type=$(stat -f -c %T "$work")
case "$fs_type" in
  tmpfs|ramfs)
    echo "bench.sh: $work is in memory ($fs_type); set BENCH_DIR to a folder on a disk" >&2
    exit 2 ;;
esac

echo "== Packages in $work/packages" >&2
"$bench" make "$work/packages" "${packages[@]}"

run_args=(--helper "$helper" --packages "$work/packages" --work "$work/runs" --runs "$runs"
          --results "$work/results.tsv" "${sync_args[@]}" "${flush_args[@]}" "${extra_args[@]}")
pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  run_args+=(--one-core-cpu "$(echo "$cpus" | sed 's/[-,].*//')")
fi
for p in "${packages[@]}"; do run_args+=(--package "$p"); done

disk=$(df -h --output=source,fstype,size "$work" | tail -n 1 | tr -s ' ')
device=$(df --output=source "$work" | tail -n 1)
rotational=$(lsblk -dno ROTA "$device" 2>/dev/null | tr -d ' ' | head -n 1 || true)
case "$rotational" in 0) disk="$disk, not rotational" ;; 1) disk="$disk, rotational" ;; esac
{
  echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
       "$(awk '/^MemTotal:/ {printf "%.0f", $2 / 1048576}' /proc/meminfo) GiB memory; disk: $disk"
  echo "Peers: $(unzip -v | head -n 1 | cut -d' ' -f1-2), $(bsdtar --version)," \
       "$(7z | sed -n '/^7-Zip/{s/ *:.*//p;q}') ($(dpkg-query -W -f='${Version}' p7zip-full))"
  echo "Helper: commit $(git describe --always --dirty 2>/dev/null || echo unknown), Release build;" \
       "ISA-L $(dpkg-query -W -f='${Version}' libisal-dev), zlib $(dpkg-query -W -f='${Version}' zlib1g-dev)"
  echo "Runs: $([ "${#flush_args[@]}" -eq 0 ] && echo "each tool's output flushed (sync -f) within its run" ||
                 echo "outputs left in the page cache")$([ -n "$cpus" ] && echo "; on cores $cpus")"
  echo "Rounds: $runs (after one warm-up round); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
} | tee "$work/report.md"

echo "== Runs in $work/runs" >&2
"${pin[@]}" "$bench" run "${run_args[@]}" | tee -a "$work/report.md"
