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

# --- running the tests under load ----------------------------------------------
# A test that holds only on an idle machine fails on a shared CI machine
# first; scripts/test and scripts/quick can make this machine that busy on
# purpose: PELMORA_TEST_LOAD=N (or their --load N) runs `stress-ng --cpu N`
# beside each ctest run, started and ended by its pid.

PELMORA_LOAD_PID=

# take_load_option ARGS...: sets PELMORA_LOAD to the load asked for, from a
# leading --load N or --load=N or else PELMORA_TEST_LOAD (0: none), and
# PELMORA_LOAD_ARGS to the number of ARGS that option took (for shift).
take_load_option() {
  local text=${PELMORA_TEST_LOAD:-0}
  PELMORA_LOAD_ARGS=0
  case ${1:-} in
    --load) text=${2:-}; PELMORA_LOAD_ARGS=2 ;;
    --load=*) text=${1#--load=}; PELMORA_LOAD_ARGS=1 ;;
  esac
  case $text in
    '' | *[!0-9]*) echo "the load must be a number of stress-ng CPU workers, not '$text'" >&2; return 2 ;;
  esac
  PELMORA_LOAD=$(( 10#$text ))
}

# start_load N: stress-ng --cpu N in the background (nothing for 0), ended by
# stop_load, which runs on every way out of the script too: its end, a
# failure under set -e, Ctrl+C and SIGTERM.
start_load() {
  local n=$1
  [ "$n" -gt 0 ] || return 0
  trap stop_load EXIT
  trap 'stop_load 2>/dev/null; exit 130' INT
  trap 'stop_load; exit 143' TERM
  stress-ng --cpu "$n" --quiet &
  PELMORA_LOAD_PID=$!
  echo "== under load: stress-ng --cpu $n (pid $PELMORA_LOAD_PID) on $(nproc) cores"
}

# stop_load: ends the load started last; fails when it had ended by itself
# before, since the tests then ran (partly) without it.
stop_load() {
  local pid=$PELMORA_LOAD_PID status=0
  [ -n "$pid" ] || return 0
  PELMORA_LOAD_PID=
  if ps -o stat= -p "$pid" 2>/dev/null | grep -qv '^Z'; then
    # stress-ng ends its workers when it is told to end.
    kill -TERM "$pid" 2>/dev/null || true
  else
    echo "stress-ng (pid $pid) had ended before the tests did: they did not all run under load" >&2
    status=1
  fi
  wait "$pid" 2>/dev/null || true
  return $status
}
