#!/usr/bin/env bash
# Sets up, builds and runs the helper once on a sample package that it makes
# itself, then prints the run log and the staging tree.
#
# The sample lives in out/demo/: temp/OmbrelLogs (the log folder), work/ (the
# working folder with manifest.dat and rules.zip, from sample-package.sh) and
# edr/data (the data path with manifest.json).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh
deps="$root/.deps"
# shellcheck source=scripts/lib-apt.sh
. "$root/scripts/lib-apt.sh"
ensure_packages zip  # makes the sample package
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target OmbrelVoskUpdateRules

demo="$root/out/demo"
rm -rf "$demo"
mkdir -p "$demo/temp/OmbrelLogs" "$demo/work" "$demo/edr/data"
printf '{\n  "product_version": "10.7.3.12"\n}\n' > "$demo/edr/data/manifest.json"
scripts/sample-package.sh "$demo/work"

# The helper composes Windows paths: on Linux '\' stands for the separator,
# so the data path {demo}/edr\data has the data root {demo}/edr.
status=0
(cd "$demo/work" && TMPDIR="$demo/temp" "$root/build/OmbrelVoskUpdateRules" \
   5.2.0.42 "$demo/work/rules.zip" "$demo/edr\\data") || status=$?

echo "== exit status: $status (1603 shows as $((1603 % 256)) on Linux)"
echo "== run log: $demo/temp/OmbrelLogs/OmbrelVoskUpdateRules.log"
cat "$demo/temp/OmbrelLogs/OmbrelVoskUpdateRules.log"
echo "== staging tree: $demo/edr/update"
(cd "$demo/edr" && find update | sort)
