#!/usr/bin/env bash
# Bounded fuzzing: builds the libFuzzer targets in the sanitized clang tree
# (scripts/sanitized.sh, build-asan/) and runs each for FUZZ_SECONDS
# (default 30) on a scratch corpus in build-fuzz/, seeded from
# fuzz/corpus/<name>/. Any finding fails the
# run; its input is left in build-fuzz/crashes/<name>/ and belongs in
# fuzz/crashes/<name>/ once fixed, where every CTest run replays it.
# FUZZ_SEED (default 1) makes a run repeatable; 0 lets libFuzzer pick one,
# which is what longer local campaigns want.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
seed=${FUZZ_SEED:-1}
BUILD_TARGETS=fuzz_targets bash scripts/sanitized.sh
mkdir -p build-fuzz

# Two targets at a time (FUZZ_JOBS), one per core: each still gets its
# FUZZ_SECONDS, and the stage takes half as long.
parallel=${FUZZ_JOBS:-2}
fuzz_one() {
  local bin=$1 name=${1##*/fuzz_}
  local work=build-fuzz/corpus/$name crashes=build-fuzz/crashes/$name
  local log=build-fuzz/fuzz-$name.log
  mkdir -p "$work" "$crashes"
  echo "fuzzing $name for ${seconds}s"
  if ! UBSAN_OPTIONS=print_stacktrace=1 "$bin" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $name found a problem; input kept in $crashes/" >&2
    touch "build-fuzz/failed-$name"
  fi
}
rm -f build-fuzz/failed-*
names=()
for bin in build-asan/fuzz/fuzz_*; do
  [ -x "$bin" ] && [[ $bin != *_replay ]] || continue
  names+=("${bin##*/fuzz_}")
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  fuzz_one "$bin" &
done
wait
if compgen -G 'build-fuzz/failed-*' >/dev/null; then
  exit 1
fi
for name in "${names[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/fuzz-$name.log" | tail -n 1)
  printf '%-26s %12s executions\n' "$name" "${runs:-?}"
done
