#!/usr/bin/env bash
# kivo.exe under Wine on a virtual X display: kivo_driver.exe runs a batch
# through the dialog; then both files must hold the count's lines, and the
# picture the driver took becomes a PNG.
# Usage: dialog_under_wine.sh KIVO.EXE KIVO_DRIVER.EXE TOPNG COUNT WORKDIR
set -euo pipefail
kivo=$1 driver=$2 topng=$3 count=$4 work=$5

rm -rf "$work"
mkdir -p "$work"
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# A display of our own; Xvfb reports its number once it is ready.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
own_prefix=
cleanup() {
  if [ -n "$own_prefix" ]; then
    WINEPREFIX=$own_prefix/prefix wineserver -k 2>/dev/null || true
    rm -rf "$own_prefix"
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
export DISPLAY=:$(head -n 1 "$work/display")

export WINEDEBUG=-all
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d)
  export WINEPREFIX=$own_prefix/prefix
else
  # A Wine session started by the console tests has no display: let it end,
  # so that this one starts on ours.
  wineserver -w
fi

out=$work/batch
rc=0
# A station in the language of the resources: its ANSI code page (936)
# holds the About box's and the system menu's Chinese texts.
LC_ALL=zh_CN.UTF-8 wine "$driver" "$(winpath "$kivo")" "$count" "$(winpath "$out")" "$(winpath "$work/kivo-windows.bmp")" || rc=$?
[ -z "$own_prefix" ] && wineserver -w

for f in privateKeys.csv publicKeys.csv; do
  lines=$(wc -l <"$out/$f" 2>/dev/null || echo 0)
  if [ "$lines" -ne $((count + 1)) ]; then
    echo "FAILED: $f holds $lines lines, expected $((count + 1))"
    rc=1
  else
    echo "ok: $f holds the header and $count devices"
  fi
done
if [ -s "$work/kivo-windows.bmp" ]; then
  "$topng" "$work/kivo-windows.bmp" "$work/kivo-windows.png"
fi
exit $rc
