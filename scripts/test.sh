#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the Linux build, the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and (with --windows, as CI runs it) the mingw-w64 build
# under Wine.
#
#   scripts/test.sh [--windows] [--no-sanitizers]
set -euo pipefail
cd "$(dirname "$0")/.."
windows=0
sanitizers=1
for arg in "$@"; do
  case "$arg" in
    --windows) windows=1 ;;
    --no-sanitizers) sanitizers=0 ;;
    *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
jobs=$(nproc)

if [ "$windows" -eq 1 ]; then scripts/setup.sh --windows; else scripts/setup.sh; fi

echo "== Linux build and tests"
# Every build here carries line tables (-g1), not full debug information:
# they are all that a backtrace or a sanitizer's report needs, and they build
# in about half the time.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure
if [ -f ../shared/corpus/expected.json ]; then
  echo "== Zip acceptance corpus"
  scripts/corpus.sh --helper build/OmbrelVoskUpdateRules ../shared/corpus
fi

if [ "$sanitizers" -eq 1 ]; then
  echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DOMBREL_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j"$jobs" --output-on-failure

  # The extraction's and the clean-out's worker threads: the tests of the
  # pool, the extraction and the clean-out, and those that start the
  # (instrumented) helper; and the entry reader's check thread.
  echo "== ThreadSanitizer"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DOMBREL_SANITIZE=thread >/dev/null
  cmake --build build-tsan -j"$jobs"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j"$jobs" --output-on-failure \
    -R 'WorkPool|RunLock|RemoveTree|SwapWhileTheWalkGoes|CreateFolders|Extract|FuzzRegression|Driver|E2e|DamageSweep|DeflateCheck'
fi

if [ "$windows" -eq 1 ]; then
  echo "== Windows build under Wine"
  scripts/test-windows.sh
fi
