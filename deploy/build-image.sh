#!/usr/bin/env bash
# Builds the excute-fleet image with podman or docker, whichever is present.
#   deploy/build-image.sh [TAG]                       compiles on Debian inside the build
#   deploy/build-image.sh --prebuilt BUILD_DIR [TAG]  from binaries built on this host
set -euo pipefail
cd "$(dirname "$0")/.."

engine=$(command -v podman || command -v docker || true)
[ -n "$engine" ] || { echo "build-image.sh: neither podman nor docker is installed" >&2; exit 1; }

if [ "${1:-}" = "--prebuilt" ]; then
  build=$(realpath "$2")
  tag=${3:-excute-fleet:latest}
  context=$(mktemp -d)
  trap 'rm -rf "$context"' EXIT
  deploy/collect-rootfs.sh "$build" "$context/rootfs"
  "$engine" build -f deploy/Containerfile.prebuilt -t "$tag" "$context"
else
  tag=${1:-excute-fleet:latest}
  "$engine" build -f deploy/Containerfile -t "$tag" .
fi
"$engine" image inspect --format '{{.Size}}' "$tag" | awk -v tag="$tag" '{ printf "%s: %.1f MB\n", tag, $1 / 1e6 }'
