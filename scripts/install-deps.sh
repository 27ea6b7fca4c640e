#!/usr/bin/env bash
# Installs what a target needs: the Debian packages of its lists in
# scripts/packages/, a Node.js that the front end's tools run on (the system's
# when it is recent enough, else the pinned one of scripts/setup-node.sh) and
# the npm packages of the lock file. Idempotent; quick when nothing is missing.
#   scripts/install-deps.sh [run|test|bench]      (default: run)
#   scripts/install-deps.sh --list TARGET         the target's Debian packages, one a line
#   scripts/install-deps.sh --dry-run TARGET      what would be installed, installing nothing
# run: building and running the program; test: run's and the tests'; bench: test's and the benchmarks'.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=install
case ${1:-} in
  --list | --dry-run)
    mode=${1#--}
    shift
    ;;
esac
target=${1:-run}
case $target in
  run) lists=(run) ;;
  test) lists=(run test) ;;
  bench) lists=(run test bench) ;;
  *)
    echo "usage: $0 [--list|--dry-run] [run|test|bench]" >&2
    exit 2
    ;;
esac

packages=()
for list in "${lists[@]}"; do
  while read -r line; do
    line=${line%%#*}
    for p in $line; do packages+=("$p"); done
  done <"scripts/packages/$list.txt"
done
if [[ $mode == list ]]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  # node and npm may come from elsewhere than Debian's packages
  if [[ $p == nodejs && -x "$(command -v node)" ]] || [[ $p == npm && -x "$(command -v npm)" ]]; then
    continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $mode == dry-run ]]; then
    echo "would install: ${missing[*]}"
  else
    echo "installing: ${missing[*]}"
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
  fi
fi

if [[ $mode == dry-run ]]; then
  scripts/setup-node.sh --check
  # Debian's nodejs and npm are still to come: what they bring is told by the real run.
  command -v node >/dev/null || exit 0
else
  scripts/setup-node.sh
fi
. scripts/node-env.sh

# npm packages, from the lock file; skipped while node_modules matches it and
# was installed for this Node.js's native modules (better-sqlite3 is compiled).
stamp=node_modules/.lumeq-lock-stamp
want=$(
  cat package-lock.json
  echo "node modules ABI $(node -p process.versions.modules)"
)
if [[ ! -f $stamp ]] || [[ $(<"$stamp") != "$want" ]]; then
  if [[ $mode == dry-run ]]; then
    echo "would run: npm ci"
  else
    npm ci --no-audit --no-fund
    printf '%s\n' "$want" >"$stamp"
  fi
fi
