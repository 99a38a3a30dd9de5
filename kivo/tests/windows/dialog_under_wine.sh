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
shared_prefix=
# Ends the prefix's Wine session, if there is one, and waits for it to go,
# within a bound. Only for a prefix no other test is using at the time.
end_wine_session() {
  wineserver -k 2>/dev/null || true
  timeout 30 wineserver -w || echo "the Wine session of $WINEPREFIX did not end"
}
cleanup() {
  if [ -n "$own_prefix" ]; then
    WINEPREFIX=$own_prefix/prefix wineserver -k 2>/dev/null || true
    rm -rf "$own_prefix"
  elif [ -n "$shared_prefix" ]; then
    # Our session would outlive its display: the next test starts afresh.
    end_wine_session
    rm -f "$shared_prefix/dosdevices/d:"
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
  # The run's shared prefix may hold a session without our display: one the
  # console tests started, or the run's idle persistent server, which never
  # ends by itself while no client has come and gone, so waiting for it could
  # last for ever. Nothing runs beside this test (RUN_SERIAL): end it, and
  # ours starts on our display.
  shared_prefix=$WINEPREFIX
  end_wine_session
fi

# The batch goes to D:\lot-42, a drive of its own, so that the picture of
# the dialog shows no path of this machine.
[ -d "$WINEPREFIX/dosdevices" ] || wineboot -i >/dev/null 2>&1
mkdir -p "$work/station"
ln -sfn "$work/station" "$WINEPREFIX/dosdevices/d:"
# Wine draws the title bar's buttons in Marlett (fonts-wine), which this Wine
# finds only in the prefix's font folder; without it they read "0 1 r".
marlett=/usr/share/wine/fonts/marlett.ttf
if [ -f "$marlett" ]; then
  ln -sf "$marlett" "$WINEPREFIX/drive_c/windows/Fonts/marlett.ttf"
fi
out=$work/station/lot-42
rc=0
# A station in the language of the resources: its ANSI code page (936)
# holds the About box's and the system menu's Chinese texts.
LC_ALL=zh_CN.UTF-8 wine "$driver" "$(winpath "$kivo")" "$count" 'D:\lot-42' "$(winpath "$work/kivo-windows.bmp")" || rc=$?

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
