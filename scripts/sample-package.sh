#!/usr/bin/env bash
# Makes the sample trace-rules package that the demo runs and the sample
# installer ships: DIR/manifest.dat (the client versions it supports: 10.6.0
# and 10.7.3) and DIR/rules.zip (rules/win/process.json,
# rules/win/registry.json, readme.txt).
#
#   scripts/sample-package.sh DIR
#
# Needs Info-ZIP's zip (Debian's zip package).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: sample-package.sh DIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
content=$(mktemp -d "$out/.package.XXXXXX")
trap 'rm -rf "$content"' EXIT

mkdir -p "$content/rules/win"
printf '{"rule": "process-start", "enabled": true}\n' > "$content/rules/win/process.json"
printf '{"rule": "registry-write", "enabled": false}\n' > "$content/rules/win/registry.json"
printf 'Trace rules sample package\n' > "$content/readme.txt"
printf '{\n  "SupportedClientVersions": ["10.6.0.0", "10.7.3.0"]\n}\n' > "$out/manifest.dat"
rm -f "$out/rules.zip"
(cd "$content" && zip -q -r -X "$out/rules.zip" rules readme.txt)
