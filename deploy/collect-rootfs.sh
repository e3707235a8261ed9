#!/usr/bin/env bash
# Gathers the image's whole file system into a directory: the two programs (stripped), the
# shared libraries excute-fleet loads with their loader (Debian ships cpp-httplib only as a
# shared library, so excute-fleet cannot be linked statically as excute is), and the few
# files a program without a distribution still reads: its user and how names are looked up.
# Usage: deploy/collect-rootfs.sh BUILD_DIR ROOT_DIR
set -euo pipefail
build=$1
root=$2

install -D -m 0755 -s "$build/src/sim/excute" "$root/usr/bin/excute"
install -D -m 0755 -s "$build/src/fleet/excute-fleet" "$root/usr/bin/excute-fleet"
# Each library at the path the loader looks for it, copied rather than linked.
ldd "$build/src/fleet/excute-fleet" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
  while read -r library; do
    install -D -m "$(stat -L -c %a "$library")" "$library" "$root$library"
  done
# The public certificate authorities, where OpenSSL looks for them by default, for --tls
# without --cafile.
bundle=/etc/ssl/certs/ca-certificates.crt
[ -f "$bundle" ] && install -D -m 0644 "$bundle" "$root/usr/lib/ssl/cert.pem"
install -d "$root/etc" "$root/tmp"
chmod 1777 "$root/tmp"
printf 'root:x:0:0:root:/:/nonexistent\nexcute:x:65532:65532:excute:/:/nonexistent\n' >"$root/etc/passwd"
printf 'root:x:0:\nexcute:x:65532:\n' >"$root/etc/group"
printf 'hosts: files dns\n' >"$root/etc/nsswitch.conf"
