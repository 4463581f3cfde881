# Shared by scripts/run, scripts/test and the other scripts: installs what the
# build needs on Debian 12, builds pelmora into a build folder, and finds the
# Debian archive this machine's apt sources name.

PELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# apt_install PACKAGE...: installs the packages that are missing.
apt_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing ${missing[*]}" >&2
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_build_deps() {
  apt_install g++ cmake ninja-build libboost1.81-dev libtomlplusplus-dev libssl-dev \
    libgtest-dev libjemalloc-dev ca-certificates gdb
}

# configure_pelmora DIR [CMAKE ARGS...]: fetches the web client and configures
# DIR (once).
configure_pelmora() {
  local dir=$1; shift
  "$PELMORA_ROOT/scripts/fetch-novnc"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$PELMORA_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

# build_pelmora DIR [CMAKE ARGS...]: configures (once) and builds everything into DIR.
build_pelmora() {
  configure_pelmora "$@"
  cmake --build "$1"
}

# debian_archive: the URI of the machine's apt source for this Debian release
# (the first entry whose suite is the release's code name, in either format
# apt reads: one-line .list files and deb822 .sources files), or nothing.
debian_archive() {
  local codename list parts f
  local one_line=() deb822=()
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 0
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
  for f in "$list" "$parts"*.list; do if [ -f "$f" ]; then one_line+=("$f"); fi; done
  for f in "$parts"*.sources; do if [ -f "$f" ]; then deb822+=("$f"); fi; done
  if [ ${#one_line[@]} -gt 0 ]; then
    awk -v suite="$codename" '
      { sub(/#.*/, "") }
      $1 == "deb" {
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit }
      }' "${one_line[@]}"
  fi
  if [ ${#deb822[@]} -gt 0 ]; then
    awk -v suite="$codename" '
      function flush() {
        if (!found && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no" && uris != "") {
          split(uris, u, " "); print u[1]; found = 1
        }
        types = suites = uris = enabled = ""
      }
      FNR == 1 { flush() }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^[^[:space:]]/ {
        field = tolower($1); value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
        if (field == "types:") types = value
        else if (field == "suites:") suites = value
        else if (field == "uris:") uris = value
        else if (field == "enabled:") enabled = tolower(value)
      }
      END { flush() }' "${deb822[@]}"
  fi
}

# private_apt DIR LINE...: an apt of its own in DIR (an empty folder), whose
# sources are the LINEs: apt_private runs apt-get and apt-cache with its
# sources list, package lists and cache, so that the machine's apt
# configuration and package lists stay as they are, and it needs no root.
# DIR/download is where apt_private may download to.
private_apt() {
  PELMORA_APT_DIR=$1; shift
  # apt drops root to its sandbox user _apt for downloads: it must reach the folders.
  chmod 755 "$PELMORA_APT_DIR"
  mkdir -p "$PELMORA_APT_DIR/sources.list.d" "$PELMORA_APT_DIR/lists/partial" \
    "$PELMORA_APT_DIR/cache/archives/partial" "$PELMORA_APT_DIR/download"
  if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$PELMORA_APT_DIR/download"; fi
  printf '%s\n' "$@" > "$PELMORA_APT_DIR/sources.list"
}

apt_private() { # apt-get|apt-cache ARGS...
  local tool=$1; shift
  "$tool" -q -o Dir::Etc::SourceList="$PELMORA_APT_DIR/sources.list" \
    -o Dir::Etc::SourceParts="$PELMORA_APT_DIR/sources.list.d" \
    -o Dir::State::Lists="$PELMORA_APT_DIR/lists" -o Dir::Cache="$PELMORA_APT_DIR/cache" "$@"
}

# apt_private_update LIST: reads the private sources' package lists. apt-get
# update reports an unreachable archive or a bad signature with a warning and
# goes on, so what shows that it worked is a list matching LIST (a file name
# pattern: *_dists_trixie_main_binary-*_Packages*, say); without one it fails
# and prints what apt-get complained of.
apt_private_update() {
  apt_private apt-get update > "$PELMORA_APT_DIR/update.log" 2>&1 || true
  if ! compgen -G "$PELMORA_APT_DIR/lists/$1" >/dev/null; then
    grep -E '^(W|E|Err):' "$PELMORA_APT_DIR/update.log" | sed 's/^/  /' || cat "$PELMORA_APT_DIR/update.log"
    return 1
  fi
}
