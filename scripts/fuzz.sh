#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++ (in build-fuzz) and runs each for the
# given number of seconds (default 60) on a copy of its corpus, so that the checked-in corpus
# does not grow. Inputs that crash a target are kept in build-fuzz/crashes/<target>/; any
# crash makes the script fail.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds="${1:-60}"

cmake -S . -B build-fuzz -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j2

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=()
for corpus in fuzz/corpus/*/; do
  target="$(basename "$corpus")"
  crashes="build-fuzz/crashes/$target"
  mkdir -p "$work/$target" "$crashes"
  cp -R "$corpus". "$work/$target/"
  echo "=== Fuzzing $target for ${seconds}s ==="
  if ! "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$work/$target"; then
    failed+=("$target")
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "Fuzzing found crashes in: ${failed[*]} (inputs in build-fuzz/crashes/)" >&2
  exit 1
fi
echo "Fuzzing found no crash."
