#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test
# through CTest; then the Windows build with its tests under Wine
# (scripts/windows.sh, x64 and x86) and the Windows installer; the 32-bit
# Linux suite under qemu (scripts/i386.sh); the Debian packages;
# then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (any report stops the run), and a bounded
# fuzzing run of every parser (FUZZ_SECONDS per target, 0 to leave it out).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
# Marks where each stage begins, with the time spent so far.
stage() { echo "== $1 (after $(($(date +%s) - start)) s)"; }
version() { sed -n 's/^project(keyloom VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt; }
stage "dependencies"
bash scripts/deps.sh
export KEYLOOM_DEPS_READY=1
# The Windows libraries (both flavours) build in the background beside the
# Linux stage, which leaves cores idle while its tests wait; the Windows
# stage waits for them, and their failure fails the run. One job per
# flavour, so the Linux suite keeps the two cores it counts on.
mkdir -p build-win
JOBS=1 bash scripts/windows-deps.sh build-win/deps x86_64-w64-mingw32 build-win32/deps i686-w64-mingw32 \
  >build-win/deps.log 2>&1 &
windows_deps=$!
stage "Linux build and suite"
# The main job may have configured build/ without the tests.
BUILD_DIR=build bash scripts/build.sh -DKEYLOOM_BUILD_TESTS=ON
ctest --test-dir build --output-on-failure -j2

# The Windows build: cross-built, its tests run under Wine, the zip made;
# then the x86 one, built and inspected.
stage "Windows build and suite"
wait $windows_deps || { tail -n 80 build-win/deps.log; echo "the Windows libraries failed to build (build-win/deps.log)"; exit 1; }
stage "Windows build and suite (libraries ready)"
bash scripts/windows.sh
# The Windows installer, one line per flavour of the zip: built, then
# installed, used, upgraded and removed under Wine.
stage "Windows installer"
bash scripts/msi-test.sh win64 "build-win/keyloom-$(version)-win64.zip"

# The Debian packages, built without the suite (run above), lintian-clean;
# installed, used and purged when KEYLOOM_SYSTEM_INSTALL_TESTS=1 (CI).
stage "Debian packages"
bash scripts/debian.sh

# The 32-bit Linux build: the portable suite and key generation under qemu.
stage "32-bit Linux suite"
bash scripts/i386.sh

# Sanitizer errors abort (-fno-sanitize-recover); the options add stacks.
# clang's sanitizers, beside the GCC build above: a second compiler's
# warnings, and it builds sanitized code in a good deal less time than GCC.
# The same tree holds the fuzz targets, built here with the rest.
stage "sanitizer build and suite"
bash scripts/sanitized.sh
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j2

if [ "${FUZZ_SECONDS:-30}" != 0 ]; then
  stage "fuzzing"
  bash scripts/fuzz.sh
fi
stage "done"
