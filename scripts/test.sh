#!/usr/bin/env bash
# Runs each fuzz target for half a minute, builds the whole tree as released (Release, no
# sanitizer) and runs its tests, builds the Windows programs and runs their tests under Wine,
# then builds and runs the whole test suite twice: with AddressSanitizer and
# UndefinedBehaviorSanitizer (and excute.exe under Wine), then with ThreadSanitizer.
set -euo pipefail

cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# ThreadSanitizer fails with "unexpected memory mapping" on kernels with
# more address-space randomisation than it supports; it then runs with
# randomisation off.
tsan_prefix=()
tsan_probe_dir="$(mktemp -d)"
trap 'rm -rf "$tsan_probe_dir"' EXIT
echo 'int main() { return 0; }' > "$tsan_probe_dir/probe.cpp"
g++ -fsanitize=thread "$tsan_probe_dir/probe.cpp" -o "$tsan_probe_dir/probe"
if ! "$tsan_probe_dir/probe" > "$tsan_probe_dir/out" 2>&1; then
  if grep -q "unexpected memory mapping" "$tsan_probe_dir/out"; then
    tsan_prefix=(setarch "$(uname -m)" -R)
    "${tsan_prefix[@]}" "$tsan_probe_dir/probe"
    echo "ThreadSanitizer runs with address-space randomisation off."
  else
    cat "$tsan_probe_dir/out" >&2
    exit 1
  fi
fi

# Configures, builds and tests one build directory with the options in cmake_args, the
# arguments after the directory prefixing the build and the tests.
run_suite() {
  local build_dir="$1"
  shift
  echo "=== Tests with ${cmake_args[*]} ==="
  cmake -S . -B "$build_dir" "${cmake_args[@]}"
  # Building runs the test binary (test discovery), so it needs the prefix too.
  "$@" cmake --build "$build_dir" -j2
  "$@" ctest --test-dir "$build_dir" --output-on-failure -j2
}

# Fuzzing first, so that the test runner's summary closes the output.
bash scripts/fuzz.sh 30

# A release build (-O3, no sanitizer) inlines more than the sanitizer builds (-O2), so the
# compiler warns about code the others pass, and its tests run without their slowdown.
cmake_args=(-DCMAKE_BUILD_TYPE=Release -DSANITIZE= -DWINDOWS_BUILD=)
run_suite build-release-tests

# The Windows build: its unit and fake-broker tests under Wine. Its Wine server stays up for
# the first Linux suite, which also runs the Windows excute.exe under Wine against the same
# real peers, so that no test starts (or stops) it.
windows_build="$PWD/build-windows-tests"
wineserver() { WINEPREFIX="$windows_build/wine-prefix" /usr/lib/wine/wineserver "$@"; }
trap 'wineserver -k 2>/dev/null || true; rm -rf "$tsan_probe_dir"' EXIT
KEEP_WINE_SERVER=1 bash scripts/test-windows.sh "$windows_build"

cmake_args=(-DSANITIZE=address -DWINDOWS_BUILD="$windows_build")
run_suite build-asan
wineserver -k || true
cmake_args=(-DSANITIZE=thread -DWINDOWS_BUILD=)
run_suite build-tsan "${tsan_prefix[@]}"
