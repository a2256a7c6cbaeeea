#!/usr/bin/env bash
# Prepares the mingw-w64 cross-build and its test run under Wine: installs the
# compilers and Wine from Debian's packages and builds, for mingw-w64, the
# dependencies that Debian ships only for Linux, into .deps/mingw:
#
#   include/boost      -> /usr/include/boost (Debian's headers serve mingw too)
#   include/rapidjson  -> /usr/include/rapidjson (header-only)
#   lib/libboost_filesystem.a  Boost.Filesystem from the boost1.74 source package
#   lib/libgtest*.a, include/gtest, lib/cmake/GTest  from /usr/src/googletest
#
# Only these folders are exposed to the cross-compiler, never all of
# /usr/include, whose other headers describe Linux. minizip needs nothing
# here: CMake builds it from .deps/minizip with the cross-compiler, against
# the mingw zlib package. Called by `scripts/setup.sh --windows`; what is
# built already is kept, so a rerun takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
deps="$root/.deps"
out="$deps/mingw"
# shellcheck source=scripts/lib-apt.sh
. "$root/scripts/lib-apt.sh"

ensure_packages wine wine64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest \
                libboost1.74-dev rapidjson-dev dpkg-dev xz-utils patch cmake make

triplet=x86_64-w64-mingw32
cxx=$triplet-g++-posix
ar=$triplet-ar
jobs=$(nproc)
mkdir -p "$out/include" "$out/lib" "$out/build"

# Headers: one symlink per library, so that nothing else of /usr/include is seen.
ln -sfn /usr/include/boost "$out/include/boost"
ln -sfn /usr/include/rapidjson "$out/include/rapidjson"

# ---- Boost.Filesystem ----------------------------------------------------------
# The sources must be those of the installed headers: the same Debian version.
boost_version=$(dpkg-query -W -f='${Version}' libboost1.74-dev)
boost_marker="$out/.boost-filesystem-$boost_version"
if [ ! -f "$boost_marker" ]; then
  echo "setup-windows: Boost.Filesystem $boost_version for mingw-w64"
  download="$deps/src/boost1.74"
  download_source boost1.74 "$boost_version" "$download"
  work="$out/build/boost"
  rm -rf "$work"
  mkdir -p "$work"
  orig=$(find "$download" -maxdepth 1 -name 'boost1.74_*.orig.tar.xz' | head -n 1)
  debian=$(find "$download" -maxdepth 1 -name 'boost1.74_*.debian.tar.xz' | head -n 1)
  # Only the library's own sources, out of the whole of Boost.
  tar -xJf "$orig" -C "$work" --strip-components=1 --wildcards 'boost/libs/filesystem/src/*'
  # Debian's patches to those sources, in the order of the series.
  tar -xJf "$debian" -C "$work" debian/patches
  while read -r patch _; do
    case "$patch" in ''|'#'*) continue ;; esac
    if grep -q '^+++ [^ ]*/libs/filesystem/src/' "$work/debian/patches/$patch"; then
      patch -d "$work" -p1 -s < "$work/debian/patches/$patch"
    fi
  done < "$work/debian/patches/series"
  sources=("$work"/libs/filesystem/src/*.cpp)
  printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} sh -c \
    "$cxx -std=gnu++17 -O2 -DNDEBUG -DBOOST_FILESYSTEM_STATIC_LINK=1 -DBOOST_ALL_NO_LIB \
       -I'$out/include' -I'$work/libs/filesystem/src' -c '{}' -o '{}.o'"
  rm -f "$out/lib/libboost_filesystem.a"
  "$ar" rcs "$out/lib/libboost_filesystem.a" "${sources[@]/%/.o}"
  rm -rf "$work"
  touch "$boost_marker"
fi

# ---- GoogleTest ------------------------------------------------------------------
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_marker="$out/.googletest-$gtest_version"
if [ ! -f "$gtest_marker" ]; then
  echo "setup-windows: GoogleTest $gtest_version for mingw-w64"
  work="$out/build/googletest"
  rm -rf "$work"
  cmake -S /usr/src/googletest -B "$work" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_GMOCK=OFF \
    -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$work" -j"$jobs" >/dev/null
  cmake --install "$work" >/dev/null
  rm -rf "$work"
  touch "$gtest_marker"
fi
echo "setup-windows: ready"
