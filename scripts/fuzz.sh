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
  log="$work/$target.log"
  echo "=== Fuzzing $target for ${seconds}s ==="
  # libFuzzer reports every new input; only the outcome is shown, the whole log on a crash.
  if "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$work/$target" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "Fuzzing found crashes in: ${failed[*]} (inputs in build-fuzz/crashes/)" >&2
  exit 1
fi
echo "Fuzzing found no crash."
