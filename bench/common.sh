# Sourced by the fleet benchmarks: a private mosquitto on a free 127.0.0.x address (with a TLS
# listener if asked), every process started here stopped at the end, the CPU and memory
# readings of processes, the measuring of one peer of the fleet, the Release build and the
# descriptor limit.

work=$(mktemp -d)
started=()
cleanup() {
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# Whether something accepts connections on host:port (port 1883 unless given).
listening() { (exec 3<>"/dev/tcp/$1/${2:-1883}") 2>/dev/null; }

# Runs a command whose standard error is shown only when it fails (openssl talks there even when
# it succeeds).
quietly() { "$@" 2>"$work/quietly.err" || { cat "$work/quietly.err" >&2; return 1; }; }

# A certificate authority of its own and a server certificate whose subject alternative name is
# the IP address `address`, EC P-256 keys, made with openssl in $work/tls; sets `cafile` to the
# authority's certificate.
make_server_certificate() {
    local dir=$work/tls
    local newkey=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    mkdir -p "$dir"
    quietly openssl req -x509 "${newkey[@]}" -days 2 -subj "/CN=benchmark authority" \
        -keyout "$dir/ca.key" -out "$dir/ca.crt"
    quietly openssl req "${newkey[@]}" -subj "/CN=$address" -keyout "$dir/server.key" \
        -out "$dir/server.csr"
    echo "subjectAltName=IP:$address" >"$dir/server.ext"
    quietly openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
        -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.crt"
    cafile=$dir/ca.crt
}

# Starts the broker (no persistence, no logging) listening on port 1883; given `tls`, also
# over TLS on port 8883 of the same address with make_server_certificate's certificate. Any
# other argument is a line of its configuration. Sets `address`, `broker` (its pid) and
# `cafile`.
start_private_broker() {
    address=
    local host ports=(1883) port
    for host in $(seq 100 120); do listening "127.0.0.$host" || { address=127.0.0.$host; break; }; done
    [ -n "$address" ] || { echo "no free 127.0.0.x address for the broker" >&2; exit 1; }
    echo "listener 1883 $address" >"$work/mosquitto.conf"
    if [ "${1:-}" = tls ]; then
        shift
        make_server_certificate
        ports+=(8883)
        {
            echo "listener 8883 $address"
            echo "cafile $cafile"
            echo "certfile $work/tls/server.crt"
            echo "keyfile $work/tls/server.key"
        } >>"$work/mosquitto.conf"
    fi
    {
        echo "allow_anonymous true"
        echo "persistence false"
        echo "max_connections -1"
        echo "log_dest none"
        if [ "$(id -u)" -eq 0 ]; then echo "user root"; fi
        for line in "$@"; do echo "$line"; done
    } >>"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" &
    broker=$!
    started+=("$broker")
    for port in "${ports[@]}"; do
        for _ in $(seq 200); do listening "$address" "$port" && break; sleep 0.05; done
        listening "$address" "$port" || { echo "mosquitto does not listen on $address:$port" >&2; exit 1; }
    done
}

# mawk (Debian's awk) reads a pipe in blocks, and would see the last lines only once more
# come, unless told to read it line by line.
line_awk=(awk)
case "$(awk -W version 2>/dev/null || true)" in *mawk*) line_awk=(awk -W interactive) ;; esac

# On-CPU time of every thread of the processes (schedstat), in microseconds.
cpu_us() {
    local pid
    for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat; done | awk '{ s += $1 } END { printf "%d", s / 1000 }'
}
# The time their threads spent ready to run, waiting for a core (schedstat), in microseconds.
queued_us() {
    local pid
    for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat; done | awk '{ s += $2 } END { printf "%d", s / 1000 }'
}
rss_kib() {
    local total=0 pid
    for pid in "$@"; do total=$((total + $(awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status"))); done
    echo "$total"
}
# Installs the MQTT.js peer's packages; prints its version.
node_peer_ready() {
    command -v node >/dev/null || { echo "node is needed for the MQTT.js peer" >&2; exit 1; }
    (cd bench/node && npm install --no-audit --no-fund --silent)
    node -e 'console.log(require("./bench/node/node_modules/mqtt/package.json").version)'
}

# The peers of excute-fleet's benchmarks, with the options given: `pads` pads of excute-fleet
# ($fleet) or as many MQTT.js clients in one Node process, against the broker at `address`;
# their pids in the array `peer`, the file their status lines go to in `peer_log`.
start_fleet() {
    peer_log=$work/fleet.err
    "$fleet" --pads "$pads" --ramp 20000 "$@" "$address" </dev/null >"$work/fleet.out" 2>"$peer_log" &
    peer=($!); started+=($!)
}
start_node() {
    peer_log=$work/node.err
    node bench/node/fleet.js "$@" "$address" "$pads" </dev/null >"$work/node.out" 2>"$peer_log" &
    peer=($!); started+=($!)
}

# Runs one peer and stops it: `name`, how many pads it stands for, then the command that starts
# it (in the background, its pids in the array `peer`). Appends "name|pads|ms until all online|
# resident KiB|CPU µs over the window" to $work/rows: the time from the start until a subscriber
# has every online report, VmRSS after the window, and on-CPU time over `window` seconds from
# 20 s after the last online report, in which every pad publishes its minute reports.
measure_peer() {
    local name=$1 count=$2 start online_ms before after rss
    shift 2
    peer_log=/dev/null
    # The count ends once every pad's online report is in: pads counted once each, since at a
    # time scale the ten-minute online reports of the first pads may come before the last pad's
    # first one.
    rm -f "$work/online" && mkfifo "$work/online"
    timeout 300 mosquitto_sub -h "$address" -v -t 'Pelmar/Kimbral/+/online' >"$work/online" &
    local sub=$!
    "${line_awk[@]}" -v n="$count" '!seen[$1]++ && ++k == n { exit } END { exit k < n }' <"$work/online" &
    local counter=$!
    sleep 1  # subscribed before the first pad connects
    start=$(now_ms)
    "$@"
    wait "$counter" || {
        echo "$name: not all $count online reports arrived" >&2
        tail -5 "$peer_log" >&2
        exit 1
    }
    online_ms=$(( $(now_ms) - start ))
    kill "$sub" 2>/dev/null || true
    # Steady state: the start-up is over, minute reports go out.
    sleep 20
    before=$(cpu_us "${peer[@]}")
    sleep "$window"
    after=$(cpu_us "${peer[@]}")
    rss=$(rss_kib "${peer[@]}")
    stop_peer
    echo "$name|$count|$online_ms|$rss|$((after - before))" >>"$work/rows"
    sleep 5  # the broker lets the connections go
}

# The status lines in the peer's $peer_log, excute-fleet's and fleet.js's alike: "online C/N,
# ..., acknowledged A, in flight F, ...", every second while pads connect and every 10 s once all
# are online.
status_lines() { grep -c '^online ' "$peer_log" || true; }
last_status() { grep '^online ' "$peer_log" | tail -1; }
# Whether a status line says that all `pads` are online, within 60 s.
await_online() {
    for _ in $(seq 600); do grep -q "^online $pads/$pads" "$peer_log" && return 0; sleep 0.1; done
    return 1
}
# A steady window between two status lines of the peer (its pids in `peer`): window_open waits
# for the next line, window_close for the `lines`-th after it. It sets window_ms (the time
# between the two as seen here, since under load the peer's own 10 s come late), acknowledged
# (the PUBACKs in between), cpu and broker_cpu (the on-CPU µs of all threads of the peer and of
# the broker), queued (the µs the peer's threads waited for a core), rss (the peer's KiB at the
# end) and in_flight (at the end).
window_open() {
    window_first=$(( $(status_lines) + 1 ))
    until [ "$(status_lines)" -ge "$window_first" ]; do sleep 0.05; done
    window_start=$(now_ms)
    window_acknowledged=$(last_status | sed 's/.*acknowledged \([0-9]*\).*/\1/')
    window_cpu=$(cpu_us "${peer[@]}")
    window_queued=$(queued_us "${peer[@]}")
    window_broker_cpu=$(cpu_us "$broker")
}
window_close() {
    local lines=$1 line
    until [ "$(status_lines)" -ge $((window_first + lines)) ]; do sleep 0.05; done
    window_ms=$(( $(now_ms) - window_start ))
    cpu=$(( $(cpu_us "${peer[@]}") - window_cpu ))
    queued=$(( $(queued_us "${peer[@]}") - window_queued ))
    broker_cpu=$(( $(cpu_us "$broker") - window_broker_cpu ))
    line=$(last_status)
    acknowledged=$(( $(sed 's/.*acknowledged \([0-9]*\).*/\1/' <<<"$line") - window_acknowledged ))
    in_flight=$(sed 's/.*in flight \([0-9]*\).*/\1/' <<<"$line")
    rss=$(rss_kib "${peer[@]}")
}
# Stops the peer, with a SIGKILL after 30 s.
stop_peer() {
    local pid
    kill -TERM "${peer[@]}" 2>/dev/null || true
    for pid in "${peer[@]}"; do timeout 30 tail --pid="$pid" -f /dev/null || kill -9 "$pid" 2>/dev/null || true; done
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

# Replaces the section between "<!-- NAME:" and "<!-- /NAME -->" of bench/RESULTS.md with the
# file given where it stands, or appends it. The colon keeps one name from matching another
# that starts with it.
replace_section() {
    local name=$1 section=$2 results=bench/RESULTS.md
    if [ -f "$results" ] && grep -q "^<!-- $name:" "$results"; then
        awk -v name="$name" -v section="$section" '
            index($0, "<!-- " name ":") == 1 { while ((getline line <section) > 0) print line; skip = 1; next }
            skip && $0 == "<!-- /" name " -->" { skip = 0; next }
            !skip' "$results" >"$results.tmp" && mv "$results.tmp" "$results"
    else
        { echo; cat "$section"; } >>"$results"
    fi
    cat "$section"
}
