#!/usr/bin/env bash
# Builds excute and runs it against a mosquitto on 127.0.0.1:1883, starting
# one for the session when nothing listens there.
# Usage: scripts/run.sh [device_id]
set -euo pipefail

device_id="${1:-02B7E4611234}"
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build
cmake --build build -j2

listening() { (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; }

if ! listening; then
  broker_dir="$(mktemp -d)"
  {
    echo "listener 1883 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence false"
    echo "log_dest stderr"
    # As root, mosquitto would otherwise switch to the user "mosquitto".
    if [ "$(id -u)" -eq 0 ]; then echo "user root"; fi
  } > "$broker_dir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$broker_dir/mosquitto.conf" 2> "$broker_dir/mosquitto.log" &
  broker_pid=$!
  stop_broker() {
    kill "$broker_pid" 2>/dev/null || true
    # mosquitto may sit in a long wait with the signal blocked; a connection ends it.
    listening || true
    wait "$broker_pid" 2>/dev/null || true
    rm -rf "$broker_dir"
  }
  trap stop_broker EXIT
  for _ in $(seq 100); do
    listening && break
    kill -0 "$broker_pid" 2>/dev/null || { cat "$broker_dir/mosquitto.log" >&2; exit 1; }
    sleep 0.1
  done
  listening || { echo "mosquitto did not start on 127.0.0.1:1883" >&2; exit 1; }
  echo "Started mosquitto on 127.0.0.1:1883 (pid $broker_pid) for this session."
fi

build/src/sim/excute 127.0.0.1 "$device_id"
