#!/usr/bin/env bash
# Builds and runs the soak test: the real excute against a mosquitto with persistence that is
# restarted at random moments while the console switches modes (about 65 s per restart).
# Usage: bench/soak.sh [restarts, default 100]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-soak -DSOAK=ON >/dev/null
cmake --build build-soak -j2 --target soak_tests
SOAK_RESTARTS=${1:-100} build-soak/tests/soak_tests
