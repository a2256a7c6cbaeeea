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

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(cmake make g++ pkg-config dpkg-dev rapidjson-dev libboost-filesystem-dev
          libboost-locale-dev libgtest-dev zlib1g-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Source packages come through a private apt configuration whose deb-src
# entries are derived from the machine's own sources; the system's apt
# configuration is never touched.
apt_dir="$deps/apt"
private_apt=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
             -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
             -o "Dir::State::Lists=$apt_dir/lists"
             -o "Dir::Cache=$apt_dir/cache")
prepare_private_apt() {
  [ -f "$apt_dir/ready" ] && return 0
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : > "$apt_dir/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list > "$apt_dir/sources.list"
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" > "$apt_dir/sources.list.d/$(basename "$f")"
  done
  apt-get "${private_apt[@]}" update -q
  touch "$apt_dir/ready"
}

# fetch_source PACKAGE VERSION: downloads and unpacks the pinned source
# package into .deps/src; apt-get checks every file against the .dsc.
fetch_source() {
  local package=$1 version=$2
  local marker="$deps/src/.$package-$version"
  [ -f "$marker" ] && return 0
  prepare_private_apt
  mkdir -p "$deps/src"
  (cd "$deps/src" && apt-get "${private_apt[@]}" source -q "$package=$version")
  touch "$marker"
}

# minizip's unzip (and zip, for the tests' fixtures) from zlib's contrib folder.
zlib_version="1:1.2.13.dfsg-1"
if [ ! -f "$deps/minizip/unzip.c" ]; then
  fetch_source zlib "$zlib_version"
  src=$(find "$deps/src" -maxdepth 1 -type d -name 'zlib-1.2.13*' | head -n 1)
  mkdir -p "$deps/minizip"
  for f in unzip.c unzip.h ioapi.c ioapi.h zip.c zip.h crypt.h; do
    cp "$src/contrib/minizip/$f" "$deps/minizip/$f"
  done
fi

if [ "$with_windows" -eq 1 ]; then
  "$root/scripts/setup-windows.sh"
fi
echo "setup: ready"
