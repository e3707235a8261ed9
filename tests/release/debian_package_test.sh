#!/usr/bin/env bash
# Builds the Debian package from a build directory, installs it with dpkg, runs what it
# installed and removes it again. Needs root, as dpkg does; exits 77 (skipped) otherwise, or
# when a package of that name is installed already, which this test must not replace.
# Usage: debian_package_test.sh BUILD_DIR VERSION
set -euo pipefail

build_dir="$1"
version="$2"
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { echo "skipped: dpkg -i needs root"; exit 77; }
if dpkg-query -W -f='${Status}' excute 2> /dev/null | grep -q 'install ok installed'; then
  echo "skipped: a package named excute is installed already"
  exit 77
fi

work="$(mktemp -d)"
installed=0
cleanup() {
  [ "$installed" -eq 0 ] || dpkg -r excute > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/package" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
package="$work/package/excute_${version}_amd64.deb"
[ -f "$package" ] || fail "no $package: $(ls "$work/package")"

# Its control fields, and dependencies read off the programs.
[ "$(dpkg-deb -f "$package" Package)" = excute ] || fail "package name"
[ "$(dpkg-deb -f "$package" Version)" = "$version" ] || fail "package version"
description="$(dpkg-deb -f "$package" Description)"
[ -n "$description" ] || fail "no description"
depends="$(dpkg-deb -f "$package" Depends)"
for library in libc6 libssl3 libstdc++6; do
  [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

# Nothing but what the install rules put there.
DESTDIR="$work/staged" cmake --install "$build_dir" --prefix /usr > /dev/null
(cd "$work/staged" && find . -type f | sed 's|^\.||' | sort) > "$work/rules"
dpkg-deb -c "$package" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||' | sort > "$work/contents"
diff -u "$work/rules" "$work/contents" || fail "the package holds other files than the install rules"

dpkg -i "$package" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
installed=1
[ "$(/usr/bin/excute-fleet --version)" = "excute-fleet $version" ] || fail "excute-fleet --version"
status=0
usage="$(/usr/bin/excute)" || status=$?
[ "$status" -eq 1 ] || fail "excute without arguments: status $status"
[[ "$usage" == "Usage: ./excute <broker_ip> <device_id>"* ]] || fail "excute's usage: $usage"
[ "$(man -w excute-fleet)" = /usr/share/man/man1/excute-fleet.1 ] || fail "man -w excute-fleet"
[ "$(man -w excute)" = /usr/share/man/man1/excute.1 ] || fail "man -w excute"
warnings="$(MANWIDTH=80 man --warnings -l /usr/share/man/man1/excute-fleet.1 2>&1 > /dev/null)"
[ -z "$warnings" ] || fail "the manual page has faults: $warnings"
man -l /usr/share/man/man1/excute-fleet.1 2> /dev/null | grep -q "excute $version" ||
  fail "the manual page does not name the version"
[ -f /usr/share/doc/excute/ward-night.scenario ] || fail "no example scenario"
[ -f /usr/share/doc/excute/grafana-dashboard.json ] || fail "no Grafana dashboard"

files="$(dpkg -L excute)"
dpkg -r excute > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
installed=0
left=""
while IFS= read -r path; do
  [ -f "$path" ] && left+="$path "
done <<< "$files"
[ -z "$left" ] || fail "left behind after dpkg -r: $left"
if dpkg-query -W -f='${Status}' excute 2> /dev/null | grep -q 'installed'; then
  fail "dpkg still lists excute"
fi
echo "the package installed $(wc -l < "$work/contents") files and removed them all"
