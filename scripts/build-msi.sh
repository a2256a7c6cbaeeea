#!/usr/bin/env bash
# Builds the sample installer (packaging/TraceRulesSample.wxs) from the
# cross-built helper, with msitools' wixl, and adds the rows of the custom
# actions (packaging/CustomAction.idt) with msibuild: wixl 0.101 drops a
# custom action whose source is a directory (the working folder of the one
# that runs the helper) or a property.
#
#   scripts/build-msi.sh [OPTIONS] OUT.msi
#     --exe FILE               the helper (build-win/OmbrelVoskUpdateRules.exe)
#     --content-version V      the package's content version (10.7.3.42)
#     --product-version V      the installer's version (1.0.0)
#     --product-code GUID      the product code (* for a new one, the default)
#     --package FILE           ship FILE as rules.zip instead of the sample
#                              package (scripts/sample-package.sh)
#
# scripts/setup.sh --windows installs msitools and wixl.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe="$root/build-win/OmbrelVoskUpdateRules.exe"
content_version=10.7.3.42
product_version=1.0.0
product_code='*'
package=""
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe=$2; shift 2 ;;
    --content-version) content_version=$2; shift 2 ;;
    --product-version) product_version=$2; shift 2 ;;
    --product-code) product_code=$2; shift 2 ;;
    --package) package=$2; shift 2 ;;
    -*) echo "build-msi.sh: unknown option $1" >&2; exit 2 ;;
    *) [ -z "$out" ] || { echo "build-msi.sh: one OUT.msi only" >&2; exit 2; }; out=$1; shift ;;
  esac
done
if [ -z "$out" ]; then
  echo "usage: build-msi.sh [OPTIONS] OUT.msi (see the script's head)" >&2
  exit 2
fi
for tool in wixl msibuild; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-msi.sh: $tool not found: install Debian's wixl and msitools (scripts/setup.sh --windows)" >&2
    exit 1
  fi
done
if [ ! -f "$exe" ]; then
  echo "build-msi.sh: no helper at $exe: build it first (scripts/test-windows.sh)" >&2
  exit 1
fi

mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
# wixl finds the files of the installer in its working folder.
files=$(mktemp -d "$out.files.XXXXXX")
trap 'rm -rf "$files"' EXIT
"$root/scripts/sample-package.sh" "$files"
if [ -n "$package" ]; then cp "$package" "$files/rules.zip"; fi
ln -s "$exe" "$files/OmbrelVoskUpdateRules.exe"

rm -f "$out"
(cd "$files" && wixl --arch x64 --output "$out" \
   --define ContentVersion="$content_version" \
   --define ProductVersion="$product_version" \
   --define ProductCode="$product_code" \
   "$root/packaging/TraceRulesSample.wxs")
msibuild "$out" -i "$root/packaging/CustomAction.idt"
