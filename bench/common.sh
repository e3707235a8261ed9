# Sourced by the fleet benchmarks: a private mosquitto on a free 127.0.0.x address, every
# process started here stopped at the end, the CPU and memory readings of processes, the
# Release build and the descriptor limit.

work=$(mktemp -d)
started=()
cleanup() {
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
listening() { (exec 3<>"/dev/tcp/$1/1883") 2>/dev/null; }

# Starts the broker (no persistence, no logging); sets `address`.
start_private_broker() {
    address=
    local host
    for host in $(seq 100 120); do listening "127.0.0.$host" || { address=127.0.0.$host; break; }; done
    [ -n "$address" ] || { echo "no free 127.0.0.x address for the broker" >&2; exit 1; }
    {
        echo "listener 1883 $address"
        echo "allow_anonymous true"
        echo "persistence false"
        echo "max_connections -1"
        echo "log_dest none"
        if [ "$(id -u)" -eq 0 ]; then echo "user root"; fi
    } >"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" &
    started+=("$!")
    for _ in $(seq 200); do listening "$address" && break; sleep 0.05; done
}

# On-CPU time of every thread of the processes (schedstat), in microseconds.
cpu_us() {
    local pid
    for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat; done | awk '{ s += $1 } END { printf "%d", s / 1000 }'
}
rss_kib() {
    local total=0 pid
    for pid in "$@"; do total=$((total + $(awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status"))); done
    echo "$total"
}
# A Release build of the targets given, in build-release.
build_release() {
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-release -j2 --target "$@"
}
# Raises the descriptor limit to the hard one, which must leave one for each of `pads`.
descriptors_for() {
    ulimit -n "$(ulimit -Hn)"
    [ "$(ulimit -n)" -ge $(($1 + 100)) ] || { echo "need $(($1 + 100)) descriptors" >&2; exit 1; }
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Replaces the section between "<!-- NAME" and "<!-- /NAME -->" of bench/RESULTS.md with the
# file given, or appends it.
replace_section() {
    local name=$1 section=$2 results=bench/RESULTS.md
    if [ -f "$results" ] && grep -q "^<!-- $name" "$results"; then
        sed -i "/^<!-- $name/,/^<!-- \/$name -->/d" "$results"
    fi
    { echo; cat "$section"; } >>"$results"
    cat "$section"
}
