#!/usr/bin/env bash
# Checks built Windows files without running them.
#   check_x86_code.sh TRIPLET DLL DEF [PE...]
# Every file has the target's machine type (pei-x86-64 or pei-i386). For
# i686 also, by disassembly of the DLL: every export of the .def starts a
# function that returns with a plain `ret` (the caller removes the
# arguments), never `ret $N`; a function that ends in a jump to another
# one (a tail call) is followed to that one's returns. Needs the DLL as
# built, with its symbol table (the packed copy is stripped).
set -euo pipefail
triplet=$1 dll=$2 def=$3
shift 3
objdump=$triplet-objdump
nm=$triplet-nm
case $triplet in
  x86_64-*) format=pei-x86-64 ;;
  i686-*) format=pei-i386 ;;
  *) echo "unknown target $triplet" >&2; exit 2 ;;
esac

fail=0
for file in "$dll" "$@"; do
  got=$($objdump -f "$file" | sed -n 's/.*file format \(.*\)$/\1/p')
  if [ "$got" != "$format" ]; then
    echo "$file: file format $got, expected $format" >&2
    fail=1
  fi
done
[ "$format" = pei-i386 ] || { [ $fail -eq 0 ] && echo "machine type $format"; exit $fail; }

dump=$($objdump -p "$dll")
image_base=$((16#$(sed -n 's/^ImageBase[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' <<<"$dump")))
ordinal_base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\)$/\1/p' <<<"$dump" | head -n 1)
# "[   0] +base[   1] 1a30 Export RVA": the table index and the function's RVA.
declare -A rva_of_index
while read -r index rva; do
  rva_of_index[$index]=$rva
done < <(sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][^]]*\][[:space:]]*\([0-9a-fA-F]*\) Export RVA$/\1 \2/p' <<<"$dump")

# Function starts from the symbol table, sorted: a function ends where the next begins.
mapfile -t starts < <($nm "$dll" | awk '$2 ~ /^[Tt]$/ { print $1 }' | sort -u)
if [ ${#starts[@]} -eq 0 ]; then
  echo "$dll has no symbol table: check the DLL as built, not the stripped copy" >&2
  exit 1
fi
function_end() { # address (decimal) -> the next symbol's address (decimal)
  local a=$1 s
  for s in "${starts[@]}"; do
    if (( 16#$s > a )); then
      echo $((16#$s))
      return
    fi
  done
  echo $((a + 65536))
}

# The returns reached from the function at $1 (decimal), following tail
# calls (jumps out of the function) up to a depth of four.
declare -A seen
returns_of() {
  local start=$1 depth=$2 end code
  [ -n "${seen[$start]:-}" ] && return 0
  seen[$start]=1
  end=$(function_end "$start")
  code=$($objdump -d --no-show-raw-insn --start-address=$start --stop-address=$end "$dll" |
    grep -E '^[[:space:]]*[0-9a-f]+:' || true)
  grep -E '[[:space:]]ret[lw]?([[:space:]]|$)' <<<"$code" | sed 's/^[[:space:]]*//' || true
  [ "$depth" -ge 4 ] && return 0
  local target
  while read -r target; do
    if (( 16#$target < start || 16#$target >= end )); then
      returns_of $((16#$target)) $((depth + 1))
    fi
  done < <(sed -n 's/.*[[:space:]]jmp[[:space:]]\+\([0-9a-f]\+\) <.*$/\1/p; s/.*[[:space:]]jmp[[:space:]]\+0x\([0-9a-f]\+\)$/\1/p' <<<"$code")
}

checked=0
while read -r name ordinal; do
  index=$((ordinal - ordinal_base))
  rva=${rva_of_index[$index]:-}
  if [ -z "$rva" ]; then
    echo "$name: no export at ordinal $ordinal" >&2
    fail=1
    continue
  fi
  seen=()
  rets=$(returns_of $((image_base + 16#$rva)) 0)
  if [ -z "$rets" ]; then
    echo "$name: no return found" >&2
    fail=1
  elif grep -q 'ret[lw]\?[[:space:]]\+\$' <<<"$rets"; then
    echo "$name: removes its arguments (not the C calling convention):" >&2
    grep 'ret[lw]\?[[:space:]]\+\$' <<<"$rets" >&2
    fail=1
  fi
  checked=$((checked + 1))
done < <(sed -n 's/^[[:space:]]*\(RSA_[A-Za-z]*\)[[:space:]]\+@\([0-9]\+\).*/\1 \2/p' "$def")

[ $fail -eq 0 ] && echo "machine type $format; $checked exports return with a plain ret"
exit $fail
