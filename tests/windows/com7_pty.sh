# Sourced by the Wine serial tests: COM7 of the Wine prefix pointed at one
# end of a pseudo-terminal pair, "$work/device" being the other end. Wine
# reaches COMn through $WINEPREFIX/dosdevices/comN. Sets up a prefix of its
# own under $work when none is set; everything goes when the script exits.
# Needs: wine_run, work.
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
