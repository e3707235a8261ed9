#!/usr/bin/env bash
# What the ledger costs, beside MQTT.js at the same rate: excute-fleet without and with --ledger
# and MQTT.js clients in one Node process (bench/node/fleet.js), in turn in one run, against a
# private mosquitto on 127.0.0.x, every pad reporting once a second (--time-scale 60). For each:
# the reports acknowledged per second, the CPU per acknowledged report and the resident memory
# per pad over a steady window, and the ledger's bytes per second. Writes the "ledger" section of
# bench/RESULTS.md. (The resident memory of an idle pad, at the normal time scale, is
# bench/fleet.sh's.)
# Usage: bench/ledger.sh [pads, default 10000] [steady window in status lines of 10 s, default 6]
set -euo pipefail
cd "$(dirname "$0")/.."

pads=${1:-10000}
lines=${2:-6}
scale=60
# What the pads publish at this scale: per 600 s, ten minute reports, one ten-minute report and
# one online report after it.
expected=$(awk -v p="$pads" -v s="$scale" 'BEGIN { printf "%.0f", p * s * 12 / 600 }')

bash scripts/install-deps.sh
source bench/common.sh
mqtt_js=$(node_peer_ready)
build_release excute-fleet
fleet=build-release/src/fleet/excute-fleet
descriptors_for "$pads"
start_private_broker

# Runs one peer, started by the command given (start_fleet or start_node with their options),
# and appends "name|acked per s|µs per report|KiB per pad|ledger bytes per s" to $work/rows. The
# window runs from one status line to the `lines`-th after it, status lines coming every 10 s
# once every pad is online, from 20 s after that.
measure() {
    local name=$1 bytes_before bytes_after
    shift
    rm -f "$work/ledger.jsonl"
    "$@"
    await_online || { echo "$name: not all $pads pads online within 60 s" >&2; tail -5 "$peer_log" >&2; exit 1; }
    sleep 20
    window_open
    bytes_before=$(stat -c %s "$work/ledger.jsonl" 2>/dev/null || echo 0)
    window_close "$lines"
    bytes_after=$(stat -c %s "$work/ledger.jsonl" 2>/dev/null || echo 0)
    stop_peer
    [ "$acknowledged" -gt 0 ] || { echo "$name: no report acknowledged in the window" >&2; exit 1; }
    awk -v n="$name" -v a="$acknowledged" -v u="$cpu" -v r="$rss" -v p="$pads" \
        -v b=$((bytes_after - bytes_before)) -v s="$window_ms" 'BEGIN {
        printf "%s|%.0f|%.2f|%.2f|%.0f\n", n, a / (s / 1000), u / a, r / p, b / (s / 1000) }' >>"$work/rows"
    sleep 5  # the broker lets the connections go
}

: >"$work/rows"
measure "excute-fleet without a ledger" start_fleet --time-scale "$scale"
measure "excute-fleet with --ledger" start_fleet --time-scale "$scale" --ledger "$work/ledger.jsonl"
measure "MQTT.js $mqtt_js" start_node --time-scale "$scale"
measure "excute-fleet without a ledger, again" start_fleet --time-scale "$scale"

section=$work/section.md
{
    echo "<!-- ledger: written by bench/ledger.sh -->"
    echo "## The ledger's cost, and MQTT.js at the same rate"
    echo
    echo "Written by \`bench/ledger.sh $pads $lines\` on $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores,"
    echo "$(mosquitto -h | head -1 | sed 's/ is an MQTT.*//'), a private broker on $address. $pads pads of"
    echo "excute-fleet (Release, one loop), each publishing a minute report every second"
    echo "(\`--time-scale $scale\`; $expected reports a second in all with the ten-minute and online reports),"
    echo "run in turn without and with \`--ledger\` (a file on the same disk), then as many MQTT.js"
    echo "clients in one Node $(node --version) process (bench/node/fleet.js \`--time-scale $scale\`, the same"
    echo "reports on the same grid), the first run repeated last to show the noise. Window: $((lines * 10)) s"
    echo "between the peer's status lines (timed as they came here), from 20 s after every pad was online."
    echo "Acknowledged: the PUBACKs the peer received. CPU: on-CPU time of all the peer's threads"
    echo "(schedstat). Memory: VmRSS at the window's end, per pad, with the reports in flight; the"
    echo "figure of an idle pad is bench/fleet.sh's."
    echo
    echo "| run | reports acknowledged per second | CPU per acknowledged report | resident memory per pad | ledger written per second |"
    echo "|---|---|---|---|---|"
    while IFS='|' read -r name rate cpu kib bytes; do
        awk -v n="$name" -v r="$rate" -v c="$cpu" -v k="$kib" -v b="$bytes" 'BEGIN {
            printf "| %s | %d | %.2f µs | %.2f KiB | %s |\n", n, r, c, k, (b > 0 ? sprintf("%.0f KiB", b / 1024) : "-") }'
    done <"$work/rows"
    echo "<!-- /ledger -->"
} >"$section"
replace_section ledger "$section"
