#!/usr/bin/env bash
# The audit under load: excute-fleet without and with --audit, in turn in one run, against a
# private mosquitto on 127.0.0.x, every pad reporting once a second (--time-scale 60). For each:
# the reports acknowledged per second over a steady window and, with the audit, the reports its
# subscriber received per second and those still awaited at the window's end; the CPU per
# acknowledged report of the whole process, and with the audit that of the subscriber's thread
# alone; the resident memory; and from the summary at the stop the PUBACK and end-to-end
# latency percentiles. Writes the "audit" section of bench/RESULTS.md.
# Usage: bench/audit.sh [pads, default 10000] [steady window in status lines of 10 s, default 6]
set -euo pipefail
cd "$(dirname "$0")/.."

pads=${1:-10000}
lines=${2:-6}
scale=60

bash scripts/install-deps.sh
source bench/common.sh
build_release excute-fleet
fleet=build-release/src/fleet/excute-fleet
descriptors_for "$pads"
start_private_broker

# On-CPU time of the peer's audit threads (excute-audit, excute-audit-1, ...; schedstat), in
# microseconds; 0 without any.
audit_cpu_us() {
    local task total=0
    for task in /proc/"${peer[0]}"/task/*; do
        case $(cat "$task/comm") in
            excute-audit*) total=$(( total + $(awk '{ printf "%d", $1 / 1000 }' "$task/schedstat") )) ;;
        esac
    done
    echo "$total"
}
delivered_of() { sed -n 's/.*delivered \([0-9]*\).*/\1/p' <<<"$1"; }

# Runs one peer (start_fleet with the options given) and appends "name|acked per s|delivered
# per s|awaited|µs per report|audit µs per report|KiB per pad|PUBACK latency|end-to-end
# latency" to $work/rows.
measure() {
    local name=$1 delivered_before audit_before line delivered=0 awaited=- audit_cpu=0 puback e2e
    shift
    "$@"
    await_online || { echo "$name: not all $pads pads online within 60 s" >&2; tail -5 "$peer_log" >&2; exit 1; }
    sleep 20
    window_open
    delivered_before=$(delivered_of "$(last_status)")
    audit_before=$(audit_cpu_us)
    window_close "$lines"
    line=$(last_status)
    if [ -n "$delivered_before" ]; then
        delivered=$(( $(delivered_of "$line") - delivered_before ))
        awaited=$(sed -n 's/.*awaited \([0-9]*\).*/\1/p' <<<"$line")
        audit_cpu=$(( $(audit_cpu_us) - audit_before ))
    fi
    stop_peer
    [ "$acknowledged" -gt 0 ] || { echo "$name: no report acknowledged in the window" >&2; exit 1; }
    puback=$(sed -n 's/^PUBACK latency: //p' "$work/fleet.out")
    e2e=$(sed -n 's/^end-to-end latency: //p' "$work/fleet.out")
    awk -v n="$name" -v a="$acknowledged" -v d="$delivered" -v w="$awaited" -v u="$cpu" \
        -v au="$audit_cpu" -v r="$rss" -v p="$pads" -v s="$window_ms" -v l="$puback" -v e="${e2e:--}" 'BEGIN {
        printf "%s|%.0f|%.0f|%s|%.2f|%.2f|%.2f|%s|%s\n", n, a / (s / 1000), d / (s / 1000), w, u / a, au / a, r / p, l, e }' >>"$work/rows"
    sleep 5  # the broker lets the connections go
}

: >"$work/rows"
measure "without --audit" start_fleet --time-scale "$scale"
measure "with --audit, one subscriber" start_fleet --time-scale "$scale" --audit --audit-connections 1
measure "with --audit, $(( (pads + 1999) / 2000 )) subscribers (the default)" start_fleet --time-scale "$scale" --audit
measure "without --audit, again" start_fleet --time-scale "$scale"
# The same broker without a limit to the unacknowledged messages it sends one client, nor to
# those it queues for it.
kill "$broker"
start_private_broker "max_inflight_messages 0" "max_queued_messages 0"
measure "with --audit, one subscriber; broker without a window" start_fleet --time-scale "$scale" --audit --audit-connections 1

section=$work/section.md
{
    echo "<!-- audit: written by bench/audit.sh -->"
    echo "## The audit under load"
    echo
    echo "Written by \`bench/audit.sh $pads $lines\` on $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores"
    echo "shared with the broker, $(mosquitto -h | head -1 | sed 's/ is an MQTT.*//'), a private broker on"
    echo "127.0.0.x (no persistence, no logging; mosquitto's defaults otherwise, among them 20"
    echo "unacknowledged QoS 1 messages at once to a client and 1,000 more queued for it). $pads pads of"
    echo "excute-fleet (Release, one loop, \`--ramp 20000\`), each publishing a minute report every"
    echo "second (\`--time-scale $scale\`), run in turn without \`--audit\`, with one subscriber"
    echo "connection, with the default number of them (one for every 2,000 pads, each on a thread of"
    echo "its own, subscribed to its share of the pads' two topics each), without again to show the"
    echo "noise, and last with one subscriber against a second broker whose configuration adds"
    echo "\`max_inflight_messages 0\` and \`max_queued_messages 0\` (no such limits). Window:"
    echo "$((lines * 10)) s between the fleet's status lines, from 20 s after every pad was online."
    echo "Delivered: the reports the subscribers received and matched; awaited: those acknowledged"
    echo "and not received at the window's end. CPU: on-CPU time of all the fleet's threads per"
    echo "acknowledged report, and of the subscribers' threads alone (schedstat of \`excute-audit*\`)."
    echo "Memory: VmRSS at the window's end, per pad. Latencies: the summary's, over the whole run."
    echo
    echo "| run | acknowledged per second | delivered per second | awaited | CPU per report | of it the subscriber's | resident memory per pad | PUBACK latency | end-to-end latency |"
    echo "|---|---|---|---|---|---|---|---|---|"
    while IFS='|' read -r name acked delivered awaited cpu audit kib puback e2e; do
        if [ "$awaited" = - ]; then delivered=-; audit=-; else audit="$audit µs"; fi
        echo "| $name | $acked | $delivered | $awaited | $cpu µs | $audit | $kib KiB | $puback | $e2e |"
    done <"$work/rows"
    echo "<!-- /audit -->"
} >"$section"
replace_section audit "$section"
