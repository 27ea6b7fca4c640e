#!/usr/bin/env bash
# Runs a command in a desktop of its own: a virtual display, a D-Bus session
# that starts the keyring's unlock prompter on that display, and a keyring
# unlocked with the password "test-password". The command may lock the keyring
# and answer its prompts without any other suite meeting them.
set -euo pipefail
unset LUMEQ_IN_TEST_SESSION
export LUMEQ_PRIVATE_KEYRING=1
exec xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- "$(dirname "$0")/with-keyring.sh" "$@"
