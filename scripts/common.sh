# Shared set-up for scripts/run, scripts/test and scripts/bench: installs what the build needs
# (Debian 12 packages), configures and builds incrementally. Source it; do not run it.
set -euo pipefail

TSHB_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TSHB_BUILD="${TSHB_BUILD:-$TSHB_ROOT/build}"
TSHB_JOBS="${TSHB_JOBS:-$(nproc)}"

TSHB_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6 qt6-qpa-plugins libgl-dev libxcb1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  libcap2-bin iproute2 procps netcat-openbsd xvfb xauth
  openbox trayer xdotool x11-utils imagemagick
  # The operator windows' desktop test reads what they copy from the clipboard.
  xclip
  # The relay benchmark's yardstick: HAProxy in TCP mode in the hub's place.
  haproxy
  # The metrics page's library, and Prometheus itself (promtool) for its tests.
  prometheus-cpp-dev prometheus
  # The status page's browser test: Debian's headless Chromium loads the page from a hub.
  chromium
  # The Debian package (scripts/package): CPack's shared-library dependencies need file(1); the
  # package is checked with lintian.
  file lintian
  # Debian's tshark reads the monitor's captures with dist/wireshark/tshb.lua in the tests.
  tshark
  # The event log's rotation is tested with logrotate itself, the units with systemd-analyze.
  logrotate systemd
)

tshb_missing_packages() {
  local missing=()
  for p in "${TSHB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]:-}"
}

tshb_install_deps() {
  local missing
  missing="$(tshb_missing_packages)"
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing Debian packages: $missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    # tshark's one question: no setuid dumpcap (the tests read files, they capture nothing).
    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
  else
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y $missing" >&2
    exit 1
  fi
}

# tshb_build [WERROR] [TARGET...]: configures (WERROR ON/OFF, or empty to keep the cached
# setting) and builds the given targets, or everything.
tshb_build() {
  local werror="${1:-}"
  shift || true
  local args=()
  [ -n "$werror" ] && args+=(-DTSHB_WERROR="$werror")
  # CI keeps only the line tables of the debug information: the same code, built a fifth faster.
  [ -n "${CI:-}" ] && args+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  cmake -S "$TSHB_ROOT" -B "$TSHB_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${args[@]}" >/dev/null
  if [ "$#" -gt 0 ]; then
    cmake --build "$TSHB_BUILD" -j "$TSHB_JOBS" --target "$@"
  else
    cmake --build "$TSHB_BUILD" -j "$TSHB_JOBS"
  fi
}
