#!/usr/bin/env bash
# COM7 pointed at one end of a pseudo-terminal pair: the bytes the driver
# burns arrive exactly at the other end.
# Usage: serial_under_wine.sh WINE_RUN WIN_DRIVER WORK
set -euo pipefail
wine_run=$1 win_driver=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
source "$(dirname "$0")/com7_pty.sh"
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
