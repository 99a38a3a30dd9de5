#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgmp-dev libtinyxml-dev libmbedtls-dev
  qt6-base-dev libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  socat xvfb python3
  # The Windows build: MinGW-w64, Wine to run its tests, and what builds
  # TinyXML and GMP from Debian's sources; kivo.exe's icon and its test
  # under Wine on a station's Chinese font, with the symbol font Wine draws
  # the title bar's buttons in.
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 googletest
  dpkg-dev autoconf automake libtool m4
  icoutils fonts-wqy-microhei fonts-wine
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
