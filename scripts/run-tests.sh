#!/usr/bin/env bash
# Every test: host suites (ctest), front-end unit tests (vitest), end-to-end
# tests of the real program under Xvfb.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/node-env.sh
BUILD=${1:-build}
status=0

echo "== formatting"
scripts/check-format.sh || status=1

echo "== host tests (ctest)"
scripts/test-session.sh ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" || status=1

echo "== front-end unit tests (vitest)"
npx vitest run || status=1

echo "== end-to-end tests"
LUMEQ_BINARY="$PWD/$BUILD/lumeq" LUMEQ_BUILD_DIR="$PWD/$BUILD" \
  scripts/test-session.sh node --test --test-concurrency=1 tests/e2e/ || status=1

exit $status
