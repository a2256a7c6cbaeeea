#!/usr/bin/env bash
# Runs a Windows program under Wine, for CTest (the cross-build's
# CMAKE_CROSSCOMPILING_EMULATOR) and by hand.
#
#   scripts/wine-run.sh --prefix DIR [--expect-output] PROGRAM.exe [ARGS...]
#   scripts/wine-run.sh --prefix DIR --init    only create the prefix
#   scripts/wine-run.sh --prefix DIR --serve &      a Wine server until...
#   scripts/wine-run.sh --prefix DIR --stop-server   ...this ends it
#
# A Wine server ends as soon as its last process has; a program that starts
# at that moment fails ("wine client error ... Connection reset by peer").
# Around a test run, --serve keeps one server up, in the foreground, so that
# the caller can wait for it once --stop-server has ended it.
#
# DIR is the Wine prefix; it is created once, under a lock, on first use (two
# Wine processes creating one prefix at the same time can break it). Wine's
# background services inherit the output of the process that starts them and
# keep it open long after the program has ended, so the program's output goes
# to files, which are printed once it has ended: a pipe handed to Wine would
# keep CTest waiting. The exit code is the program's, modulo 256 as Linux
# passes it on (1603 arrives as 67).
#
# --expect-output is for a program that always writes to its output before
# it does its work, as the test binary does (GoogleTest writes and flushes
# "[ RUN ]" before each test): a run that failed having written nothing at all
# failed before the work began (Wine has been seen to fail so, silently and
# within 50 ms, on a loaded 2-core machine), and is started again, at most
# twice, with a line on stderr and in DIR.restarts. A run that wrote anything,
# or that succeeded, is never repeated, so a test that ran and failed fails.
set -euo pipefail

prefix=""
if [ "${1:-}" = "--prefix" ] && [ $# -ge 2 ]; then
  prefix=$2
  shift 2
fi
expect_output=false
if [ "${1:-}" = "--expect-output" ]; then
  expect_output=true
  shift
fi
if [ -z "$prefix" ] || [ $# -lt 1 ]; then
  echo "usage: wine-run.sh --prefix DIR (--init | [--expect-output] PROGRAM [ARGS...])" >&2
  exit 2
fi

# Wine wants an absolute prefix owned by the user who runs it.
mkdir -p "$(dirname "$prefix")"
WINEPREFIX=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
export WINEPREFIX
export WINEDEBUG=-all
# No menu entries or file associations in $HOME; no offer to install Mono or Gecko.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
# Wine takes the Windows locale, and with it the ANSI code page, from the Unix
# locale variables: the C locale gives English and code page 1252 on every
# machine. OMBREL_WINE_LOCALE picks another (ja_JP.UTF-8 gives 932).
export LC_ALL="${OMBREL_WINE_LOCALE:-C.UTF-8}"

# Debian installs the 64-bit loader outside PATH; its `wine` script would
# look for the 32-bit one first.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
# Not Debian's wineserver script: it always adds -p0 (end with the last process).
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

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
case "$1" in
  --init) exit 0 ;;
  --serve) exec "$wineserver" --foreground --persistent </dev/null >/dev/null 2>&1 ;;
  --stop-server) exec "$wineserver" --kill </dev/null >/dev/null 2>&1 ;;
esac

output=$(mktemp "$WINEPREFIX.out.XXXXXX")
errors=$(mktemp "$WINEPREFIX.err.XXXXXX")
child=""
finish() {
  cat "$output"
  cat "$errors" >&2
  rm -f "$output" "$errors"
}
# Stopped from outside (CTest's time limit): end the program as well and
# show what it wrote before it hung.
stop() {
  [ -n "$child" ] && kill -KILL "$child" 2>/dev/null
  finish
  exit 143
}
trap stop TERM INT HUP
for attempt in 1 2 3; do
  "$wine" "$@" </dev/null >"$output" 2>"$errors" &
  child=$!
  status=0
  wait "$child" || status=$?
  child=""
  if [ "$status" -eq 0 ] || ! $expect_output || [ -s "$output" ] || [ -s "$errors" ] ||
    [ "$attempt" -eq 3 ]; then
    break
  fi
  note="wine-run.sh: Wine ended with $status before $1 wrote anything (attempt $attempt); starting it again"
  echo "$note" >&2
  # Kept beside the prefix too, so that a test run that passed can still say
  # how often Wine failed to start a program.
  echo "$note: $*" >>"$WINEPREFIX.restarts"
done
finish
exit "$status"
