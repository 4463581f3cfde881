# Shared by scripts/run, scripts/test and the other scripts: installs what the
# build needs on Debian 12 and builds pelmora into a build folder.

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
    libgtest-dev ca-certificates gdb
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
