#!/usr/bin/env bash
# The Windows build from Linux: installs what is missing, builds TinyXML
# and GMP for Windows once (scripts/windows-deps.sh), cross-builds
# keyloom.dll, keyloom.exe and kivo.exe into build-win/, runs the Windows tests under
# Wine in one temporary prefix, and leaves build-win/keyloom-<version>-win64.zip.
# The comparison with the Linux build uses build/ (made here if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
now() { date +%s; }

t0=$(now)
bash scripts/windows-deps.sh build-win/deps
t1=$(now)

# The Linux half of the comparison: the same driver by name, and the checker.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DKEYLOOM_WERROR=ON >/dev/null
fi
cmake --build build --target keyloom_cli contract_driver >/dev/null

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DKEYLOOM_WERROR=ON -DKEYLOOM_BUILD_KIVO="${KEYLOOM_BUILD_KIVO:-ON}" \
  -DKEYLOOM_LINUX_BUILD="$PWD/build" >/dev/null
cmake --build build-win
t2=$(now)

# One Wine prefix for the whole run, kept alive between the tests and
# gone with everything Wine started when the run ends.
prefix_root=$(mktemp -d)
export WINEPREFIX=$prefix_root/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$prefix_root"
}
trap finish EXIT
wineboot -i >/dev/null 2>&1 || true
# An idle server that stays: the tests' Wine programs start without waiting
# for one. wineboot's session is ours and ends by itself; the bound is for a
# broken Wine.
idle_server() {
  timeout 120 wineserver -w
  wineserver -p5
}
idle_server
ctest --test-dir build-win --output-on-failure -j2
t3=$(now)
# Once more in the same tree and from the same start, as a developer's second
# run: CTest now starts the slowest and any failed tests first, so a test that
# depends on the order of the others fails here.
wineserver -k 2>/dev/null || true
idle_server
ctest --test-dir build-win --output-on-failure -j2
t4=$(now)

rm -f build-win/keyloom-*-win64.zip
(cd build-win && cpack -G ZIP --config CPackConfig.cmake >/dev/null)
zip=$(ls build-win/keyloom-*-win64.zip)
echo "Windows package: $zip"
cmake -E tar tf "$zip"
echo "Windows times: dependencies $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s, again $((t4 - t3)) s"
