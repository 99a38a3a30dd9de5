#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with extra CMake options
# from the arguments; TOOLCHAIN names a CMake toolchain file for a cross build.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
toolchain=()
[ -n "${TOOLCHAIN:-}" ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN")
cmake -S . -B "$build_dir" -G Ninja "${toolchain[@]}" -DKEYLOOM_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
