#!/usr/bin/env bash
# Runs a command inside a private desktop session for tests: a virtual X display,
# a D-Bus session bus and an unlocked keyring in a temporary data folder, with
# the per-user folders pointed at a scratch directory.
#   scripts/test-session.sh CMD ARGS...
set -euo pipefail
if [[ -z ${LUMEQ_IN_TEST_SESSION:-} ]]; then
  export LUMEQ_IN_TEST_SESSION=1
  exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$0" "$@"
fi
scratch=$(mktemp -d /tmp/lumeq-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache
export HOME=${LUMEQ_TEST_HOME:-$HOME}
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
eval "$(printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL
"$@"
