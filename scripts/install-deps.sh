#!/usr/bin/env bash
# Installs the dependencies that are not installed yet: of the build and every test, or with
# `run` only of building excute and excute-fleet and running them against a local broker.
# Usage: scripts/install-deps.sh [run]
set -euo pipefail

# The programs and the broker (its command-line tools to watch the reports).
packages=(cmake g++ make pkg-config libasio-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev mosquitto
          mosquitto-clients)
lean_packages=()
if [ "${1:-}" != run ]; then
  # dpkg-dev (dpkg-shlibdeps for the package's dependencies), man-db and unzip: the release
  # tests.
  packages+=(libgtest-dev microsocks clang libclang-rt-14-dev python3-yaml dpkg-dev man-db unzip)
  # The Windows cross build and Wine to run it; their recommendations (desktop fonts and
  # libraries, a 32-bit Wine) are not needed. Chromium opens the pages the fleet writes and
  # serves; Prometheus's promtool reads its metrics; Node.js drives Chromium for the dashboard;
  # podman builds the container image (it never runs a container here).
  lean_packages+=(g++-mingw-w64-x86-64-posix wine64 chromium prometheus podman)
  # A Node.js that came from elsewhere (with its own npm) is used as it is.
  command -v node > /dev/null && command -v npm > /dev/null || lean_packages+=(nodejs npm)
fi

missing() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$package"
    fi
  done
}
mapfile -t missing_packages < <(missing "${packages[@]}")
mapfile -t missing_lean < <(missing "${lean_packages[@]}")
if [ "${#missing_packages[@]}" -ne 0 ] || [ "${#missing_lean[@]}" -ne 0 ]; then
  echo "Installing: ${missing_packages[*]} ${missing_lean[*]}"
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  [ "${#missing_packages[@]}" -eq 0 ] || "${sudo[@]}" apt-get install -y "${missing_packages[@]}"
  [ "${#missing_lean[@]}" -eq 0 ] || "${sudo[@]}" apt-get install -y --no-install-recommends "${missing_lean[@]}"
fi

[ "${1:-}" != run ] || exit 0
# puppeteer-core, at the version of its lock file, for the dashboard's browser test.
browser_tests="$(dirname "$0")/../tests/browser"
[ -d "$browser_tests/node_modules" ] || (cd "$browser_tests" && npm ci --silent --no-audit --no-fund)
