#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with extra CMake options from the arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DKEYLOOM_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir"
