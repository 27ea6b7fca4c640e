#!/usr/bin/env bash
# The tree's one style: clang-format for C++, Prettier for TypeScript, Vue and scripts.
# `scripts/check-format.sh --fix` rewrites the files instead of checking them.
set -uo pipefail
cd "$(dirname "$0")/.."
cpp_files=$(git ls-files '*.cpp' '*.h')
if [[ ${1:-} == --fix ]]; then
  clang-format -i $cpp_files
  npx prettier --log-level warn --write .
  exit 0
fi
status=0
clang-format --dry-run --Werror $cpp_files || status=1
npx prettier --log-level warn --check . || status=1
exit $status
