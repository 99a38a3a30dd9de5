#!/usr/bin/env bash
# The Windows build from Linux: installs what is missing, builds TinyXML,
# GMP, SQLite and Nettle for both flavours once (scripts/windows-deps.sh), cross-builds
# keyloom.dll, keyloom.exe and kivo.exe into build-win/, runs the Windows tests under
# Wine in one temporary prefix, and leaves build-win/keyloom-<version>-win64.zip.
# Then the same for x86 into build-win32/, whose files are only inspected
# (this machine cannot run 32-bit Windows programs), leaving
# build-win32/keyloom-<version>-win32.zip.
# The comparison with the Linux build uses build/ (made here if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
now() { date +%s; }
# Configures and builds DIR with the MinGW toolchain file TOOLCHAIN; further
# arguments go to CMake.
build_for() {
  local dir=$1 toolchain=$2
  shift 2
  BUILD_DIR=$dir TOOLCHAIN=$toolchain bash scripts/build.sh \
    -DKEYLOOM_BUILD_KIVO="${KEYLOOM_BUILD_KIVO:-ON}" "$@"
}
# Makes DIR's keyloom-<version>-FLAVOUR.zip anew and lists what it holds.
package() {
  local dir=$1 flavour=$2 zip
  rm -f "$dir"/keyloom-*-"$flavour".zip
  (cd "$dir" && cpack -G ZIP --config CPackConfig.cmake >/dev/null)
  zip=$(ls "$dir"/keyloom-*-"$flavour".zip)
  echo "Windows $flavour package: $zip"
  cmake -E tar tf "$zip"
}

t0=$(now)
# Both flavours' libraries in one pass, built side by side.
bash scripts/windows-deps.sh build-win/deps x86_64-w64-mingw32 build-win32/deps i686-w64-mingw32
t1=$(now)

# The Linux half of the comparison: the same driver by name, and the checker.
BUILD_TARGETS="keyloom_cli contract_driver" bash scripts/build.sh -DKEYLOOM_BUILD_TESTS=ON >/dev/null

build_for build-win cmake/mingw-w64-x86_64.cmake -DKEYLOOM_LINUX_BUILD="$PWD/build"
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

package build-win win64
echo "Windows times: dependencies (x64 and x86) $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s, again $((t4 - t3)) s"

# x86: the same build with the i686 compilers; its tests read the files.
t5=$(now)
build_for build-win32 cmake/mingw-w64-i686.cmake
ctest --test-dir build-win32 --output-on-failure -j2
package build-win32 win32
echo "Windows x86 time: $(($(now) - t5)) s"
