#!/usr/bin/env bash
# Installs everything the build needs and fetches the pinned dependency
# sources into .deps/. Safe to run again: what is there already is kept.
#
#   scripts/setup.sh            Linux build and tests
#   scripts/setup.sh --windows  also the mingw-w64 cross-build and Wine
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
deps="$root/.deps"
with_windows=0
for arg in "$@"; do
  case "$arg" in
    --windows) with_windows=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

# shellcheck source=scripts/lib-apt.sh
. "$root/scripts/lib-apt.sh"

ensure_packages cmake make g++ pkg-config dpkg-dev rapidjson-dev libboost-dev libboost-locale-dev \
                libgtest-dev zlib1g-dev python3

# verify_source DSC SHA256: fails unless the .dsc has the pinned SHA-256 and
# every file that its Checksums-Sha256 field lists has the size and SHA-256
# given there. apt-get source checks the same; this keeps the pin visible and
# also catches a download that was changed after apt checked it.
verify_source() {
  local dsc=$1 pinned=$2 actual
  actual=$(sha256sum "$dsc" | cut -d' ' -f1)
  if [ "$actual" != "$pinned" ]; then
    echo "setup.sh: $dsc has SHA-256 $actual, expected $pinned" >&2
    exit 1
  fi
  local listed=0 sum size name
  while read -r sum size name; do
    [ -n "$name" ] || continue
    listed=$((listed + 1))
    if [ ! -f "$(dirname "$dsc")/$name" ] ||
       [ "$(stat -c %s "$(dirname "$dsc")/$name")" != "$size" ] ||
       [ "$(sha256sum "$(dirname "$dsc")/$name" | cut -d' ' -f1)" != "$sum" ]; then
      echo "setup.sh: $name does not match the checksum in $dsc" >&2
      exit 1
    fi
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
  if [ "$listed" -eq 0 ]; then
    echo "setup.sh: $dsc lists no Checksums-Sha256" >&2
    exit 1
  fi
}

# minizip's unzip (and zip, for the tests' fixtures) from zlib's contrib folder.
zlib_version="1:1.2.13.dfsg-1"
zlib_dsc_sha256="3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8"
if [ ! -f "$deps/minizip/unzip.c" ]; then
  fetch_source zlib "$zlib_version" "$deps/src"
  zlib_dsc="$deps/src/zlib_${zlib_version#*:}.dsc"  # the epoch is not in file names
  verify_source "$zlib_dsc" "$zlib_dsc_sha256"
  # Unpacked with Debian's patches applied, as apt-get source would; the
  # files were checked above, so the .dsc's signature is not checked again.
  src="$deps/src/zlib-${zlib_version#*:}"
  rm -rf "$src"
  dpkg-source --no-check -x "$zlib_dsc" "$src" >/dev/null
  mkdir -p "$deps/minizip"
  for f in unzip.c unzip.h ioapi.c ioapi.h zip.c zip.h crypt.h; do
    cp "$src/contrib/minizip/$f" "$deps/minizip/$f"
  done
fi

if [ "$with_windows" -eq 1 ]; then
  "$root/scripts/setup-windows.sh"
fi
echo "setup: ready"
