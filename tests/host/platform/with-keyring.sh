#!/usr/bin/env bash
# Runs a command against an unlocked, empty keyring of its own: inside the
# test session of scripts/test-session.sh as it is, elsewhere in a private
# D-Bus session with a keyring in a scratch folder (never the user's keyring).
set -euo pipefail
if [[ -n ${LUMEQ_IN_TEST_SESSION:-} ]]; then
  exec "$@"
fi
if [[ -z ${LUMEQ_PRIVATE_KEYRING:-} ]]; then
  export LUMEQ_PRIVATE_KEYRING=1
  exec dbus-run-session -- "$0" "$@"
fi
scratch=$(mktemp -d /tmp/lumeq-keyring.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset GNOME_KEYRING_CONTROL
eval "$(printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL
"$@"
