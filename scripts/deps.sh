#!/usr/bin/env bash
# What the test command needs on top of the build (scripts/build-deps.sh):
# test libraries, the sanitizer toolchain, the Windows tooling and the
# packaging tools.
set -euo pipefail
cd "$(dirname "$0")/.."
# The test command installs once and tells the scripts it calls.
[ "${KEYLOOM_DEPS_READY:-0}" = 1 ] && exit 0
bash scripts/build-deps.sh

packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libmbedtls-dev
  clang-14 libclang-rt-14-dev
  socat xvfb python3
  # The lot server's tests start a throwaway PostgreSQL cluster.
  postgresql
  # The Windows build: MinGW-w64, Wine to run its tests, and what builds
  # TinyXML, GMP, SQLite and Nettle from Debian's sources (tcl: SQLite's
  # build makes its single-file source with tclsh); kivo.exe's icon and its test
  # under Wine on a station's Chinese font, with the symbol font Wine draws
  # the title bar's buttons in.
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 googletest
  dpkg-dev autoconf automake libtool m4 tcl
  icoutils fonts-wqy-microhei fonts-wine
  # The Debian packages (scripts/debian.sh) and the Windows installer
  # (scripts/msi.sh).
  debhelper help2man lintian fakeroot wixl msitools
)

# The tests' 32-bit builds: the x86 Windows flavour (MinGW-w64 i686) and
# the i386 Linux suite under qemu's user-mode emulator (g++-multilib and
# the :i386 development packages). qemu is called per program only, never
# registered for i386 programs system-wide.
packages+=(
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  qemu-user-static g++-multilib
  libgmp-dev:i386 libtinyxml-dev:i386 libsqlite3-dev:i386 nettle-dev:i386 libmbedtls-dev:i386 libgtest-dev:i386 libgmock-dev:i386
)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
bash scripts/apt-install.sh "${packages[@]}"
