#!/usr/bin/env bash
# The highest report rate one loop of excute-fleet sustains with the broker beside it: `pads`
# pads on one loop (--threads 1) against a private mosquitto on 127.0.0.x sharing the machine's
# cores, run in turn at rising time scales until a run falls behind. A pad that falls behind
# drops the ticks it missed rather than queueing them, so that the acknowledged rate of a run
# that cannot keep up is what the loop and the broker manage. For each run: the reports expected
# and acknowledged per second over a steady window, whether it keeps up (at least 98 % of those
# expected acknowledged), the fleet's CPU per acknowledged report, and the share of one core the
# fleet and the broker each used. Writes the "rate" section of bench/RESULTS.md.
# A pad has one report at a time in flight: at a scale whose minute period comes near the round
# trip of a report, the pads wait on their PUBACKs rather than on the CPU (in flight then about
# the pads), so that the ceiling of the CPU wants many pads at moderate scales.
# Usage: bench/rate.sh [pads, default 10000]
#                      [time scales, rising, default "60 120 180 240 300 360 480 720 960"]
#                      [steady window in status lines of 10 s, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."

pads=${1:-10000}
scales=${2:-60 120 180 240 300 360 480 720 960}
lines=${3:-3}
for scale in $scales; do
    awk -v s="$scale" 'BEGIN { exit !(s ~ /^[0-9.]+$/ && s > 0 && s <= 3600) }' ||
        { echo "time scale $scale: must be a number above 0, at most 3600" >&2; exit 1; }
done

bash scripts/install-deps.sh
source bench/common.sh
build_release excute-fleet
fleet=build-release/src/fleet/excute-fleet
descriptors_for "$pads"
start_private_broker
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Appends "scale|expected per s|acked per s|µs per report|fleet's % of a core|broker's % of a
# core|in flight|kept up|fleet's wait for a core, % of the window" to $work/rows.
measure() {
    local scale=$1 expected
    # Per 600 s of the scale, each pad publishes ten minute reports, a ten-minute report and the
    # online report after it.
    expected=$(awk -v p="$pads" -v s="$scale" 'BEGIN { printf "%.0f", p * s * 12 / 600 }')
    start_fleet --threads 1 --time-scale "$scale"
    if ! await_online; then
        stop_peer
        echo "$scale|$expected|-|-|-|-|-|not all online within 60 s|-" >>"$work/rows"
        return
    fi
    sleep 20  # the start-up passes
    window_open
    window_close "$lines"
    stop_peer
    sleep 5  # the broker lets the connections go
    awk -v sc="$scale" -v e="$expected" -v a="$acknowledged" -v ms="$window_ms" -v u="$cpu" \
        -v b="$broker_cpu" -v f="$in_flight" -v q="$queued" 'BEGIN {
        rate = a / (ms / 1000)
        printf "%s|%d|%.0f|%s|%.0f|%.0f|%d|%s|%.0f\n", sc, e, rate, (a > 0 ? sprintf("%.2f", u / a) : "-"),
            u / (ms * 10), b / (ms * 10), f, (rate >= 0.98 * e ? "yes" : "no"), q / (ms * 10) }' >>"$work/rows"
}

: >"$work/rows"
for scale in $scales; do
    measure "$scale"
    # Past the first run that falls behind, the rest only fall further.
    [ "$(tail -1 "$work/rows" | cut -d'|' -f8)" = yes ] || break
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

section=$work/section.md
{
    echo "<!-- rate: written by bench/rate.sh -->"
    echo "## The report rate one loop sustains"
    echo
    echo "Written by \`bench/rate.sh $pads \"$scales\" $lines\` on $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores"
    echo "($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)) shared with other work (load average"
    echo "$load_before before the run, $load_after after it), $(mosquitto -h | head -1 | sed 's/ is an MQTT.*//'),"
    echo "a private broker on $address (no persistence, no logging) on the same cores."
    echo
    echo "$pads pads of excute-fleet (Release) on one loop (\`--threads 1 --ramp 20000\`), run in turn at"
    echo "rising time scales until one falls behind. Expected: what the pads publish at that scale (per"
    echo "600 s of it, ten minute reports, a ten-minute report and an online report). Acknowledged: the"
    echo "PUBACKs the fleet received over $lines status lines of 10 s, from 20 s after every pad was online,"
    echo "timed as they came; kept up when at least 98 % of the expected. A pad that falls behind drops"
    echo "the ticks it missed, so that a run that does not keep up shows what the loop and the broker"
    echo "manage. CPU: on-CPU time of all threads (schedstat) of the fleet and of the broker, per"
    echo "acknowledged report and as a share of one core over the window. Waiting for a core: the time"
    echo "the fleet's threads were ready to run and queued behind others (schedstat), as a share of the"
    echo "window: where it is large, the machine's other work held the fleet back. In flight: reports"
    echo "published and not yet acknowledged at the window's end; a pad has one report at a time in"
    echo "flight."
    echo
    echo "| --time-scale | reports expected per second | acknowledged per second | kept up | fleet CPU per acknowledged report | fleet CPU, share of a core | broker CPU, share of a core | fleet waiting for a core | in flight |"
    echo "|---|---|---|---|---|---|---|---|---|"
    awk -F'|' '{
        cpu = ($4 == "-" ? "-" : $4 " µs"); fleet = ($5 == "-" ? "-" : $5 " %")
        broker = ($6 == "-" ? "-" : $6 " %"); queued = ($9 == "-" ? "-" : $9 " %")
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $8, cpu, fleet, broker, queued, $7
    }' "$work/rows"
    echo
    awk -F'|' -v pads="$pads" '$8 == "yes" { kept = $0 } $8 != "yes" { behind = $0 } END {
        split(kept, k, "|"); split(behind, b, "|")
        if (kept == "") printf "Reading: one loop fell behind at the first scale tried."
        else printf "Reading: one loop kept up with %s reports a second (`--time-scale %s`, %s µs of fleet CPU a report, the fleet at %s %% of a core and the broker at %s %%).", k[3], k[1], k[4], k[5], k[6]
        if (behind == "") {
            printf " It kept up at every scale tried."
        } else if (b[3] == "-") {
            printf " At `--time-scale %s` not every pad came online.", b[1]
        } else {
            printf " At `--time-scale %s` it acknowledged %s of the %s expected a second (the fleet at %s %% of a core, the broker at %s %%, the fleet waiting for a core %s %% of the time).", b[1], b[3], b[2], b[5], b[6], b[9]
            if (b[7] >= 0.9 * pads) printf " With about every pad waiting on its PUBACK there, the round trip held the run back rather than the CPU."
        }
        printf "\n"
    }' "$work/rows"
    echo "<!-- /rate -->"
} >"$section"
replace_section rate "$section"
