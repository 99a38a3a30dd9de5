#!/usr/bin/env bash
# The main job: installs what building needs (scripts/build-deps.sh: no test,
# Windows or packaging tools), builds without the tests, and generates a batch of
# devices (default 16 into ./devices; pass a count and a folder to change it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-deps.sh
BUILD_DIR=build bash scripts/build.sh -DKEYLOOM_BUILD_TESTS=OFF
count=${1:-16}
dir=${2:-devices}
./build/cli/keyloom batch -n "$count" -o "$dir"
