#!/usr/bin/env bash
# Runs the contract driver on Linux and, by ordinal, under Wine with the
# same inputs; the files without random parts must match byte for byte,
# and the Linux batch checker must accept what the Windows build wrote.
# Usage: compare_with_linux.sh WINE_RUN WIN_DRIVER LINUX_DRIVER LINUX_TOOL WORK
set -euo pipefail
wine_run=$1 win_driver=$2 linux_driver=$3 linux_tool=$4 work=$5
rm -rf "$work"
mkdir -p "$work/linux" "$work/win"

"$linux_driver" run "$work/linux" >"$work/linux.log" || { cat "$work/linux.log"; exit 1; }
win_dir="Z:${work//\//\\}\\win"
"$wine_run" "$win_driver" run "$win_dir" | tr -d '\r' >"$work/win.log" || { cat "$work/win.log"; exit 1; }
cat "$work/win.log"

status=0
for f in keys.bin keys.csv devices.xml config.xml; do
  if cmp "$work/linux/$f" "$work/win/$f"; then
    echo "same bytes: $f"
  else
    echo "DIFFERENT: $f"
    status=1
  fi
done
if [ "$(stat -c %s "$work/win/guids.bin")" != 48 ]; then
  echo "guids.bin is not 48 bytes"
  status=1
fi
for d in batch keypair; do
  [ -f "$work/win/$d/privateKeys.csv" ] || { echo "missing $d"; status=1; }
done
# Wine keeps no access lists; it turns the owner-only list into a Unix
# mode without rights for others, and the default one into a readable file.
for f in keys.bin keys.csv batch/privateKeys.csv; do
  mode=$(stat -c %a "$work/win/$f")
  if [ "${mode: -1}" != 0 ]; then
    echo "$f: others may read it (mode $mode)"
    status=1
  fi
done
if [ "$(stat -c %a "$work/win/batch/publicKeys.csv" | cut -c3)" = 0 ]; then
  echo "batch/publicKeys.csv: not readable by others"
  status=1
fi
# The batch itself and a key pair, checked as on a Linux station. Windows
# guards private keys with access lists, which Wine maps to no Unix mode:
# the modes were checked above, and verify's owner-only rule is for Linux.
find "$work/win" -name privateKeys.csv -exec chmod 600 {} +
"$linux_tool" verify "$work/win/batch" "$work/win/keypair" || status=1
# The folder named in code page 1252 appears under its Unicode name.
if [ -d "$work/win/b"$'\xc3\xa9' ]; then
  "$linux_tool" verify "$work/win/b"$'\xc3\xa9' || status=1
else
  echo "folder b<e-acute> missing"
  status=1
fi
exit $status
