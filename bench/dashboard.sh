#!/usr/bin/env bash
# What the dashboard's updates cost the browser, beside a DOM grid peer in the same page and run:
# excute-fleet against a private mosquitto on 127.0.0.x, every pad reporting once a second
# (--time-scale 60), its page in headless Chromium measured by bench/dashboard-bench.mjs over a
# window in which half the pads are cut and come back; also the fleet's CPU without and with
# the page polling. Writes the "dashboard" section of bench/RESULTS.md.
# Usage: bench/dashboard.sh [pads, default 10000] [window in seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."

pads=${1:-10000}
window=${2:-60}
# The fleet's CPU without the page, after the start-up.
quiet=20
# The drill: the first half of the pads cut a quarter into the window, back a third later.
drill_at=$((window / 4))
drill="cut 0-$((pads / 2 - 1)) $((window / 3))s"

bash scripts/install-deps.sh
source bench/common.sh
build_release excute-fleet
fleet=build-release/src/fleet/excute-fleet
descriptors_for "$pads"
start_private_broker
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Waits up to `seconds` for a line matching `pattern` in `file`.
wait_for_line() {
    local pattern=$1 file=$2 seconds=$3
    for _ in $(seq $((seconds * 10))); do grep -q "$pattern" "$file" && return 0; sleep 0.1; done
    echo "no \"$pattern\" in $file after $seconds s:" >&2
    cat "$file" >&2
    exit 1
}
online() { curl -sf "${url}api/fleet" | jq .states.online; }

"$fleet" --pads "$pads" --time-scale 60 --http 127.0.0.1:0 "$address" \
    </dev/null >"$work/fleet.out" 2>"$work/fleet.err" &
fleet_pid=$!
started+=("$fleet_pid")
wait_for_line '^dashboard, metrics and API at ' "$work/fleet.err" 30
url=$(sed -n 's|^dashboard, metrics and API at \(http://[^ ]*\)$|\1|p' "$work/fleet.err")
for _ in $(seq 600); do [ "$(online)" = "$pads" ] && break; sleep 0.5; done
[ "$(online)" = "$pads" ] || { echo "not all $pads pads online after 300 s" >&2; exit 1; }
sleep 20  # the start-up passes

before=$(cpu_us "$fleet_pid")
sleep "$quiet"
quiet_us=$(($(cpu_us "$fleet_pid") - before))

node bench/dashboard-bench.mjs --url "$url" --pads "$pads" --window "$window" --out "$work/figures.md" \
    >"$work/bench.out" &
bench_pid=$!
started+=("$bench_pid")
wait_for_line '^window open' "$work/bench.out" 300
before=$(cpu_us "$fleet_pid")
sleep "$drill_at"
polled_us=$(($(cpu_us "$fleet_pid") - before))
curl -sf -H 'Content-Type: text/plain' --data-binary "$drill" "${url}api/commands" >"$work/drill.json"
wait_for_line '^window closed' "$work/bench.out" $((window + 60))
window_us=$(($(cpu_us "$fleet_pid") - before))
wait "$bench_pid"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the section of bench/RESULTS.md ---------------------------------------------------------
section=$work/section.md
per_second() { awk -v us="$1" -v s="$2" 'BEGIN { printf "%.0f ms", us / 1000 / s }'; }
{
    echo "<!-- dashboard: written by bench/dashboard.sh -->"
    echo "## The dashboard's updates: canvas beside a DOM grid"
    echo
    echo "Written by \`bench/dashboard.sh $pads $window\` on $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores shared"
    echo "with other work (load average $load_before before the run, $load_after after it), Node"
    echo "$(node --version), puppeteer-core $(node -p 'require("./tests/browser/node_modules/puppeteer-core/package.json").version'),"
    echo "$(/usr/lib/chromium/chromium --version | sed 's/ *$//') headless with --disable-gpu (software raster),"
    echo "$(mosquitto -h | head -1 | sed 's/ is an MQTT.*//'), a private broker on $address."
    echo
    echo "excute-fleet (Release) runs $pads pads, each reporting once a second (\`--time-scale 60\`),"
    echo "and serves its page; bench/dashboard-bench.mjs opens it and records every poll of /api/fleet"
    echo "(one a second) over a $window s window. $drill_at s into it, \`$drill\` goes to"
    echo "POST /api/commands: those cells turn cut at once, and when the cut ends they change again"
    echo "on their way back to online, the pads reconnecting at the fleet's ramp (\`--ramp\`, 1000 a second)."
    echo
    cat "$work/figures.md"
    echo
    echo "The fleet's CPU (all threads, schedstat), per second: $(per_second "$quiet_us" "$quiet") over $quiet s"
    echo "before Chromium started, $(per_second "$polled_us" "$drill_at") over the window's first $drill_at s with"
    echo "the page polling, $(per_second "$window_us" "$window") over the whole window, drill included."
    echo "<!-- /dashboard -->"
} >"$section"
replace_section dashboard "$section"
