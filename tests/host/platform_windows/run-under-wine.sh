#!/usr/bin/env bash
# Runs a Windows program under wine in a fresh, throw-away prefix, headless.
#   run-under-wine.sh WINE64 WINESERVER PROGRAM.exe [ARGS...]
set -uo pipefail
wine64=$1 wineserver=$2
shift 2
if [[ ! -x $wine64 ]]; then
  echo "wine64 is not installed (apt-get install wine64)" >&2
  exit 1
fi
prefix=$(mktemp -d /tmp/lumeq-wine.XXXXXX)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No window may appear and wait for a click.
unset DISPLAY WAYLAND_DISPLAY
"$wine64" "$@"
status=$?
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
rm -rf "$prefix"
exit $status
