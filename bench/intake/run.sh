#!/usr/bin/env bash
# Intake server figures: GET /token latency with and without 1,000 idle
# connections; a 2 MiB page posted amid 100 malformed requests; GET /token
# requests per second and per CPU-second at 64 keep-alive connections, in the
# program and alone, against nginx serving the same 36-byte file (rate.mjs).
# Loopback only; the program's server takes port 11420.
#   bench/intake/run.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
cmake --build "$BUILD" -j "$(nproc)" --target bench_intake

echo "== idle connections"
"$BUILD"/bench/intake/bench_intake idle

echo "== 2 MiB page amid malformed requests"
"$BUILD"/bench/intake/bench_intake flood

echo "== GET /token, 64 keep-alive connections"
scripts/test-session.sh node bench/intake/rate.mjs "$BUILD"
