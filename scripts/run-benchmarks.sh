#!/usr/bin/env bash
# Benchmarks (never part of the tests): builds their targets and runs each one.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/node-env.sh
BUILD=${1:-build}
cmake --build "$BUILD" -j "$(nproc)" --target bench_bare_window
scripts/test-session.sh node bench/startup/startup.mjs "$BUILD"
bench/export/run.sh "$BUILD"
export LUMEQ_BINARY="$PWD/$BUILD/lumeq" LUMEQ_BUILD_DIR="$PWD/$BUILD"
scripts/test-session.sh node bench/parser/run.mjs --app
scripts/test-session.sh node bench/bridge/run.mjs
cmake --build "$BUILD" -j "$(nproc)" --target bench_sql_atoms && "$BUILD"/bench/sql/bench_sql_atoms
scripts/test-session.sh node bench/atoms/run.mjs
scripts/test-session.sh node bench/sessions/import.mjs
# The canvas is measured against a graph-canvas library drawing the same atoms: its page has its own packages.
(cd bench/canvas/peer && npm ci --no-audit --no-fund && npm run build)
scripts/test-session.sh node bench/canvas/run.mjs
scripts/test-session.sh node bench/page-import/run.mjs
scripts/test-session.sh node bench/memory/run.mjs
scripts/test-session.sh node bench/history/run.mjs
scripts/test-session.sh node bench/opening/run.mjs
# Their stand-in model servers take port 11434, which must be free.
scripts/test-session.sh node bench/waiting/run.mjs
scripts/test-session.sh node bench/answers/run.mjs
# Last: its load test keeps every core busy, and the atoms store's layout figure,
# measured right after it, once came out at twice its usual ratio.
bench/intake/run.sh "$BUILD"
