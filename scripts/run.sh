#!/usr/bin/env bash
# Builds the one program it runs and runs it against a mosquitto on 127.0.0.1:1883, starting
# one for the session when nothing listens there.
#   scripts/run.sh [device_id]             one pad: excute 127.0.0.1 device_id
#   scripts/run.sh fleet [options] [host]  excute-fleet with those options; without any, 1,000
#                                          pads at --time-scale 60 with the page on 127.0.0.1
# The tests are scripts/test.sh's business: nothing of them is built here.
set -euo pipefail

here="$PWD"
cd "$(dirname "$0")/.."
repository="$PWD"

program=excute
if [ "${1:-}" = fleet ]; then
  program=excute-fleet
  shift
fi

bash scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
cmake --build build -j"$(nproc)" --target "$program"

# Whether something accepts connections on 127.0.0.1:port.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A thousand pads hold a thousand connections at the broker too.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

if ! listening 1883; then
  broker_dir="$(mktemp -d)"
  {
    echo "listener 1883 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence false"
    echo "max_connections -1"
    echo "log_dest stderr"
    # As root, mosquitto would otherwise switch to the user "mosquitto".
    if [ "$(id -u)" -eq 0 ]; then echo "user root"; fi
  } > "$broker_dir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$broker_dir/mosquitto.conf" 2> "$broker_dir/mosquitto.log" &
  broker_pid=$!
  stop_broker() {
    kill "$broker_pid" 2>/dev/null || true
    # mosquitto may sit in a long wait with the signal blocked; a connection ends it.
    listening 1883 || true
    wait "$broker_pid" 2>/dev/null || true
    rm -rf "$broker_dir"
  }
  trap stop_broker EXIT
  for _ in $(seq 100); do
    listening 1883 && break
    kill -0 "$broker_pid" 2>/dev/null || { cat "$broker_dir/mosquitto.log" >&2; exit 1; }
    sleep 0.1
  done
  listening 1883 || { echo "mosquitto did not start on 127.0.0.1:1883" >&2; exit 1; }
  echo "Started mosquitto on 127.0.0.1:1883 (pid $broker_pid) for this session."
fi

# Relative paths among the options (a scenario, a ledger) are the caller's.
cd "$here"
if [ "$program" = excute ]; then
  "$repository/build/src/sim/excute" 127.0.0.1 "${1:-02B7E4611234}"
  exit
fi

if [ "$#" -eq 0 ]; then
  port=8080
  while listening "$port" && [ "$port" -lt 8099 ]; do port=$((port + 1)); done
  set -- --pads 1000 --time-scale 60 --http "127.0.0.1:$port" 127.0.0.1
fi
# The page's address first, so that it can be opened while the pads connect.
for ((i = 1; i <= $#; i++)); do
  case "${!i}" in
    --http=*) http="${!i#--http=}" ;;
    --http) j=$((i + 1)); http="${!j:-}" ;;
  esac
done
if [ -n "${http:-}" ]; then echo "The fleet's page: http://$http/"; fi
"$repository/build/src/fleet/excute-fleet" "$@"
