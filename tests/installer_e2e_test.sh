#!/usr/bin/env bash
# The sample installer (packaging/TraceRulesSample.wxs, built by
# scripts/build-msi.sh) installed under Wine's msiexec, whose deferred custom
# action runs the cross-built helper: an installation stages the package, a
# repair stages it again, an upgrade stages the new build (both in the data
# folder given at the installation, also when they name none), a removal leaves
# the staging folder alone, and an installation whose helper fails (the
# version gate, a damaged package) is rolled back with the reason in the
# helper's log. Registered with CTest by the Windows build.
#
#   tests/installer_e2e_test.sh HELPER.exe WORK_FOLDER WINE_RUNNER...
#
# WINE_RUNNER is the command that runs a Windows program in the tests' Wine
# prefix (scripts/wine-run.sh --prefix DIR, the build's emulator). WORK_FOLDER
# is emptied first. The products are installed into that prefix and removed
# again at the end.
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: installer_e2e_test.sh HELPER.exe WORK_FOLDER WINE_RUNNER..." >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
helper=$1
work=$2
shift 2
wine=("$@")

# Fixed product codes, so that a run can remove what an interrupted one left.
code_1='{AA07F656-3E0C-4E49-9FA4-11F421A43C3C}'  # 1.0.0, content build 42
code_2='{2BE86659-CDAF-4A96-AF2E-DC6B568F76DA}'  # 1.0.1, content build 43
install_folder_path='C:\Program Files\Ombrel\TraceRules'
installed_zip="$install_folder_path\\rules\\rules.zip"

step="setup"
failures=0
fail() {
  echo "FAILED ($step): $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    fail "$1:"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed -n 's/^[<>]/  &/p' >&2 || true
  fi
}
windows_path() { local path; path=$(realpath -m "$1"); echo "Z:${path//\//\\}"; }

rm -rf "$work"
mkdir -p "$work"

# ---- The installers ----------------------------------------------------------
build() { "$root/scripts/build-msi.sh" --exe "$helper" "$@"; }
build --product-code "$code_1" "$work/rules-1.0.0.msi"
build --product-code "$code_2" --product-version 1.0.1 --content-version 10.7.3.43 \
  "$work/rules-1.0.1.msi"
# What the sample package stages: its files and manifest.dat.
"$root/scripts/sample-package.sh" "$work/sample"
python3 -m zipfile -e "$work/sample/rules.zip" "$work/expected"
cp "$work/sample/manifest.dat" "$work/expected/"
# The same installer with the package cut short (its central directory gone),
# as a broken download leaves it.
head -c "$(($(stat -c %s "$work/sample/rules.zip") / 2))" "$work/sample/rules.zip" \
  > "$work/damaged.zip"
build --product-code "$code_1" --package "$work/damaged.zip" "$work/rules-damaged.msi"

step="the tables"
# The rows that the README gives an installer engineer, read back as built.
table() { msiinfo export "$1" "$2" | tr -d '\r'; }
expect_eq "the CustomAction table" \
  "SetRememberedDataFolder	51	DATADIR	[REMEMBEREDDATADIR]	
StageTraceRules	3106	RULESDIR	\"[#OmbrelVoskUpdateRules.exe]\" [RulesContentVersion] \"[RULESDIR]rules.zip\" \"[DATADIR]\"	" \
  "$(table "$work/rules-1.0.0.msi" CustomAction | tail -n +4)"
expect_eq "the action's row in InstallExecuteSequence" \
  "StageTraceRules	NOT REMOVE~=\"ALL\"	6500" \
  "$(table "$work/rules-1.0.0.msi" InstallExecuteSequence | grep '^StageTraceRules' || true)"
expect_eq "the content version" "RulesContentVersion	10.7.3.43" \
  "$(table "$work/rules-1.0.1.msi" Property | grep '^RulesContentVersion' || true)"

# ---- The machine -------------------------------------------------------------
# Wine's msiexec runs a deferred, non-impersonating custom action as the Unix
# user, with that user's TEMP, where Windows runs it as SYSTEM with the
# system's temp folder (C:\Windows\Temp): the log folder is made in the
# user's temp folder, since the helper never makes it itself.
{ read -r log_folder && read -r install_folder; } < <(
  "${wine[@]}" cmd /c winepath -u %TEMP% "$install_folder_path" | tr -d '\r') || true
if [ -z "$log_folder" ] || [ -z "$install_folder" ]; then
  echo "installer_e2e_test: Wine gave no Unix paths for its temp folder and $install_folder_path" >&2
  exit 1
fi
log_folder="$log_folder/OmbrelLogs"
log="$log_folder/OmbrelVoskUpdateRules.log"
# A run that passes leaves nothing installed; one that failed or was stopped
# may have left a product, which is removed.
remove_products() {
  local code
  for code in "$code_1" "$code_2"; do "${wine[@]}" msiexec /x "$code" /qn || true; done
}
finish() {
  if [ "$1" -ne 0 ]; then remove_products; fi
  rm -rf "$log_folder"
}
trap 'finish $?' EXIT
if [ -e "$install_folder" ]; then remove_products; fi
mkdir -p "$log_folder"

# The EDR component's data folder, outside the prefix's drive C.
data="$work/edr/data"
mkdir -p "$data"
component_version() { printf '{"product_version": "%s"}\n' "$1" > "$data/manifest.json"; }
component_version 10.7.3.12

# run_msiexec ACTION MSI_OR_CODE [PROPERTIES...]: sets $status; the helper's log
# holds this run's lines only.
run_msiexec() {
  local action=$1 target=$2
  shift 2
  case "$target" in "{"*) ;; *) target=$(windows_path "$target") ;; esac
  rm -f "$log"
  status=0
  "${wine[@]}" msiexec "$action" "$target" /qn /l "$(windows_path "$work/msiexec-${step// /-}.log")" \
    "$@" || status=$?
}
# DATADIR is given without a trailing backslash: msiexec resolves it as a
# directory and adds one, so the helper's last argument is "...\data\",
# which arrives as ...\data" and loses its quote.
install_msi() { run_msiexec /i "$1" DATADIR="$(windows_path "$data")"; }

log_lines() { [ -f "$log" ] && tr -d '\r' < "$log"; true; }
expect_run_log() {  # LINE...: one run whose lines include these, in this order
  local lines runs line at=0 found
  lines=$(log_lines)
  runs=$(grep -c '^######## Extracting Trace Rules - ' <<<"$lines" || true)
  expect_eq "runs of the helper" 1 "$runs"
  for line in "$@"; do
    found=$(tail -n +"$((at + 1))" <<<"$lines" | grep -n -F -x -m 1 -- "$line" | cut -d: -f1 || true)
    if [ -z "$found" ]; then
      fail "the log has no line \"$line\" (after line $at); it reads:"
      sed 's/^/  /' <<<"$lines" >&2
      return
    fi
    at=$((at + found))
  done
}
expect_staged() {  # BUILD...: the builds staged under update/, each the whole package
  local build
  expect_eq "the builds in update" "$(printf '%s\n' "$@")" "$(ls "$work/edr/update" 2>&1)"
  for build in "$@"; do
    diff -r "$work/expected" "$work/edr/update/$build" >&2 ||
      fail "update/$build is not the staged package"
  done
}
expect_registered() {  # CODE yes|no
  local found=yes
  "${wine[@]}" reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" \
    >/dev/null 2>&1 || found=no
  expect_eq "$1 registered" "$2" "$found"
}
expect_installed() {  # yes|no: the helper and the package in the install folder
  local file
  for file in OmbrelVoskUpdateRules.exe rules/manifest.dat rules/rules.zip; do
    if [ "$1" = yes ] && [ ! -f "$install_folder/$file" ]; then fail "$file is not installed"; fi
  done
  if [ "$1" = no ] && [ -e "$install_folder" ]; then
    fail "the install folder is still there: $(cd "$install_folder" && find . | sort | tr '\n' ' ')"
  fi
}
# Wine's msiexec ends a failed installation with 1627, Windows with 1603
# (91 and 67 as Linux sees them): either is a failure; what was rolled back
# is checked as well.
expect_failed_installation() {
  case "$status" in
    91 | 67) ;;
    *) fail "msiexec ended with $status, not a failed installation (1627 or 1603)" ;;
  esac
  expect_installed no
  expect_registered "$code_1" no
}
parameter_lines() {  # CONTENT_VERSION
  echo "Parameter: content_version = $1"
  echo "Parameter: zip_file = $installed_zip"
  echo "Parameter: data_path = $(windows_path "$data")"
}

# ---- The cases ---------------------------------------------------------------
step="installation"
install_msi "$work/rules-1.0.0.msi"
expect_eq "msiexec's exit code" 0 "$status"
expect_installed yes
expect_staged 42
# The data root is the folder above ...\data: no backslash reached the
# helper. manifest.dat was read from the action's working folder, RULESDIR.
mapfile -t parameters < <(parameter_lines 10.7.3.42)
expect_run_log "${parameters[@]}" \
  "Getting supported versions from manifest.dat" \
  "Checking EDR component version against supported version: 10.7.3.0" \
  "Get Data Access to $(windows_path "$work/edr")" \
  "Extracting finished Successfully" "Exit Code: 0"

step="repair"
# The same installer again runs the action again: update/ is made anew.
mkdir -p "$work/edr/update/41" "$work/edr/update/42"
echo stale > "$work/edr/update/42/stale.txt"
cp "$work/sample/manifest.dat" "$work/edr/update/41/"
install_msi "$work/rules-1.0.0.msi"
expect_eq "msiexec's exit code" 0 "$status"
expect_staged 42
expect_run_log "${parameters[@]}" "Exit Code: 0"

step="repair of the installed product"
# Windows' own repair (Apps & Features, a self-repair) reinstalls the
# product with REINSTALL=ALL and no other property: the data folder given at
# the installation is the one staged again. (Wine's msiexec /f fails before
# it starts; REINSTALL=ALL is what it would set.)
echo stale > "$work/edr/update/42/stale.txt"
run_msiexec /i "$code_1" REINSTALL=ALL REINSTALLMODE=vomus
expect_eq "msiexec's exit code" 0 "$status"
expect_staged 42
expect_run_log "${parameters[@]}" "Exit Code: 0"

step="upgrade"
# 1.0.1 removes 1.0.0 (whose removal runs no helper) and stages build 43, in
# the data folder that 1.0.0 was given: an update agent that starts the new
# installer as it is names none.
run_msiexec /i "$work/rules-1.0.1.msi"
expect_eq "msiexec's exit code" 0 "$status"
expect_installed yes
expect_registered "$code_1" no
expect_registered "$code_2" yes
expect_staged 43
mapfile -t parameters < <(parameter_lines 10.7.3.43)
expect_run_log "${parameters[@]}" "Exit Code: 0"

step="another data folder"
# A DATADIR given on the command line wins over the one the product keeps.
moved="$work/edr-moved/data"
mkdir -p "$moved"
cp "$data/manifest.json" "$moved/"
run_msiexec /i "$work/rules-1.0.1.msi" DATADIR="$(windows_path "$moved")"
expect_eq "msiexec's exit code" 0 "$status"
expect_eq "the builds in the moved folder's update" 43 "$(ls "$work/edr-moved/update" 2>&1)"
expect_run_log "Parameter: data_path = $(windows_path "$moved")" "Exit Code: 0"

step="removal"
run_msiexec /x "$code_2"
expect_eq "msiexec's exit code" 0 "$status"
expect_installed no
expect_eq "the log after a removal" "" "$(log_lines)"
# The staged package belongs to the EDR component, not to the installer.
# (The condition NOT REMOVE~="ALL" is checked in the table above: under Wine
# an action whose program is gone passes, where Windows fails the removal.)
expect_staged 43

step="version gate"
component_version 10.5.0.7
install_msi "$work/rules-1.0.0.msi"
expect_failed_installation
mapfile -t parameters < <(parameter_lines 10.7.3.42)
expect_run_log "${parameters[@]}" "EDR component version: 10.5.0.7" \
  "EDR component version does not match any supported client version." "Exit Code: 1603"
# The gate fails before anything on disk is touched.
expect_staged 43

step="damaged package"
component_version 10.7.3.12
install_msi "$work/rules-damaged.msi"
expect_failed_installation
expect_run_log "${parameters[@]}" "Failed to open zip file: $installed_zip" "Exit Code: 1603"
# update/ was made anew before the package was opened; the staging folder
# holds the manifest only.
expect_eq "update after a damaged package" "$(printf '42\n42/manifest.dat')" \
  "$(cd "$work/edr/update" && find . -mindepth 1 | sed 's|^\./||' | sort)"

if [ "$failures" -gt 0 ]; then
  echo "installer_e2e_test: $failures checks failed; msiexec's logs are in $work" >&2
  exit 1
fi
echo "installer_e2e_test: installation, repair, upgrade, removal and two rollbacks as expected"
