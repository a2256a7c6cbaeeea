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

# Boost's headers alone (libboost-dev): the one Boost.Locale header the build
# includes, encoding_utf.hpp, is header-only and ships there; libboost-locale-dev
# would add the compiled Boost.Locale, Thread, Chrono and others, unused.
ensure_packages cmake make g++ pkg-config dpkg-dev rapidjson-dev libboost-dev libgtest-dev \
                zlib1g-dev libisal-dev python3

# minizip's unzip (and zip, for the tests' fixtures) from zlib's contrib folder.
# Built from zlib's own source rather than taken from Debian's libminizip-dev,
# a shared library of another version: the same pinned source serves the
# Linux and the Windows build, statically, with zlib's own headers.
zlib_version="1:1.2.13.dfsg-1"
zlib_dsc_sha256="3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8"
# The files land in a folder of their own, renamed to .deps/minizip once all
# are copied: a run stopped half way leaves no .deps/minizip that the next
# run would take as done. The marker is the last thing written.
minizip_marker="$deps/minizip/.zlib-$zlib_version"
if [ ! -f "$minizip_marker" ]; then
  fetch_source zlib "$zlib_version" "$deps/src"
  zlib_dsc="$deps/src/zlib_${zlib_version#*:}.dsc"  # the epoch is not in file names
  verify_source "$zlib_dsc" "$zlib_dsc_sha256"
  # Unpacked with Debian's patches applied, as apt-get source would; the
  # files were checked above, so the .dsc's signature is not checked again.
  src="$deps/src/zlib-${zlib_version#*:}"
  rm -rf "$src"
  dpkg-source --no-check -x "$zlib_dsc" "$src" >/dev/null
  rm -rf "$deps/minizip.partial"
  mkdir -p "$deps/minizip.partial"
  for f in unzip.c unzip.h ioapi.c ioapi.h zip.c zip.h crypt.h; do
    cp "$src/contrib/minizip/$f" "$deps/minizip.partial/$f"
  done
  touch "$deps/minizip.partial/${minizip_marker##*/}"
  rm -rf "$deps/minizip"
  mv "$deps/minizip.partial" "$deps/minizip"
fi

if [ "$with_windows" -eq 1 ]; then
  "$root/scripts/setup-windows.sh"
fi
echo "setup: ready"
