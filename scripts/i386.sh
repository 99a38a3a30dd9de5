#!/usr/bin/env bash
# The 32-bit Linux build (gcc -m32 against the :i386 packages) of the
# library and its portable tests, run under qemu-i386 into build-i386/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
t0=$(date +%s)
cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake -DKEYLOOM_WERROR=ON \
  -DKEYLOOM_BUILD_KIVO=OFF -DKEYLOOM_BUILD_CLI=OFF -DKEYLOOM_SERVER_LOT=OFF >/dev/null
cmake --build build-i386
t1=$(date +%s)
ctest --test-dir build-i386 --output-on-failure -j2
echo "i386 times: build $((t1 - t0)) s, tests under qemu $(($(date +%s) - t1)) s"
