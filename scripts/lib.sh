# Shared helpers of the project's scripts: package installation and the configure/build steps.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Every Debian package the build, the tests, the fuzz run and the benchmarks need.
HALVESTRA_PACKAGES=(
  g++ cmake ninja-build ccache mold pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libsqlite3-dev zlib1g-dev libre2-dev
  libicu-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  libx11-dev libxrandr-dev libxres-dev
)

# What the tests need beyond the build: the real components the agent meets (browsers, displays,
# proxies), and the reference tools the archive and crash-safety tests check against (Python's
# tarfile, GNU tar, a system-call tracer).
HALVESTRA_TEST_PACKAGES=(
  chromium xvfb openbox x11-utils x11-xserver-utils
  python3 tar strace
  sqlite3
  squid tinyproxy dante-server apache2-utils
  dconf-cli
  wmctrl
)

# What only the benchmarks need: the anchors they are measured against.
HALVESTRA_BENCH_PACKAGES=(
  openssl tar coreutils wmctrl
  nginx-light wrk
  curl sqlite3
  x11-utils
  jq
)

ensurePackages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

# Parallel build jobs: every core, but leave memory headroom on small machines.
buildJobs() {
  local n
  n="$(nproc 2>/dev/null || echo 2)"
  echo "$n"
}

configureAndBuild() {
  local preset="$1"
  shift
  # One cache for every checkout of the project (the build gives it the checkout as its base
  # folder, so that they share its entries).
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/halvestra-ccache}"
  cmake --preset "$preset" -S "$ROOT" >&2
  # Ninja also holds back new jobs while the load is above the core count, so that several
  # builds on one machine (other checkouts, a test run) share it instead of thrashing. The load
  # is the whole machine's: a build confined to some of its cores (taskset, a cpuset) is bounded
  # by its job count alone, or the other cores' work would hold it back.
  local limit=()
  [ "$(buildJobs)" -lt "$(nproc --all 2>/dev/null || echo 0)" ] || limit=(-l "$(( $(buildJobs) + 2 ))")
  cmake --build "$ROOT/build/$preset" -j "$(buildJobs)" "$@" -- "${limit[@]}" >&2
}
