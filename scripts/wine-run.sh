#!/usr/bin/env bash
# Runs a Windows program under Wine, for CTest (the cross-build's
# CMAKE_CROSSCOMPILING_EMULATOR) and by hand.
#
#   scripts/wine-run.sh --prefix DIR PROGRAM.exe [ARGS...]
#   scripts/wine-run.sh --prefix DIR --init    only create the prefix
#
# DIR is the Wine prefix; it is created once, under a lock, on first use (two
# Wine processes creating one prefix at the same time can break it). Wine's
# background services inherit the output of the process that starts them and
# keep it open long after the program has ended, so the program's output goes
# to files, which are printed once it has ended: a pipe handed to Wine would
# keep CTest waiting. The exit code is the program's, modulo 256 as Linux
# passes it on (1603 arrives as 67).
set -euo pipefail

prefix=""
if [ "${1:-}" = "--prefix" ] && [ $# -ge 2 ]; then
  prefix=$2
  shift 2
fi
if [ -z "$prefix" ] || [ $# -lt 1 ]; then
  echo "usage: wine-run.sh --prefix DIR (--init | PROGRAM [ARGS...])" >&2
  exit 2
fi

# Wine wants an absolute prefix owned by the user who runs it.
mkdir -p "$(dirname "$prefix")"
WINEPREFIX=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
export WINEPREFIX
export WINEDEBUG=-all
# No menu entries or file associations in $HOME; no offer to install Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"

wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; } || true
[ -n "$wine" ] || wine=$(command -v wine)
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

ensure_prefix() {
  [ -f "$WINEPREFIX/.ombrel-ready" ] && return 0
  (
    flock 9
    [ -f "$WINEPREFIX/.ombrel-ready" ] && exit 0
    rm -rf "$WINEPREFIX"
    "$wine" wineboot --init </dev/null >"$WINEPREFIX.log" 2>&1 || true
    # wineboot returns before the prefix is written out; the server ends
    # when it is.
    "$wineserver" -w </dev/null >>"$WINEPREFIX.log" 2>&1 || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine-run.sh: could not create the Wine prefix $WINEPREFIX:" >&2
      cat "$WINEPREFIX.log" >&2
      exit 1
    fi
    touch "$WINEPREFIX/.ombrel-ready"
  ) 9>"$WINEPREFIX.lock"
}

ensure_prefix
if [ "$1" = "--init" ]; then exit 0; fi

output=$(mktemp "$WINEPREFIX.out.XXXXXX")
errors=$(mktemp "$WINEPREFIX.err.XXXXXX")
trap 'rm -f "$output" "$errors"' EXIT
status=0
"$wine" "$@" </dev/null >"$output" 2>"$errors" || status=$?
cat "$output"
cat "$errors" >&2
exit "$status"
