#!/usr/bin/env bash
# scripts/setup.sh run again after a run that stopped while it copied
# minizip's files into .deps/minizip (an interrupt, a full disk): the files
# that are missing or cut short are copied again, so that the build finds
# them all. Runs a copy of scripts/ in WORK_FOLDER, on the zlib source package
# that setup has already fetched (DEPS_SRC, .deps/src): nothing is downloaded
# and no package installed. Registered with CTest by the Linux build.
#
#   tests/setup_resume_test.sh DEPS_SRC WORK_FOLDER
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: setup_resume_test.sh DEPS_SRC WORK_FOLDER" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
deps_src=$1
work=$2
rm -rf "$work"
mkdir -p "$work/.deps/src"
cp -r "$root/scripts" "$work/"
cp -a "$deps_src"/zlib_* "$deps_src"/.zlib-* "$work/.deps/src/"
# What setup copies, from a tree of the test's own.
dpkg-source --no-check -x "$(ls "$work"/.deps/src/zlib_*.dsc)" "$work/zlib" >/dev/null
contrib="$work/zlib/contrib/minizip"

failures=0
for stop in "after unzip.c" "inside zip.c"; do
  rm -rf "$work/.deps/minizip"
  mkdir -p "$work/.deps/minizip"
  cp "$contrib"/unzip.c "$contrib"/unzip.h "$work/.deps/minizip/"
  if [ "$stop" = "inside zip.c" ]; then
    cp "$contrib"/ioapi.c "$contrib"/ioapi.h "$work/.deps/minizip/"
    head -c 1000 "$contrib/zip.c" > "$work/.deps/minizip/zip.c"
  fi
  "$work/scripts/setup.sh" >"$work/setup.log" 2>&1 || {
    echo "FAILED ($stop): setup.sh ended with $?:" >&2
    cat "$work/setup.log" >&2
    failures=$((failures + 1))
    continue
  }
  for f in unzip.c unzip.h ioapi.c ioapi.h zip.c zip.h crypt.h; do
    if ! cmp -s "$contrib/$f" "$work/.deps/minizip/$f"; then
      echo "FAILED ($stop): .deps/minizip/$f is not zlib's contrib/minizip/$f" >&2
      failures=$((failures + 1))
    fi
  done
done
if [ "$failures" -gt 0 ]; then exit 1; fi
echo "setup_resume_test: a setup stopped after unzip.c and inside zip.c is completed by the next"
