#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test
# through CTest; then the Windows build with its tests under Wine
# (scripts/windows.sh) and the 32-bit Linux suite under qemu (scripts/i386.sh);
# then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (any report stops the run), and a bounded
# fuzzing run of every parser (FUZZ_SECONDS per target, 0 to leave it out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD_DIR=build bash scripts/build.sh
ctest --test-dir build --output-on-failure -j2

# The Windows build: cross-built, its tests run under Wine, the zip made;
# then the x86 one, built and inspected.
bash scripts/windows.sh

# The 32-bit Linux build: the portable suite and key generation under qemu.
bash scripts/i386.sh

# Sanitizer errors abort (-fno-sanitize-recover); the options add stacks.
BUILD_DIR=build-asan bash scripts/build.sh -DKEYLOOM_SANITIZE=ON
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j2

if [ "${FUZZ_SECONDS:-30}" != 0 ]; then
  bash scripts/fuzz.sh
fi
