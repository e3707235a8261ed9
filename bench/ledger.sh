#!/usr/bin/env bash
# What the ledger costs: excute-fleet with and without --ledger in one run, against a private
# mosquitto on 127.0.0.x, every pad reporting once a second (--time-scale 60). For each: the
# reports acknowledged per second and the fleet's CPU per acknowledged report over a steady
# window, and the ledger's bytes per second. Writes the "ledger" section of bench/RESULTS.md.
# Usage: bench/ledger.sh [pads, default 10000] [steady window in status lines of 10 s, default 6]
set -euo pipefail
cd "$(dirname "$0")/.."

pads=${1:-10000}
lines=${2:-6}

bash scripts/install-deps.sh
source bench/common.sh
build_release excute-fleet
fleet=build-release/src/fleet/excute-fleet
descriptors_for "$pads"
start_private_broker

# The acknowledged count of the fleet's last status line, and how many lines there are.
status_lines() { grep -c '^online ' "$work/fleet.err" || true; }
last_acknowledged() { grep '^online ' "$work/fleet.err" | tail -1 | sed 's/.*acknowledged \([0-9]*\).*/\1/'; }

# Runs the fleet with the extra options given; appends "name|acked per s|µs per report|ledger
# bytes per s" to $work/rows. The window runs from one status line to the `lines`-th after it,
# status lines coming every 10 s once every pad is online.
measure() {
    local name=$1 first before after acked_before acked_after bytes_before bytes_after
    shift
    rm -f "$work/ledger.jsonl"
    "$fleet" --pads "$pads" --ramp 20000 --time-scale 60 "$@" "$address" \
        </dev/null >"$work/fleet.out" 2>"$work/fleet.err" &
    local pid=$!
    started+=("$pid")
    # Online, then 20 s more for the start-up to pass.
    for _ in $(seq 600); do grep -q "^online $pads/$pads" "$work/fleet.err" && break; sleep 0.1; done
    sleep 20
    first=$(( $(status_lines) + 1 ))
    until [ "$(status_lines)" -ge "$first" ]; do sleep 0.05; done
    before=$(cpu_us "$pid"); acked_before=$(last_acknowledged)
    bytes_before=$(stat -c %s "$work/ledger.jsonl" 2>/dev/null || echo 0)
    until [ "$(status_lines)" -ge $((first + lines)) ]; do sleep 0.05; done
    after=$(cpu_us "$pid"); acked_after=$(last_acknowledged)
    bytes_after=$(stat -c %s "$work/ledger.jsonl" 2>/dev/null || echo 0)
    kill -TERM "$pid"
    timeout 30 tail --pid="$pid" -f /dev/null || kill -9 "$pid" 2>/dev/null || true
    awk -v n="$name" -v a=$((acked_after - acked_before)) -v u=$((after - before)) \
        -v b=$((bytes_after - bytes_before)) -v s=$((lines * 10)) 'BEGIN {
        printf "%s|%.0f|%.2f|%.0f\n", n, a / s, u / a, b / s }' >>"$work/rows"
    sleep 5  # the broker lets the connections go
}

: >"$work/rows"
measure "without a ledger"
measure "with --ledger" --ledger "$work/ledger.jsonl"
measure "without a ledger, again"

section=$work/section.md
{
    echo "<!-- ledger: written by bench/ledger.sh -->"
    echo "## The ledger's cost"
    echo
    echo "Written by \`bench/ledger.sh $pads $lines\` on $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores,"
    echo "$(mosquitto -h | head -1 | sed 's/ is an MQTT.*//'), a private broker on $address. $pads pads of"
    echo "excute-fleet (Release, one loop), each publishing a minute report every second"
    echo "(\`--time-scale 60\`), run in turn without and with \`--ledger\` (a file on the same disk), the"
    echo "first run repeated last to show the noise. Window: $((lines * 10)) s between status lines, from 20 s"
    echo "after every pad was online. CPU: on-CPU time of all the fleet's threads (schedstat)."
    echo
    echo "| run | reports acknowledged per second | CPU per acknowledged report | ledger written per second |"
    echo "|---|---|---|---|"
    while IFS='|' read -r name rate cpu bytes; do
        awk -v n="$name" -v r="$rate" -v c="$cpu" -v b="$bytes" 'BEGIN {
            printf "| %s | %d | %.2f µs | %s |\n", n, r, c, (b > 0 ? sprintf("%.0f KiB", b / 1024) : "-") }'
    done <"$work/rows"
    echo "<!-- /ledger -->"
} >"$section"
replace_section ledger "$section"
