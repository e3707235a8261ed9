#!/usr/bin/env bash
# Every benchmark of excute, each beside its mosquitto peer in the same rounds (the machines
# are shared and noisy, so the ratio is the figure to read), against a private mosquitto on a
# 127.0.0.x address. Writes bench/RESULTS.md.
# Usage: bench/run.sh [idle CPU window in seconds, default 180]
# ROUNDS (default 5), STARTUP_ROUNDS (20) and SCALE (200 processes) change the sizes;
# KEEP_WORK=1 keeps the work directory with the logs.
set -euo pipefail
cd "$(dirname "$0")/.."

idle_window=${1:-180}
[ "$idle_window" -ge 3 ] || { echo "the idle window is cut in three slices of whole seconds" >&2; exit 1; }
rounds=${ROUNDS:-5}
startup_rounds=${STARTUP_ROUNDS:-20}
scale=${SCALE:-200}
switches=1000
messages=100000
window=20  # mosquitto_pub's default in-flight limit (-M)
all_ids=65535  # every MQTT packet identifier in flight; the client refuses a publish beyond
results=bench/RESULTS.md

# ---- tools and builds -----------------------------------------------------------------------
bash scripts/install-deps.sh
if ! command -v hyperfine >/dev/null; then
    sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update && "${sudo[@]}" apt-get install -y hyperfine
fi
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release -j2 --target excute
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j2 --target throughput session_memory
excute=build-release/src/sim/excute
throughput=build-bench/bench/throughput
ulimit -n "$(ulimit -Hn)"  # the scale round holds a few hundred connections

# ---- private broker, and everything started here stopped by pid at the end ----------------
work=$(mktemp -d)
started=()  # processes started here and still running
broker=
listening() { (exec 3<>"/dev/tcp/$1/1883") 2>/dev/null; }
# Ends processes started here, by pid, and forgets them.
stop() {
    kill "$@" 2>/dev/null || true
    wait "$@" 2>/dev/null || true
    forget "$@"
}
# Forgets processes that have been waited for, so their pids are never signalled again.
forget() {
    local keep=() pid gone
    for pid in "${started[@]}"; do
        for gone in "$@"; do [ "$pid" = "$gone" ] && continue 2; done
        keep+=("$pid")
    done
    started=("${keep[@]}")
}
cleanup() {
    [ "${#started[@]}" -eq 0 ] || stop "${started[@]}"
    if [ -n "$broker" ]; then
        kill "$broker" 2>/dev/null || true
        listening "$address" || true  # an idle mosquitto sees the signal on its next event
    fi
    wait 2>/dev/null || true
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

address=
for host in $(seq 77 99); do
    listening "127.0.0.$host" || { address=127.0.0.$host; break; }
done
[ -n "$address" ] || { echo "no free 127.0.0.x address for the broker" >&2; exit 1; }
{
    echo "listener 1883 $address"
    echo "allow_anonymous true"
    echo "persistence false"
    echo "max_queued_messages 0"
    if [ "$(id -u)" -eq 0 ]; then echo "user root"; fi
} >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
broker=$!
for _ in $(seq 200); do listening "$address" && break; sleep 0.05; done
listening "$address" || { cat "$work/mosquitto.log" >&2; exit 1; }

# ---- helpers --------------------------------------------------------------------------------
now_us() { echo $(( $(date +%s%N) / 1000 )); }

fail() { echo "$*" >&2; exit 1; }

# Waits (bounded, in seconds) until a command succeeds.
wait_until() {
    local seconds=$1 deadline
    shift
    deadline=$(( $(date +%s) + seconds ))
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "timed out: $*"
        sleep 0.005
    done
}
# True once `pattern` matches at least `count` lines of the files.
has_lines() {
    local pattern=$1 count=$2 n
    shift 2
    n=$(cat "$@" 2>/dev/null | grep -c -- "$pattern" || true)
    [ "${n:-0}" -ge "$count" ]
}

# A mosquitto_sub with the given options (-t ...) printing "topic payload" lines, and its
# debug lines, into `file`; returns once it is subscribed.
subscribe() {
    local file=$1; shift
    stdbuf -oL mosquitto_sub -h "$address" -q 1 -v -d "$@" >"$file" &
    started+=($!)
    wait_until 10 has_lines '^Subscribed' 1 "$file"
}

status_field() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# On-CPU time of all threads in nanoseconds (schedstat), and utime+stime in ms (stat ticks).
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { print s }'; }
cpu_stat_ms() {
    local ticks
    ticks=$(sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }')
    echo $(( ticks * 1000 / $(getconf CLK_TCK) ))
}

stats() {
    sort -g | awk 'function f(x) { return (x >= 1000) ? sprintf("%.0f", x) : sprintf("%.4g", x) }
        { v[NR] = $1 }
        END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print f(v[1]), f(m), f(v[NR]) }'
}
median() { stats | awk '{ print $2 }'; }
# "min / median / max" of a file of figures, scaled by a factor.
cell() { awk -v k="${2:-1}" '{ print $1 * k }' "$1" | stats | awk '{ printf "%s / %s / %s", $1, $2, $3 }'; }
# Round by round quotient of two files' figures.
ratios() { paste "$1" "$2" | awk '{ printf "%.6g\n", $1 / $2 }'; }
# One table row: name, unit, excute figures, peer figures, scale factor.
row() {
    ratios "$3" "$4" >"$3.ratio"
    local unit=${2:+ $2}
    echo "| $1 | $(cell "$3" "${5:-1}")$unit | $(cell "$4" "${5:-1}")$unit | $(cell "$3.ratio") |"
}
table_head() {
    echo "| figure | excute (min / median / max) | $1 (min / median / max) | ratio excute/peer |"
    echo "|---|---|---|---|"
}
repeat_line() { awk -v line="$1" -v n="$2" 'BEGIN { for (i = 0; i < n; i++) print line }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "**missed**"; fi; }

# excute with standard input held open on a fifo and its log in a file, once the online
# report is acknowledged and the console prompts (the reporters run by then).
start_idle_excute() {
    local name=$1 device=$2
    mkfifo "$work/$name.in"
    exec {hold}<>"$work/$name.in"
    "$excute" "$address" "$device" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
    started+=($!)
    idle_pid=$!
    wait_until 10 has_lines 'Published online message' 1 "$work/$name.err"
    wait_until 10 has_lines '^> ' 1 "$work/$name.out"
}

# excute's mode 0 report and its online report, byte for byte.
payload='{"dataType":0,"event":0,"sensors":"000000000000000000000000000000","activity":10,"activityTop":5,"activityMiddle":3,"activityDown":2,"activity_1min":0,"sleepStatus":0,"pressedTime":0,"gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000","rssi":-50}}'
online='{"online":1,"firmwareVer":5.6,"battery":1,"gateway":{"type":"Kimbralgate","id":"Kimbralgate-02B7E4600000"}}'
out=$work/results.md
: >"$out"

# ---- 1. footprint -----------------------------------------------------------------------------
echo "== footprint" >&2
for r in $(seq "$rounds"); do
    start_idle_excute "idle$r" "BENCHIDLE$r"
    subscribe "$work/idlesub$r.out" -t "bench/idle/$r"
    sub=${started[-1]}
    status_field "$idle_pid" VmRSS >>"$work/rss.excute"
    status_field "$sub" VmRSS >>"$work/rss.sub"
    status_field "$idle_pid" Threads >>"$work/threads.excute"
    status_field "$sub" Threads >>"$work/threads.sub"
    if [ "$r" -lt "$rounds" ]; then stop "$idle_pid" "$sub"; exec {hold}>&-; fi
done
# The last pair stays for the idle CPU window, cut in three slices.
slice=$(( idle_window / 3 ))
ms_per_minute() { awk -v ns="$1" -v s="$slice" 'BEGIN { printf "%.6f\n", ns / 1e6 * 60 / s }'; }
before_excute=$(cpu_ns "$idle_pid"); before_sub=$(cpu_ns "$sub")
stat_before=$(cpu_stat_ms "$idle_pid")
for _ in 1 2 3; do
    sleep "$slice"
    now_excute=$(cpu_ns "$idle_pid"); now_sub=$(cpu_ns "$sub")
    ms_per_minute $(( now_excute - before_excute )) >>"$work/cpu.excute"
    ms_per_minute $(( now_sub - before_sub )) >>"$work/cpu.sub"
    before_excute=$now_excute; before_sub=$now_sub
done
stat_ms=$(( $(cpu_stat_ms "$idle_pid") - stat_before ))
stop "$idle_pid" "$sub"
exec {hold}>&-
{
    echo "## 1. Footprint"
    echo
    echo "An idle excute (standard input a fifo kept open, online report acknowledged, console"
    echo "prompting) beside an idle \`mosquitto_sub -q 1\` subscribed on the same broker; $rounds pairs."
    echo
    table_head mosquitto_sub
    row "resident memory (VmRSS)" KiB "$work/rss.excute" "$work/rss.sub"
    row "threads" "" "$work/threads.excute" "$work/threads.sub"
    row "CPU per minute, idle (schedstat, $slice s slices)" ms "$work/cpu.excute" "$work/cpu.sub"
    echo
    echo "utime+stime from /proc/<pid>/stat over the whole ${idle_window} s window: ${stat_ms} ms"
    echo "(the clock-tick count moves in steps of $(( 1000 / $(getconf CLK_TCK) )) ms, so the slices use schedstat)."
    echo "The window holds excute's minute reports (one per minute) and its keep-alive."
    echo
} >>"$out"

# ---- 2. start-up ------------------------------------------------------------------------------
echo "== start-up" >&2
excute_startup() {
    local start line
    start=$(now_us)
    coproc EXCUTE { exec "$excute" "$address" BENCHSTART0001 2>&1 >/dev/null; }
    started+=("$EXCUTE_PID")
    until [[ ${line:-} == *"Published online message"* ]]; do
        IFS= read -r -t 10 line <&"${EXCUTE[0]}" || fail "excute did not publish its online report"
    done
    echo $(( $(now_us) - start ))
    stop "$EXCUTE_PID"
}
pub_startup() {
    local start
    start=$(now_us)
    mosquitto_pub -h "$address" -q 1 -t bench/startup -m "$online"
    echo $(( $(now_us) - start ))
}
for _ in $(seq "$startup_rounds"); do
    excute_startup >>"$work/start.excute"
    pub_startup >>"$work/start.pub"
done
{
    echo "## 2. Start-up"
    echo
    echo "From process start to the online report acknowledged (excute's \"Published online message\""
    echo "log line), beside \`mosquitto_pub -q 1\` publishing the same 107 bytes as a whole process;"
    echo "$startup_rounds interleaved rounds."
    echo
    table_head "mosquitto_pub -q 1"
    row "start-up" ms "$work/start.excute" "$work/start.pub" 0.001
    echo
} >>"$out"

# ---- 3. console -------------------------------------------------------------------------------
echo "== console" >&2
seq 0 $(( switches - 1 )) | awk '{ print $1 % 46 }' >"$work/modes"
repeat_line "$payload" "$switches" >"$work/switch-payloads"
for r in $(seq "$rounds"); do
    device=BENCHCONSOLE$r
    topic=Pelmar/Kimbral/Kimbral_RC-$device/sensor
    subscribe "$work/console$r.sub" -t "$topic" -t "bench/console/$r"
    sub=${started[-1]}
    mkfifo "$work/console$r.in" "$work/console$r.err"
    exec {feed}<>"$work/console$r.in"
    "$excute" "$address" "$device" <"$work/console$r.in" >/dev/null 2>"$work/console$r.err" &
    started+=($!)
    console_pid=$!
    # A reader of excute's log that ends at the last switch published: waiting for it takes no
    # CPU from excute, as polling would. Nothing more is logged until the lines are written,
    # so the first grep reads no further than the online report. The count goes to a file, since
    # GNU grep stops at the first match when its output is /dev/null.
    { grep -m 1 -q 'Published online message' && touch "$work/console$r.online" &&
        timeout 120 grep -m "$switches" -c 'DataType=0,'; } <"$work/console$r.err" >"$work/console$r.count" &
    watcher=$!
    wait_until 10 test -e "$work/console$r.online"
    start=$(now_us)
    cat "$work/modes" >&"$feed"
    wait "$watcher" || true
    echo $(( $(now_us) - start )) >>"$work/console.excute"
    [ "$(cat "$work/console$r.count")" = "$switches" ] || fail "excute did not publish every switch"
    wait_until 30 has_lines "^$topic " "$switches" "$work/console$r.sub"
    stop "$console_pid"
    exec {feed}>&-

    start=$(now_us)
    mosquitto_pub -h "$address" -q 1 -M 1 -t "bench/console/$r" -l <"$work/switch-payloads"
    echo $(( $(now_us) - start )) >>"$work/console.pub"
    wait_until 30 has_lines "^bench/console/$r " "$switches" "$work/console$r.sub"
    stop "$sub"
done
{
    echo "## 3. Console"
    echo
    echo "$switches mode switches (\"0\"..\"45\" cycling) written at once into excute's standard input; the"
    echo "console takes one line at a time and waits for its PUBACK, so the time until the last"
    echo "switch is logged as published, divided by $switches, is the time per switch. Beside it"
    echo "\`mosquitto_pub -q 1 -M 1 -l\` (one message in flight) sending $switches lines of a report's"
    echo "size. Every message was counted at a subscriber. $rounds rounds."
    echo
    table_head "mosquitto_pub -M 1 -l"
    row "time per switch" ms "$work/console.excute" "$work/console.pub" "$(awk -v n=$switches 'BEGIN { print 0.001 / n }')"
    echo
} >>"$out"

# ---- 4. client throughput ---------------------------------------------------------------------
echo "== throughput" >&2
repeat_line "$payload" "$messages" >"$work/lines"
for _ in $(seq "$rounds"); do
    hyperfine --runs 1 --style none --export-json "$work/tp.json" \
        "$throughput $address $messages $window '$payload'" \
        "$throughput $address $messages $all_ids '$payload'" \
        "mosquitto_pub -h $address -q 1 -t bench/throughput -l < $work/lines" 2>/dev/null
    jq -r --argjson n "$messages" '.results[].times[0] | $n / .' "$work/tp.json" | paste -s >>"$work/tp"
done
cut -f1 "$work/tp" >"$work/tp.window"; cut -f2 "$work/tp" >"$work/tp.all"; cut -f3 "$work/tp" >"$work/tp.pub"
{
    echo "## 4. Client throughput"
    echo
    echo "$messages QoS 1 reports of ${#payload} bytes through the client library (bench/throughput.cpp,"
    echo "one publishing thread), timed as a whole process with hyperfine, beside"
    echo "\`mosquitto_pub -l -q 1\` sending the same $messages lines from standard input (its default"
    echo "in-flight limit is $window). First row: at most $window reports unacknowledged, like mosquitto_pub;"
    echo "second row: up to $all_ids unacknowledged, every packet identifier MQTT has (publishing all"
    echo "$messages before waiting fails with \"no message IDs available\" once $all_ids are out)."
    echo "$rounds rounds, the three commands in each."
    echo
    table_head "mosquitto_pub -l -q 1"
    row "messages/s, $window in flight" "" "$work/tp.window" "$work/tp.pub"
    row "messages/s, $all_ids in flight" "" "$work/tp.all" "$work/tp.pub"
    echo
} >>"$out"

# ---- 5. scale ---------------------------------------------------------------------------------
echo "== scale" >&2
scale_rounds=$(( rounds < 3 ? rounds : 3 ))
for r in $(seq "$scale_rounds"); do
    # Subscribers that end after $scale messages (or 60 s): waiting for them takes no CPU.
    subscribe "$work/scale$r.sub" -t 'Pelmar/Kimbral/+/online' -C "$scale" -W 60
    sub=${started[-1]}
    pids=()
    start=$(now_us)
    for i in $(seq "$scale"); do
        "$excute" "$address" "S$r-$i" </dev/null >/dev/null 2>/dev/null &
        pids+=($!)
    done
    started+=("${pids[@]}")
    wait "$sub" || fail "not all $scale excute online reports arrived"
    forget "$sub"
    echo $(( $(now_us) - start )) >>"$work/scale.excute"
    has_lines "^Pelmar/Kimbral/Kimbral_RC-S$r-[0-9]*/online " "$scale" "$work/scale$r.sub" ||
        fail "the online reports of $scale excute were not all from distinct devices"
    for pid in "${pids[@]}"; do status_field "$pid" VmRSS; done | awk '{ s += $1 } END { print s }' >>"$work/scale-rss.excute"
    stop "${pids[@]}"

    subscribe "$work/scale$r.pubsub" -t 'Pelmar/Kimbral/+/online' -C "$scale" -W 60
    sub=${started[-1]}
    pids=()
    start=$(now_us)
    for i in $(seq "$scale"); do
        mosquitto_pub -h "$address" -q 1 -t "Pelmar/Kimbral/Kimbral_RC-P$r-$i/online" -m "$online" &
        pids+=($!)
    done
    wait "$sub" || fail "not all $scale mosquitto_pub messages arrived"
    echo $(( $(now_us) - start )) >>"$work/scale.pub"
    wait "${pids[@]}"
    forget "$sub"

    pids=()
    for i in $(seq "$scale"); do
        stdbuf -oL mosquitto_sub -h "$address" -q 1 -d -t "bench/scale/$i" >>"$work/scale$r-subs.out" &
        pids+=($!)
    done
    started+=("${pids[@]}")
    wait_until 60 has_lines '^Subscribed' "$scale" "$work/scale$r-subs.out"
    for pid in "${pids[@]}"; do status_field "$pid" VmRSS; done | awk '{ s += $1 } END { print s }' >>"$work/scale-rss.sub"
    stop "${pids[@]}"
done
{
    echo "## 5. Scale"
    echo
    echo "$scale excute processes started at once, each with its own device id, against the one broker;"
    echo "time from the first start until all $scale online reports are at a subscriber of"
    echo "Pelmar/Kimbral/+/online, and their total VmRSS then. Beside it: $scale \`mosquitto_pub -q 1\`"
    echo "processes publishing the same online report (time), and $scale idle \`mosquitto_sub\` (memory)."
    echo "$scale_rounds rounds."
    echo
    table_head "mosquitto_pub / mosquitto_sub"
    row "all online at the subscriber" ms "$work/scale.excute" "$work/scale.pub" 0.001
    row "total resident memory" MiB "$work/scale-rss.excute" "$work/scale-rss.sub" "$(awk 'BEGIN { print 1 / 1024 }')"
    echo
} >>"$out"

# ---- the memory of a session ------------------------------------------------------------------
build-bench/bench/session_memory >"$work/session"
session_count=$(awk '$1 == "sessions" { print $2 }' "$work/session")
session_size=$(awk '$1 == "sizeof_session" { print $2 }' "$work/session")
session_heap=$(awk '$1 == "heap_per_idle_session" { print $2 }' "$work/session")
session_total=$(awk '$1 == "total_per_idle_session" { print $2 }' "$work/session")

# ---- machine, targets, file -------------------------------------------------------------------
rss_ratio=$(median <"$work/rss.excute.ratio")
cpu=$(median <"$work/cpu.excute")
start_ratio=$(median <"$work/start.excute.ratio")
per_switch=$(awk -v n=$switches '{ print $1 / 1000 / n }' "$work/console.excute" | median)
tp_ratio=$(median <"$work/tp.window.ratio")
scale_ms=$(awk '{ print $1 / 1000 }' "$work/scale.excute" | stats | awk '{ print $3 }')
scale_mib=$(awk '{ print $1 / 1024 }' "$work/scale-rss.excute" | stats | awk '{ print $3 }')
{
    echo "# Benchmark results"
    echo
    echo "Written by \`bench/run.sh $idle_window\` (ROUNDS=$rounds, STARTUP_ROUNDS=$startup_rounds, SCALE=$scale)."
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) memory, kernel $(uname -r)"
    echo "- CPU: $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
    echo "- compiler: $(g++ --version | head -n1); excute, bench/throughput and bench/session_memory built Release"
    echo "- peers: $(mosquitto -h 2>/dev/null | head -n1), $(hyperfine --version)"
    echo "- broker: a private mosquitto on $address:1883, persistence off"
    echo
    echo "## Targets"
    echo
    echo "| target | figure (median unless said) | |"
    echo "|---|---|---|"
    echo "| idle RSS at most 0.6 of mosquitto_sub's | ratio $rss_ratio | $(verdict "$rss_ratio <= 0.6") |"
    echo "| idle CPU under 1 ms per minute | $cpu ms/min | $(verdict "$cpu < 1") |"
    echo "| start-up no slower than mosquitto_pub | ratio $start_ratio | $(verdict "$start_ratio <= 1") |"
    echo "| console under 1 ms per switch | $per_switch ms | $(verdict "$per_switch < 1") |"
    echo "| throughput not below mosquitto_pub | ratio $tp_ratio ($window in flight) | $(verdict "$tp_ratio >= 1") |"
    echo "| $scale online within 1 s | worst round $scale_ms ms | $(verdict "$scale_ms <= 1000") |"
    echo "| $scale under 1 GiB in all | worst round $scale_mib MiB | $(verdict "$scale_mib < 1024") |"
    echo "| an idle connected session under 1 KiB | $session_total bytes | $(verdict "$session_total < 1024") |"
    echo
    cat "$out"
    echo
    echo "## 6. Memory of a session"
    echo
    echo "\`bench/session_memory\` (Release) counts every allocation while $session_count sessions connect,"
    echo "publish one report and have it acknowledged, on a virtual clock with no sockets."
    echo
    echo "| figure | bytes |"
    echo "|---|---|"
    echo "| sizeof(Session) | $session_size |"
    echo "| heap per idle connected session | $session_heap |"
    echo "| in all | $session_total |"
    # The sections the other scripts write (bench/fleet.sh, bench/ledger.sh, ...) are kept as
    # they were, each found by its "<!-- NAME: written by bench/..." line.
    if [ -f "$results" ]; then
        for section in $(sed -n 's/^<!-- \([^:]*\): written by bench\/.*/\1/p' "$results"); do
            sed -n "/^<!-- $section:/,/^<!-- \/$section -->/p" "$results" | sed '1s/^/\n/'
        done
    fi
} >"$work/RESULTS.md"
mv "$work/RESULTS.md" "$results"
echo "wrote $results" >&2
