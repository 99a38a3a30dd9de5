#!/usr/bin/env bash
# What the test command needs on top of the build (scripts/build-deps.sh):
# test libraries, the sanitizer toolchain, the Windows tooling and the
# packaging tools.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-deps.sh

packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libmbedtls-dev
  clang-14 libclang-rt-14-dev
  socat xvfb
  # The Windows build: MinGW-w64, Wine to run its tests, and what builds
  # TinyXML and GMP from Debian's sources; kivo.exe's icon and its test
  # under Wine on a station's Chinese font, with the symbol font Wine draws
  # the title bar's buttons in.
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 googletest
  dpkg-dev autoconf automake libtool m4
  icoutils fonts-wqy-microhei fonts-wine
  # The Debian packages (scripts/debian.sh) and the Windows installer
  # (scripts/msi.sh).
  debhelper help2man lintian fakeroot wixl msitools
)
bash scripts/apt-install.sh "${packages[@]}"
