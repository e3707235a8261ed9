#!/usr/bin/env bash
# A new user's first run: from a fresh clone of this repository's HEAD, with the packages
# already installed, how long `scripts/run.sh` takes to the acknowledged online report of its
# pad, and how long `scripts/run.sh fleet` (from another fresh clone) takes to serve its page.
# Each starts its own broker on 127.0.0.1:1883 when none listens there. Writes the "first-run"
# section of bench/RESULTS.md.
# Usage: bench/first-run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh run
source bench/common.sh

# Seconds (with tenths) from `start` (now_ms) until `file` has a line matching `pattern`;
# fails after ten minutes.
seconds_until() {
    local start=$1 file=$2 pattern=$3
    for _ in $(seq 6000); do
        if grep -q "$pattern" "$file" 2>/dev/null; then
            awk -v ms=$(($(now_ms) - start)) 'BEGIN { printf "%.1f", ms / 1000 }'
            return
        fi
        sleep 0.1
    done
    echo "nothing matched \"$pattern\" in $file within ten minutes:" >&2
    tail -20 "$file" >&2
    exit 1
}

# Starts scripts/run.sh with the arguments given in a fresh clone, in a session of its own so
# that it and what it started can be ended together; sets `session` and `out`.
start_run() {
    local name=$1 clone=$work/$1
    shift
    git clone -q . "$clone"
    out=$work/$name.out
    (cd "$clone" && exec setsid scripts/run.sh "$@" </dev/null >"$out" 2>&1) &
    session=$!
    started+=("$session")
}
# Ends the run's session, the broker run.sh started with it. (SIGTERM: a background job of a
# script ignores SIGINT.)
end_run() {
    kill -TERM -- "-$session" 2>/dev/null || true
    wait "$session" 2>/dev/null || true
}

start=$(now_ms)
start_run one-pad
pad_seconds=$(seconds_until "$start" "$out" "Published online message")
end_run

start=$(now_ms)
start_run fleet fleet
page=$(seconds_until "$start" "$out" "^The fleet's page: ")
address=$(sed -n "s/^The fleet's page: //p" "$out")
for _ in $(seq 6000); do
    curl -sf -o /dev/null "$address" && break
    sleep 0.1
done
curl -sf -o /dev/null "$address" || { echo "the page at $address does not answer" >&2; tail -20 "$out" >&2; exit 1; }
fleet_seconds=$(awk -v ms=$(($(now_ms) - start)) 'BEGIN { printf "%.1f", ms / 1000 }')
end_run

section=$work/section.md
{
    echo "<!-- first-run: written by bench/first-run.sh -->"
    echo "## The first run"
    echo
    echo "Written by \`bench/first-run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores; the packages"
    echo "installed, each run from a fresh clone of $(git rev-parse --short HEAD) (nothing built yet)."
    echo
    echo "| command | until | seconds |"
    echo "|---|---|---|"
    echo "| \`scripts/run.sh\` | the pad's online report acknowledged (\"Published online message\") | $pad_seconds |"
    echo "| \`scripts/run.sh fleet\` | the page answers at the address it printed ($page s to the address) | $fleet_seconds |"
    echo "<!-- /first-run -->"
} >"$section"
replace_section first-run "$section"
