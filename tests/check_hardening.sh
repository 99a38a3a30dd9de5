#!/usr/bin/env bash
# Checks built ELF files for the hardening the build asks for: position-
# independent code, a read-only relocation table bound at start-up, and the
# stack protector's check in code with stack arrays.
# Usage: check_hardening.sh FILE...
set -u
status=0
for file in "$@"; do
  problems=()
  header=$(readelf -h -W "$file") || { echo "$file: not readable as ELF"; status=1; continue; }
  dynamic=$(readelf -d -W "$file")
  grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || problems+=("not position-independent (PIE)")
  readelf -l -W "$file" | grep -q 'GNU_RELRO' || problems+=("no GNU_RELRO segment")
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || problems+=("no BIND_NOW")
  readelf --dyn-syms -W "$file" | grep -q '__stack_chk_fail' || problems+=("no __stack_chk_fail")
  if ((${#problems[@]})); then
    (IFS=';'; echo "$file: ${problems[*]}")
    status=1
  else
    echo "$file: hardened"
  fi
done
exit $status
