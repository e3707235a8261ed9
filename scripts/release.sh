#!/usr/bin/env bash
# Builds the release artefacts from the committed tree into dist/: the Debian package
# (excute_X.Y.Z_amd64.deb) and the Windows zip (excute-X.Y.Z-win64.zip), with their SHA-256
# sums in dist/SHA256SUMS. Refuses a tree with changes not committed, so that what is built is
# what the commit holds.
set -euo pipefail

cd "$(dirname "$0")/.."
if [ -n "$(git status --porcelain)" ]; then
  echo "release.sh: the tree has changes that are not committed; commit or stash them first" >&2
  exit 1
fi
bash scripts/install-deps.sh

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A clean tree: the commit alone, without build directories or anything else lying about.
git archive --format=tar HEAD | tar -x -C "$work" --one-top-level=source

cmake -S "$work/source" -B "$work/linux" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$work/linux" -j2
cmake -S "$work/source" -B "$work/windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$work/windows" -j2 --target excute

rm -rf dist
mkdir dist
(cd "$work/linux" && cpack -G DEB -B "$work/packages")
(cd "$work/windows" && cpack -G ZIP -B "$work/packages")
cp "$work/packages"/*.deb "$work/packages"/*.zip dist/
(cd dist && sha256sum -- *.deb *.zip > SHA256SUMS)
echo "Release artefacts in dist/:"
cat dist/SHA256SUMS
