#!/usr/bin/env bash
# A lot burned by keyloom.exe under Wine through COM7, pointed at one end of
# a pseudo-terminal pair: each device's frame (its identifier's 8
# characters, then its 112 key-blob bytes) arrives once, in line order; the
# journal counts what was sent, refuses a batch over the lot, and the Linux
# tool, when given, reads the same journal to the same counts.
# Usage: lot_under_wine.sh WINE_RUN WIN_TOOL WORK [LINUX_TOOL]
set -euo pipefail
wine_run=$1 win_tool=$2 work=$3 linux_tool=${4:-}
rm -rf "$work"
mkdir -p "$work"
source "$(dirname "$0")/com7_pty.sh"
# Paths relative to the work folder: on Windows the tool reads an argument
# that starts with / as an option.
cd "$work"
tool() { "$wine_run" "$win_tool" "$@" | tr -d '\r'; }
fail() { echo "FAILED: $*"; exit 1; }
cat "$work/device" >"$work/received" &
reader_pid=$!

tool batch -n 4 -o lot >/dev/null
# One device a run, each frame read before the next run opens the port: a
# pseudo-terminal's purge at the next open drops what the far end has not
# read yet, which a real line never holds back.
frame=120
for n in 1 2 3; do
  tool burn --lot lot --port 7 --station wine-station
  for _ in $(seq 100); do [ "$(stat -c %s "$work/received")" -ge $((n * frame)) ] && break; sleep 0.1; done
done
sleep 0.2
[ "$(stat -c %s "$work/received")" -eq $((3 * frame)) ] || fail "received $(stat -c %s "$work/received") bytes, not $((3 * frame))"

# The frames expected from privateKeys.csv: the identifier field's 16 hex
# digits are its 8 characters; the key field is the blob.
expected=$(sed -n '2,4p' "$work/lot/privateKeys.csv" | tr -d '\r' | sed 's/\t,//' | tr -d '\n' | tr 'A-F' 'a-f')
got=$(od -An -tx1 -v "$work/received" | tr -d ' \n')
[ "$got" = "$expected" ] || fail "the frames differ from the lot's first three devices"

status=$(tool lot status lot --json)
echo "$status"
for field in '"devices": *4' '"sent": *3' '"unburned": *1' '"in_doubt": *0'; do
  grep -Eq "$field" <<<"$status" || fail "status lacks $field"
done

# A batch over a lot whose keys are in devices changes nothing.
before=$(sha256sum "$work/lot/privateKeys.csv" "$work/lot/publicKeys.csv")
if tool batch -n 2 -o lot >"$work/batch.out" 2>&1; then fail "a batch replaced a burned lot"; fi
[ "$(sha256sum "$work/lot/privateKeys.csv" "$work/lot/publicKeys.csv")" = "$before" ] || fail "the lot's files changed"

if [ -n "$linux_tool" ]; then
  # Wine makes files with the umask's mode, which the Linux tool rightly
  # refuses for a journal; on Windows it has an owner-only access list.
  chmod 600 lot/burns.sqlite
  linux=$("$linux_tool" lot status lot --json)
  for field in '"sent": *3' '"unburned": *1'; do
    grep -Eq "$field" <<<"$linux" || fail "the Linux tool reads the journal differently: $linux"
  done
fi
echo "lot burned under Wine: 3 frames, journal consistent"
