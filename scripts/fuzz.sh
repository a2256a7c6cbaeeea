#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each on its seeds for a
# bounded time. A crash, a leak, a sanitizer report, a timeout or a failed
# check of a target fails the script; the input that did it is kept in
# build-fuzz/artifacts/TARGET/.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [--build-only] [TARGET...]
#
#   --time S      seconds per target (default 60, or $OMBREL_FUZZ_TIME;
#                 inflate_diff_fuzzer half of it)
#   --jobs N      targets run at once (default: the number of cores, at most 4)
#   --build-only  build, make the seed corpora, run nothing
# The corpus each run grows is kept in build-fuzz/corpus/TARGET/ and used by
# the next run. OMBREL_FUZZ_BUILD names another build folder. CI (.ci/run)
# names its time and jobs itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${OMBREL_FUZZ_BUILD:-$root/build-fuzz}"

seconds=${OMBREL_FUZZ_TIME:-60}
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
build_only=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --build-only) build_only=1 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
all_targets=(json_values_fuzzer key_path_fuzzer text_fuzzer zip_extract_fuzzer inflate_diff_fuzzer)
[ "${#targets[@]}" -eq 0 ] && targets=("${all_targets[@]}")

scripts/setup.sh
deps="$root/.deps"
# shellcheck source=scripts/lib-apt.sh
. "$root/scripts/lib-apt.sh"
ensure_packages clang-14 libclang-rt-14-dev

echo "== fuzz build (clang-14, ASan + UBSan + libFuzzer)"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DOMBREL_FUZZ=ON -DOMBREL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
build_targets=("${targets[@]}")
case " ${targets[*]} " in *" zip_extract_fuzzer "* | *" inflate_diff_fuzzer "*) build_targets+=(zip_seed_maker) ;; esac
cmake --build "$build" -j"$(nproc)" --target "${build_targets[@]}"

# Seed corpora: the committed files, and archives of the shapes the tests build.
seeds="$build/seeds"
rm -rf "$seeds"
for target in "${targets[@]}"; do
  mkdir -p "$seeds/$target" "$build/corpus/$target" "$build/artifacts/$target"
  if [ -d "fuzz/seeds/$target" ]; then cp fuzz/seeds/"$target"/* "$seeds/$target/"; fi
done
if [ -d "$seeds/zip_extract_fuzzer" ]; then
  "$build/fuzz/zip_seed_maker" "$seeds/zip_extract_fuzzer"
fi
if [ -d "$seeds/inflate_diff_fuzzer" ]; then
  # The same packages, and raw streams as zlib writes them: every block type
  # and strategy, several blocks, a cut one; each after the byte that sets
  # the sizes of the pieces the check is given.
  "$build/fuzz/zip_seed_maker" "$seeds/inflate_diff_fuzzer"
  python3 - "$seeds/inflate_diff_fuzzer" <<'PY'
import os, sys, zlib
text = b"".join(b"rule %d: {\"level\": %d, \"path\": \"C:/a/b%d\"}\n" % (i, i % 7, i % 13)
                for i in range(600))
cases = {"fixed": (6, zlib.Z_FIXED, text), "default": (6, zlib.Z_DEFAULT_STRATEGY, text),
         "huffman": (9, zlib.Z_HUFFMAN_ONLY, text), "rle": (9, zlib.Z_RLE, text),
         "stored": (0, zlib.Z_DEFAULT_STRATEGY, text[:3000]), "empty": (6, 0, b""),
         "noise": (9, 0, bytes((i * 7919 + (i >> 3) * 31) & 255 for i in range(5000)))}
for name, (level, strategy, data) in cases.items():
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    stream = c.compress(data[:len(data) // 2]) + c.flush(zlib.Z_FULL_FLUSH)
    stream += c.compress(data[len(data) // 2:]) + c.flush()
    for piece, body in ((0, stream), (3, stream), (255, stream[: len(stream) * 2 // 3])):
        with open(os.path.join(sys.argv[1], "raw_%s_%d" % (name, piece)), "wb") as f:
            f.write(bytes([piece]) + body)
PY
fi
[ "$build_only" -eq 1 ] && exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$root/fuzz/ubsan.supp

echo "== fuzzing ${targets[*]} for ${seconds}s each (inflate_diff_fuzzer half), $jobs at a time"
run_target() {
  local target=$1 log="$build/artifacts/$1/run.log" time=$seconds
  # The differential target runs three inflaters on every input and starts
  # from streams that zlib writes: half the time, so that CI's two cores
  # take one more target at half a minute's cost.
  [ "$target" = inflate_diff_fuzzer ] && time=$(( (seconds + 1) / 2 ))
  # -timeout: one input taking longer counts as a hang. -rss_limit_mb and
  # -malloc_limit_mb: an archive may make the helper hold one entry whole, up
  # to 2 GiB, so the limits sit above that.
  if "$build/fuzz/$target" -max_total_time="$time" -timeout=20 -rss_limit_mb=3072 \
       -malloc_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
       "$build/corpus/$target" "$seeds/$target" >"$log" 2>&1; then
    echo "ok   $target: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") executions," \
         "corpus $(ls "$build/corpus/$target" | wc -l) inputs"
  else
    echo "FAIL $target (log: $log):"
    grep -E 'ERROR|SUMMARY|FUZZ CHECK|runtime error|Test unit written' "$log" | head -n 20
    return 1
  fi
}

failed=0
pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_target "$target" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if [ "$failed" -ne 0 ]; then
  echo "fuzz.sh: a target failed" >&2
  exit 1
fi
echo "fuzz.sh: every target ran clean"
