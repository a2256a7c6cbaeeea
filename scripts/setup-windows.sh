#!/usr/bin/env bash
# Prepares the mingw-w64 cross-build and its test run under Wine: installs the
# compilers and Wine from Debian's packages and builds, for mingw-w64, the
# dependencies that Debian ships only for Linux, into .deps/mingw:
#
#   include/boost      -> /usr/include/boost (Debian's headers serve mingw too;
#                         the Boost parts used are header-only)
#   include/rapidjson  -> /usr/include/rapidjson (header-only)
#   lib/libgtest*.a, include/gtest, lib/cmake/GTest  from /usr/src/googletest
#   lib/libisal.a, include/isa-l  ISA-L, from Debian's source package libisal
#                         (checksum-pinned), assembled with nasm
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
                libboost1.74-dev rapidjson-dev cmake make locales nasm dpkg-dev
# The sample installer (scripts/build-msi.sh, tests/installer_e2e_test.sh):
# wixl builds it, msitools' msibuild adds a row and msiinfo reads tables back,
# zip makes its sample package.
ensure_packages wixl msitools zip

# Wine takes its ANSI code page from the Unix locale, and names files in that
# locale's character set: the tests run once more in Japanese (code page
# 932), which needs the C library's ja_JP.UTF-8 locale.
if ! locale -a 2>/dev/null | grep -qx 'ja_JP.utf8'; then
  "${sudo_cmd[@]}" sed -i 's/^# *\(ja_JP.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -qx 'ja_JP.UTF-8 UTF-8' /etc/locale.gen ||
    echo 'ja_JP.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

triplet=x86_64-w64-mingw32
jobs=$(nproc)
mkdir -p "$out/include" "$out/lib" "$out/build"

# Headers: one symlink per library, so that nothing else of /usr/include is seen.
ln -sfn /usr/include/boost "$out/include/boost"
ln -sfn /usr/include/rapidjson "$out/include/rapidjson"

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
# ---- ISA-L -----------------------------------------------------------------------
# The same version as Debian's libisal-dev of the Linux build, from its source
# package, built with upstream's makefile for mingw (its assembly in nasm's
# win64 format): a static library, so that the .exe stays self-contained.
isal_version="2.30.0-5"
isal_dsc_sha256="f0376ddb24f0126641161054002a251ba48b52c2e28fe29cc7b5106e9f0938a8"
isal_marker="$out/.libisal-$isal_version"
if [ ! -f "$isal_marker" ]; then
  echo "setup-windows: ISA-L $isal_version for mingw-w64"
  fetch_source libisal "$isal_version" "$deps/src"
  isal_dsc="$deps/src/libisal_$isal_version.dsc"
  verify_source "$isal_dsc" "$isal_dsc_sha256"
  work="$out/build/libisal"
  rm -rf "$work"
  dpkg-source --no-check -x "$isal_dsc" "$work" >/dev/null
  # Its probes of the compiler print errors on the way; only a failed build's are shown.
  if ! make -C "$work" -f Makefile.unx -j"$jobs" arch=mingw AS=nasm CC="$triplet-gcc-posix" \
         AR="$triplet-ar" lib >"$work.log" 2>&1; then
    cat "$work.log" >&2
    exit 1
  fi
  rm -f "$work.log"
  mkdir -p "$out/include/isa-l"
  cp "$work"/include/*.h "$out/include/isa-l/"
  cp "$work/bin/isa-l.a" "$out/lib/libisal.a"
  rm -rf "$work"
  touch "$isal_marker"
fi
echo "setup-windows: ready"
