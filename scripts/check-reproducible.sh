#!/usr/bin/env bash
# Builds OmbrelVoskUpdateRules.exe a second time, in another folder, from the
# same commit, and checks that the .exe and its symbols are the same bytes as
# those of the first build: nothing of the build folder or of the time of the
# build is in them (cmake/windows-release.cmake).
#
#   scripts/check-reproducible.sh [BUILD_DIR]
#
# BUILD_DIR (build-win by default) holds the first build; the second goes to
# BUILD_DIR-again, configured as scripts/test-windows.sh configures the first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
first=${1:-build-win}
second="$first-again"
jobs=$(nproc)

cmake -S . -B "$second" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DOMBREL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$second" -j"$jobs" --target OmbrelVoskUpdateRules >/dev/null
status=0
for file in OmbrelVoskUpdateRules.exe OmbrelVoskUpdateRules.exe.debug; do
  if cmp -s "$first/$file" "$second/$file"; then
    echo "check-reproducible: $file is the same in $first and $second"
  else
    echo "check-reproducible: $file differs between $first and $second:" >&2
    cmp -l "$first/$file" "$second/$file" | head -5 >&2 || true
    status=1
  fi
done
exit "$status"
