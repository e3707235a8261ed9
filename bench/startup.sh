#!/usr/bin/env bash
# Start-up to online report acknowledged: excute from process start until it logs the online
# report as published, beside mosquitto_pub -q 1 publishing one message as a whole process.
# Both run against a private mosquitto on loopback. Usage: bench/startup.sh [runs] [build dir]
set -euo pipefail
runs=${1:-20}
build=${2:-build}
excute="$build/src/sim/excute"
address=127.0.0.77
[ -x "$excute" ] || { echo "build excute first ($excute)" >&2; exit 1; }

work=$(mktemp -d)
printf 'listener 1883 %s\nallow_anonymous true\npersistence false\nuser root\n' "$address" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
broker=$!
trap 'kill $broker 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/$address/1883) 2>/dev/null && break; sleep 0.05; done

now_us() { echo $(( $(date +%s%N) / 1000 )); }

excute_once() {
    local start end line
    start=$(now_us)
    coproc EXCUTE { exec "$excute" "$address" BENCH00000001 2>&1 >/dev/null; }
    while IFS= read -r line <&"${EXCUTE[0]}"; do
        [[ $line == *"Published online message"* ]] && break
    done
    end=$(now_us)
    kill "$EXCUTE_PID"; wait "$EXCUTE_PID" 2>/dev/null || true
    echo $((end - start))
}

mosquitto_pub_once() {
    local start end
    start=$(now_us)
    mosquitto_pub -h "$address" -q 1 -t bench/startup -m '{"online":1}'
    end=$(now_us)
    echo $((end - start))
}

summary() {  # min median max of microsecond figures on stdin, in milliseconds
    sort -n | awk '{ v[NR] = $1 } END { printf "min %.2f ms, median %.2f ms, max %.2f ms", v[1]/1000, v[int((NR+1)/2)]/1000, v[NR]/1000 }'
}

: >"$work/excute"; : >"$work/pub"
for _ in $(seq "$runs"); do   # interleaved, so both see the same machine load
    excute_once >>"$work/excute"
    mosquitto_pub_once >>"$work/pub"
done
echo "runs: $runs on $(nproc) cores, $(uname -sr)"
echo "excute start-up to online report acknowledged: $(summary <"$work/excute")"
echo "mosquitto_pub -q 1, one message:              $(summary <"$work/pub")"
