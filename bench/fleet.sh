#!/usr/bin/env bash
# excute-fleet beside its peers in one run, against a private mosquitto on 127.0.0.x:
# 10,000 pads of excute-fleet, 10,000 MQTT.js clients in one Node process publishing the same
# reports, and 200 excute processes scaled to per-pad figures. For each: the time until every
# online report is at a subscriber, resident memory per pad, and CPU per pad and minute over a
# steady window. Writes the "excute-fleet" section of bench/RESULTS.md.
# With a time scale other than 1, both fleets report that much faster (--time-scale), excute,
# which has no such option, is left out, and the section is "excute-fleet-x<scale>": the
# resident memory of an idle pad stays the figure of the run at the normal scale.
# Usage: bench/fleet.sh [pads, default 10000] [steady window in seconds, default 120]
#                       [time scale, default 1]
set -euo pipefail
cd "$(dirname "$0")/.."

pads=${1:-10000}
window=${2:-120}
scale=${3:-1}
processes=${EXCUTE_PROCESSES:-200}
awk -v s="$scale" 'BEGIN { exit !(s ~ /^[0-9.]+$/ && s > 0 && s <= 3600) }' ||
    { echo "time scale $scale: must be a number above 0, at most 3600" >&2; exit 1; }

bash scripts/install-deps.sh
source bench/common.sh
mqtt_js=$(node_peer_ready)
build_release excute excute-fleet
fleet=build-release/src/fleet/excute-fleet
excute=build-release/src/sim/excute
# Every peer holds one descriptor per pad; the broker one per connection.
descriptors_for "$pads"
start_private_broker

start_excutes() {
    peer=()
    local k
    for k in $(seq 0 $((processes - 1))); do
        "$excute" "$address" "$(printf '02B7E462%04X' "$k")" </dev/null 2>/dev/null >/dev/null &
        peer+=($!); started+=($!)
    done
}

: >"$work/rows"
if [ "$scale" = 1 ]; then
    name=excute-fleet title="excute-fleet beside its peers" run="$pads $window" minute="minute"
    measure_peer "excute-fleet --ramp 20000 (one process)" "$pads" start_fleet
    measure_peer "MQTT.js $mqtt_js in one Node $(node --version) process" "$pads" start_node
    measure_peer "excute, one process per pad" "$processes" start_excutes
else
    name=excute-fleet-x$scale title="excute-fleet beside MQTT.js at --time-scale $scale"
    run="$pads $window $scale"
    minute=$(awk -v s="$scale" 'BEGIN { printf "report minute (%g s)", 60 / s }')
    measure_peer "excute-fleet --ramp 20000 --time-scale $scale (one process)" "$pads" start_fleet --time-scale "$scale"
    measure_peer "MQTT.js $mqtt_js in one Node $(node --version) process, --time-scale $scale" "$pads" \
        start_node --time-scale "$scale"
fi

# ---- the section of bench/RESULTS.md ---------------------------------------------------------
section=$work/section.md
{
    echo "<!-- $name: written by bench/fleet.sh -->"
    echo "## $title"
    echo
    echo "Written by \`bench/fleet.sh $run\` on $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores,"
    echo "$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo); $(mosquitto -h | head -1 | sed 's/ is an MQTT.*//'),"
    echo "a private broker on $address (no persistence, no logging). All peers connect"
    echo "to the same broker in turn. Online time: from the peer's start until a subscriber has every"
    echo "online report. Memory: VmRSS after the steady window, summed over the peer's processes."
    echo "CPU: on-CPU time of all threads (schedstat) over a ${window} s window starting 20 s after the last"
    echo "online report, in which every pad publishes its minute reports."
    [ "$scale" = 1 ] || echo "A report minute: 60 s divided by the time scale, in which each pad publishes one minute report."
    echo
    echo "| peer | pads | all online | resident memory per pad | CPU per pad and $minute |"
    echo "|---|---|---|---|---|"
    while IFS='|' read -r peer_name count online rss cpu; do
        awk -v n="$peer_name" -v c="$count" -v o="$online" -v r="$rss" -v u="$cpu" -v w="$window" -v s="$scale" 'BEGIN {
            printf "| %s | %d | %.2f s | %.2f KiB | %.4f ms |\n", n, c, o / 1000, r / c, u / 1000 / c / (w * s / 60)
        }'
    done <"$work/rows"
    echo "<!-- /$name -->"
} >"$section"
replace_section "$name" "$section"
