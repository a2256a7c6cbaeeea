# Shell functions shared by the scripts that install what they need (sourced,
# not run). The caller sets $deps, the folder where dependency sources are
# kept (.deps/), before sourcing.
#
# Source packages come through a private apt configuration whose deb-src
# entries are derived from the machine's own sources; the system's apt
# configuration is never touched.

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Another install may hold the package manager's lock (a second session, an
# unattended upgrade): wait for it for up to ten minutes instead of failing.
apt_lock_wait=(-o DPkg::Lock::Timeout=600)

# ensure_packages NAME...: installs the packages that are not installed yet.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    "${sudo_cmd[@]}" apt-get "${apt_lock_wait[@]}" update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_lock_wait[@]}" install -y -q \
      --no-install-recommends "${missing[@]}"
  fi
}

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
  apt-get "${apt_lock_wait[@]}" "${private_apt[@]}" update -q
  touch "$apt_dir/ready"
}

# fetch_source PACKAGE VERSION DIR: downloads the pinned source package's
# files (the .dsc and its tarballs) into DIR without unpacking them; apt-get
# checks every file against the signed index. The caller unpacks what it
# needs: the whole tree with dpkg-source, or a few files with tar.
fetch_source() {
  local package=$1 version=$2 dir=$3
  local marker="$dir/.$package-$version"
  [ -f "$marker" ] && return 0
  prepare_private_apt
  mkdir -p "$dir"
  (cd "$dir" && apt-get "${private_apt[@]}" source -q --download-only "$package=$version")
  touch "$marker"
}

# verify_source DSC SHA256: fails unless the .dsc has the pinned SHA-256 and
# every file that its Checksums-Sha256 field lists has the size and SHA-256
# given there. apt-get source checks the same; this keeps the pin visible and
# also catches a download that was changed after apt checked it.
verify_source() {
  local dsc=$1 pinned=$2 actual
  actual=$(sha256sum "$dsc" | cut -d' ' -f1)
  if [ "$actual" != "$pinned" ]; then
    echo "verify_source: $dsc has SHA-256 $actual, expected $pinned" >&2
    exit 1
  fi
  local listed=0 sum size name
  while read -r sum size name; do
    [ -n "$name" ] || continue
    listed=$((listed + 1))
    if [ ! -f "$(dirname "$dsc")/$name" ] ||
       [ "$(stat -c %s "$(dirname "$dsc")/$name")" != "$size" ] ||
       [ "$(sha256sum "$(dirname "$dsc")/$name" | cut -d' ' -f1)" != "$sum" ]; then
      echo "verify_source: $name does not match the checksum in $dsc" >&2
      exit 1
    fi
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
  if [ "$listed" -eq 0 ]; then
    echo "verify_source: $dsc lists no Checksums-Sha256" >&2
    exit 1
  fi
}
