#!/usr/bin/env bash
# Cross-builds excute and the unit tests for Windows with MinGW-w64 and runs the tests under
# Wine. The build directory is the first argument, build-windows-tests by default; it holds
# the Wine prefix the tests run in as well.
set -euo pipefail

cd "$(dirname "$0")/.."
build_dir="${1:-build-windows-tests}"

echo "=== Windows tests under Wine ==="
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release
prefix="$(cd "$build_dir" && pwd)/wine-prefix"
wineserver() { WINEPREFIX="$prefix" /usr/lib/wine/wineserver "$@"; }
# One Wine server stays up for the whole run, so that each test program starts at once
# instead of bringing Wine up anew. One that a cut-short run left for this prefix goes first.
wineserver -k 2> /dev/null || true
mkdir -p "$prefix"  # the server runs in it; wineboot below fills a new one
wineserver -p
# KEEP_WINE_SERVER=1 leaves it up for later runs of the same build's programs.
[ -n "${KEEP_WINE_SERVER:-}" ] || trap 'wineserver -k || true' EXIT
# Wine's own services start with the first program and stay as long as the server; started
# by a test, they would keep its output open, and ctest would wait for its end until the
# time-out. So they start here, quietly unless that fails, along with the set-up of a new
# prefix, which takes a while. Building runs the test program too (test discovery).
if ! "$build_dir/wine-run" wineboot --init \
  < /dev/null > "$build_dir/wineboot.log" 2>&1; then
  cat "$build_dir/wineboot.log" >&2
  exit 1
fi

cmake --build "$build_dir" -j2
ctest --test-dir "$build_dir" --output-on-failure -j2
