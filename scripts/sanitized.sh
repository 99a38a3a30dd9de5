#!/usr/bin/env bash
# Configures and builds build-asan/: clang 14 with AddressSanitizer and
# UndefinedBehaviorSanitizer, the suite and the libFuzzer targets in one
# tree (the core carries the fuzzers' coverage hooks, which the tests'
# sanitizer runtime answers). BUILD_TARGETS as for scripts/build.sh:
# scripts/fuzz.sh builds only fuzz_targets.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build-asan bash scripts/build.sh -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKEYLOOM_SANITIZE=ON -DKEYLOOM_FUZZ=ON "$@"
