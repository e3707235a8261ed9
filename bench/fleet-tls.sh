#!/usr/bin/env bash
# excute-fleet and MQTT.js over plain TCP and over TLS in one run, against one private
# mosquitto on 127.0.0.x listening on 1883 and, with a certificate made here for its address, on
# 8883: the pads of each peer connect in turn, measured as bench/fleet.sh measures them (the
# time until every online report is at a subscriber, resident memory per pad, CPU per pad and
# minute over a steady window), then excute-fleet's TLS set-up rates with full handshakes and
# with --tls-resume on one and two loops. Writes the "fleet-tls" section of bench/RESULTS.md.
# Usage: bench/fleet-tls.sh [pads, default 10000] [steady window in seconds, default 120]
set -euo pipefail
cd "$(dirname "$0")/.."

pads=${1:-10000}
window=${2:-120}

bash scripts/install-deps.sh
source bench/common.sh
mqtt_js=$(node_peer_ready)
build_release excute-fleet
fleet=build-release/src/fleet/excute-fleet
# Every peer holds one descriptor per pad; the broker one per connection.
descriptors_for "$pads"
start_private_broker tls
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# What the TLS listener agrees to with openssl's own client, its certificate checked.
handshake=$(openssl s_client -brief -verify_return_error -CAfile "$cafile" -connect "$address:8883" \
    </dev/null 2>&1 | awk -F': ' '/^Protocol version/ { p = $2 } /^Ciphersuite/ { c = $2 }
                                  END { if (p == "" || c == "") exit 1; print p ", " c }') ||
    { echo "no TLS handshake with $address:8883" >&2; exit 1; }

: >"$work/rows"
measure_peer "excute-fleet plain" "$pads" start_fleet
measure_peer "excute-fleet TLS" "$pads" start_fleet --tls --cafile "$cafile"
measure_peer "MQTT.js plain" "$pads" start_node
measure_peer "MQTT.js TLS" "$pads" start_node --tls "$cafile"

# The connections the kernel's listening sockets have refused so far for a full accept queue
# (their SYNs are dropped and sent again after 1, 3, 7, 15 s...).
listen_overflows() { nstat -az TcpExtListenOverflows | awk '/TcpExtListenOverflows/ { print $2 }'; }

# TLS set-up rates of excute-fleet on `loops` loops, with or without --tls-resume: the time until
# a subscriber has every online report, at the first start (full handshakes whatever the option)
# and again once every pad was switched off and on (`off all`, `on all` on standard input), where
# pads with --tls-resume offer their last sessions. The ramp is about what the broker takes
# without a full accept queue (`ramp`), so that the figures are the handshakes' and not the
# kernel's SYN retries. Appends "loops|resume|ramp|ms first|overflows first|ms again|overflows
# again".
measure_setup() {
    local loops=$1 resume=$2 ramp=$3 start first again sub pid overflows first_overflows
    local options=(--pads "$pads" --ramp "$ramp" --threads "$loops" --tls --cafile "$cafile")
    [ "$resume" = yes ] && options+=(--tls-resume)
    rm -f "$work/control" && mkfifo "$work/control"
    timeout 300 mosquitto_sub -h "$address" -t 'Pelmar/Kimbral/+/online' -C "$pads" >/dev/null &
    sub=$!
    sleep 1
    overflows=$(listen_overflows)
    start=$(now_ms)
    "$fleet" "${options[@]}" "$address" <"$work/control" >"$work/fleet.out" 2>"$work/fleet.err" &
    pid=$!; started+=($pid)
    exec 7>"$work/control"
    wait "$sub" || { echo "set-up: not all $pads online reports arrived" >&2; exit 1; }
    first=$(( $(now_ms) - start ))
    first_overflows=$(( $(listen_overflows) - overflows ))
    echo "off all" >&7
    # The broker has let every connection go.
    for _ in $(seq 60); do
        [ "$(ss -Htn state established "( dport = :8883 )" | wc -l)" -eq 0 ] && break
        sleep 1
    done
    timeout 300 mosquitto_sub -h "$address" -t 'Pelmar/Kimbral/+/online' -C "$pads" >/dev/null &
    sub=$!
    sleep 1
    overflows=$(listen_overflows)
    start=$(now_ms)
    echo "on all" >&7
    wait "$sub" || { echo "set-up: not all $pads online reports arrived again" >&2; exit 1; }
    again=$(( $(now_ms) - start ))
    overflows=$(( $(listen_overflows) - overflows ))
    kill -TERM "$pid" 2>/dev/null || true
    timeout 30 tail --pid="$pid" -f /dev/null || kill -9 "$pid" 2>/dev/null || true
    exec 7>&-
    echo "$loops|$resume|$ramp|$first|$first_overflows|$again|$overflows" >>"$work/setup"
    sleep 5  # the broker lets the connections go
}
: >"$work/setup"
for loops in 1 2; do
    # Resumed handshakes cost the broker less: their ramp is faster.
    measure_setup "$loops" no 1000
    measure_setup "$loops" yes 2500
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the section of bench/RESULTS.md ---------------------------------------------------------
section=$work/section.md
{
    echo "<!-- fleet-tls: written by bench/fleet-tls.sh -->"
    echo "## excute-fleet over TLS"
    echo
    echo "Written by \`bench/fleet-tls.sh $pads $window\` on $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores"
    echo "($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)) shared with other work (load average"
    echo "$load_before before the run, $load_after after it), $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo),"
    echo "$(mosquitto -h | head -1 | sed 's/ is an MQTT.*//'), $(openssl version | cut -d' ' -f1-2), MQTT.js $mqtt_js in one Node $(node --version) process."
    echo
    echo "$pads pads of each peer in turn, against one private mosquitto (no persistence, no logging) on"
    echo "$address with a plain listener on 1883 and a TLS listener on 8883, its certificate (EC"
    echo "P-256, the IP address as subject alternative name) signed by a CA made for the run; the TLS"
    echo "peers trust only that CA (\`--tls --cafile\`, and \`mqtts\` with \`ca\`). openssl s_client"
    echo "gets $handshake from the TLS listener. excute-fleet runs one loop"
    echo "with \`--ramp 20000\`; MQTT.js opens every client at once. Both open connections faster than"
    echo "mosquitto accepts them (its listening socket's queue holds 100), so that the kernel drops SYNs"
    echo "and the clients' kernels send them again after 1, 3, 7 s: over TLS the time to all online is"
    echo "mostly the broker's. Measured as in \"excute-fleet"
    echo "beside its peers\": all online is the time from the peer's start until a subscriber (plain,"
    echo "on 1883) has every online report, and set-up is pads divided by it; memory is VmRSS after"
    echo "the steady window divided by the pads; CPU is the on-CPU time of all threads (schedstat) over"
    echo "a ${window} s window starting 20 s after the last online report, in which every pad publishes its"
    echo "minute reports."
    echo
    echo "| peer | resident KiB per pad | seconds to all online | pads per second set up | CPU ms per pad and minute |"
    echo "|---|---|---|---|---|"
    awk -F'|' -v w="$window" '{
        printf "| %s | %.2f | %.2f | %.0f | %.4f |\n", $1, $4 / $2, $3 / 1000, $2 / ($3 / 1000), $5 / 1000 / $2 / (w / 60)
    }' "$work/rows"
    echo
    awk -F'|' -v w="$window" '{
        kib[$1] = $4 / $2; rate[$1] = $2 / ($3 / 1000); cpu[$1] = $5 / 1000 / $2 / (w / 60)
    } END {
        f = "excute-fleet"; n = "MQTT.js"
        printf "Reading: TLS adds %.1f KiB per pad to excute-fleet (%.1f to %.1f) and %.1f KiB to MQTT.js", \
            kib[f " TLS"] - kib[f " plain"], kib[f " plain"], kib[f " TLS"], kib[n " TLS"] - kib[n " plain"]
        printf " (%.1f to %.1f), so that over TLS excute-fleet holds %.2f times the memory per pad of", \
            kib[n " plain"], kib[n " TLS"], kib[f " TLS"] / kib[n " TLS"]
        printf " MQTT.js. Over TLS it sets up %.1f times as many pads per second as MQTT.js (%.0f against", \
            rate[f " TLS"] / rate[n " TLS"], rate[f " TLS"], rate[n " TLS"]
        printf " %.0f; %.0f and %.0f over plain TCP) and spends %.2f times its CPU per pad in the steady", \
            rate[n " TLS"], rate[f " plain"], rate[n " plain"], cpu[f " TLS"] / cpu[n " TLS"]
        printf " window.\n"
    }' "$work/rows"
    echo
    echo "TLS set-up of excute-fleet, $pads pads at a ramp about what this mosquitto completes in"
    echo "handshakes a second on the cores it shares with the fleet (1000 full, faster for resumed): the"
    echo "first start (full handshakes in every case) and the start again after \`off all\` and \`on all\`, in which"
    echo "pads with \`--tls-resume\` offer their last sessions and the broker resumes them; each the time"
    echo "until a subscriber has every online report, pads divided by it, and the connections the"
    echo "broker's full accept queue turned away meanwhile (each SYN dropped counts; 0: the figure is"
    echo "the handshakes' own)."
    echo
    echo "| loops | --tls-resume | --ramp | first start: seconds | pads per second | SYNs dropped | again: seconds | pads per second | SYNs dropped |"
    echo "|---|---|---|---|---|---|---|---|---|"
    awk -F'|' -v n="$pads" '{
        printf "| %d | %s | %d | %.2f | %.0f | %d | %.2f | %.0f | %d |\n", $1, $2, $3, $4 / 1000, n / ($4 / 1000), $5, $6 / 1000, n / ($6 / 1000), $7
    }' "$work/setup"
    echo "<!-- /fleet-tls -->"
} >"$section"
replace_section fleet-tls "$section"
