#!/usr/bin/env bash
# Runs a Windows program under Wine without a display and without Wine's
# debug chatter. With WINEPREFIX set (one prefix for a whole test run) it
# uses that prefix; otherwise it makes a temporary one, waits for Wine to
# finish and removes it.
set -uo pipefail
export WINEDEBUG=-all
export DISPLAY=
own_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d)
  export WINEPREFIX=$own_prefix/prefix
fi
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine "$@"
rc=$?
if [ -n "$own_prefix" ]; then
  # Our own session ends by itself once the program has; the bound is for a
  # program that left something running.
  timeout 60 wineserver -w || wineserver -k
  rm -rf "$own_prefix"
fi
exit $rc
