#!/usr/bin/env bash
# The 32-bit Linux build (gcc -m32 against the :i386 packages) of the
# library and its portable tests, run under qemu-i386 into build-i386/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
t0=$(date +%s)
BUILD_DIR=build-i386 TOOLCHAIN=cmake/linux-i386.cmake bash scripts/build.sh \
  -DKEYLOOM_BUILD_KIVO=OFF -DKEYLOOM_BUILD_CLI=OFF -DKEYLOOM_SERVER_LOT=OFF
t1=$(date +%s)
ctest --test-dir build-i386 --output-on-failure -j2
echo "i386 times: build $((t1 - t0)) s, tests under qemu $(($(date +%s) - t1)) s"
