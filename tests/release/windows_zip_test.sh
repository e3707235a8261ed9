#!/usr/bin/env bash
# Builds the Windows zip from a Windows build directory, checks what it holds and runs the
# excute.exe it holds under that build's Wine.
# Usage: windows_zip_test.sh BUILD_DIR VERSION
set -euo pipefail

build_dir="$1"
version="$2"
fail() { echo "FAILED: $*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cpack --config "$build_dir/CPackConfig.cmake" -G ZIP -B "$work/package" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G ZIP"; }
zip="$work/package/excute-$version-win64.zip"
[ -f "$zip" ] || fail "no $zip: $(ls "$work/package")"
top="excute-$version-win64"
unzip -Z1 "$zip" | sort > "$work/listed"
printf '%s\n' "$top/" "$top/CHANGELOG.md" "$top/LICENSE" "$top/README.md" "$top/excute.exe" |
  sort > "$work/expected"
grep -v '/$' "$work/listed" > "$work/files" || true
grep -v '/$' "$work/expected" > "$work/expected_files"
diff -u "$work/expected_files" "$work/files" || fail "the zip holds other files"

unzip -q "$zip" -d "$work/unpacked"
exe="$work/unpacked/$top/excute.exe"
# The version resource, whose strings are UTF-16.
strings -e l "$exe" | grep -A1 -x ProductVersion | grep -qx "$version" ||
  fail "excute.exe carries no version resource of $version"
status=0
"$build_dir/wine-run" "$exe" > "$work/out" 2> "$work/err" < /dev/null || status=$?
[ "$status" -eq 1 ] || fail "excute.exe without arguments: status $status, $(cat "$work/err")"
printf 'Usage: ./excute <broker_ip> <device_id>\nExample: ./excute 192.168.0.1 02B7E4611234\n' \
  > "$work/usage"
cmp -s "$work/usage" "$work/out" || fail "excute.exe's usage: $(cat "$work/out")"
echo "the zip holds excute.exe, which ran under Wine"
