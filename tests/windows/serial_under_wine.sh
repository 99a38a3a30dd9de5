#!/usr/bin/env bash
# Wine reaches COMn through $WINEPREFIX/dosdevices/comN: point COM7 at one
# end of a pseudo-terminal pair and check that the bytes the driver burns
# arrive exactly at the other end.
# Usage: serial_under_wine.sh WINE_RUN WIN_DRIVER WORK
set -euo pipefail
wine_run=$1 win_driver=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
own_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$work/prefix
  export WINEPREFIX=$own_prefix
fi
cleanup() {
  [ -n "${socat_pid:-}" ] && kill "$socat_pid" 2>/dev/null
  [ -n "${reader_pid:-}" ] && kill "$reader_pid" 2>/dev/null
  rm -f "$WINEPREFIX/dosdevices/com7"
  if [ -n "$own_prefix" ]; then WINEPREFIX=$own_prefix wineserver -k 2>/dev/null || true; fi
}
trap cleanup EXIT

# The prefix must exist before a link can go into it.
"$wine_run" cmd /c exit >/dev/null 2>&1 || true
socat pty,raw,echo=0,link="$work/device" pty,raw,echo=0,link="$work/station" &
socat_pid=$!
for _ in $(seq 50); do [ -e "$work/device" ] && [ -e "$work/station" ] && break; sleep 0.1; done
ln -sfn "$(readlink -f "$work/station")" "$WINEPREFIX/dosdevices/com7"
ln -sfn /nonexistent "$WINEPREFIX/dosdevices/com8"

timeout 30 head -c 6 "$work/device" >"$work/received" &
reader_pid=$!
"$wine_run" "$win_driver" burn 7 | tr -d '\r'
wait "$reader_pid" || { echo "nothing arrived"; exit 1; }
reader_pid=
expected=$(printf '\x00\x0a\x0d\x11\x13\xff' | od -An -tx1)
got=$(od -An -tx1 <"$work/received")
echo "received:$got"
[ "$got" = "$expected" ]
