#!/usr/bin/env bash
# Cross-builds the helper and the test binary with mingw-w64 and runs the whole
# test suite under Wine. Run scripts/setup.sh --windows first (scripts/test.sh
# --windows does both).
#
#   scripts/test-windows.sh [BUILD_DIR] [CTEST_ARGS...]
#
# The helper lands in BUILD_DIR/OmbrelVoskUpdateRules.exe (BUILD_DIR defaults
# to build-win); the Wine prefix of the tests is BUILD_DIR/wine-prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build-win
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
jobs=$(nproc)

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
prefix="$(cd "$build" && pwd)/wine-prefix"
# The prefix first, once, before anything runs in it: the build already runs
# the test binary to list its tests. One Wine server serves the whole run.
scripts/wine-run.sh --prefix "$prefix" --init
scripts/wine-run.sh --prefix "$prefix" --serve &
server=$!
stop_server() {
  scripts/wine-run.sh --prefix "$prefix" --stop-server || kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}
# Runs of the test binary that Wine failed to start, and that were started
# again (scripts/wine-run.sh --expect-output), are told at the end, pass or fail.
rm -f "$prefix.restarts"
report_restarts() {
  if [ -s "$prefix.restarts" ]; then
    echo "== Wine failed to start the test binary $(wc -l <"$prefix.restarts") time(s); each run was started again:"
    cat "$prefix.restarts"
  fi
}
trap 'report_restarts; stop_server' EXIT
cmake --build "$build" -j"$jobs"
# The .exe of a second build of this commit, in another folder, is the same
# file.
scripts/check-reproducible.sh "$build"
ctest --test-dir "$build" -j"$jobs" --output-on-failure "$@"
# Once more where the ANSI code page is a double-byte one (932, Japanese):
# the tests of paths, entry names and texts that a code page could change.
OMBREL_WINE_LOCALE=ja_JP.UTF-8 ctest --test-dir "$build" -j"$jobs" --output-on-failure \
  -R 'WindowsE2eTest|TextTest|WindowsParentPathTest|SystemMessageTest|ExtractE2eTest|PathsE2eTest' "$@"
# And where the system's language has no messages installed (Zulu has none
# in Wine): the texts of system error codes fall back to US English.
OMBREL_WINE_LOCALE=zu_ZA.UTF-8 ctest --test-dir "$build" -j"$jobs" --output-on-failure \
  -R 'SystemMessageTest|RunErrorTest' "$@"
