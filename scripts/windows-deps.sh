#!/usr/bin/env bash
# Builds TinyXML and GMP for HOST (x86_64-w64-mingw32 or i686-w64-mingw32)
# as static libraries from Debian's own source packages (same versions and
# patches as the Linux build) into PREFIX (default build-win/deps). Does
# nothing when the prefix already holds a complete build of the same source
# versions. Usage: windows-deps.sh [PREFIX [HOST]]
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(realpath -m "${1:-build-win/deps}")
work=$(dirname "$prefix")/deps-src
host=${2:-x86_64-w64-mingw32}
jobs=${JOBS:-2}

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

# Source versions come from the installed Linux packages, so both builds
# match. The native architecture's package by name: with the i386 one
# installed beside it, a bare name prints both versions run together.
arch=$(dpkg --print-architecture)
tinyxml_ver=$(dpkg-query -W -f='${source:Version}' "libtinyxml-dev:$arch")
gmp_ver=$(dpkg-query -W -f='${source:Version}' "libgmp-dev:$arch")
stamp_text="tinyxml $tinyxml_ver gmp $gmp_ver host $host fat"
stamp=$prefix/.complete
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; then
  exit 0
fi

# apt-get source needs deb-src entries; add them beside the deb ones once.
if ! apt-get source --print-uris tinyxml >/dev/null 2>&1; then
  src_list=/etc/apt/sources.list.d/debian-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.list >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
fi

rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/lib" "$prefix/include"
cd "$work"
apt-get source -qq "tinyxml=$tinyxml_ver" "gmp=$gmp_ver" >/dev/null 2>&1 ||
  apt-get source -q "tinyxml=$tinyxml_ver" "gmp=$gmp_ver"

# TinyXML: its four sources with Debian's patches (applied by apt-get source),
# built with the STL like Debian's libtinyxml.
tx=$(find . -maxdepth 1 -type d -name 'tinyxml-*' | head -n 1)
for f in tinyxml tinystr tinyxmlerror tinyxmlparser; do
  "$host-g++-posix" -O2 -DTIXML_USE_STL -c "$tx/$f.cpp" -o "$tx/$f.o"
done
"$host-ar" rcs "$prefix/lib/libtinyxml.a" "$tx"/tinyxml.o "$tx"/tinystr.o "$tx"/tinyxmlerror.o "$tx"/tinyxmlparser.o
cp "$tx/tinyxml.h" "$tx/tinystr.h" "$prefix/include/"

# GMP: Debian's tree lacks doc/, so the build files are regenerated first.
# --enable-fat picks the fastest code for the station's CPU at run time.
g=$(find . -maxdepth 1 -type d -name 'gmp-*' | head -n 1)
(
  cd "$g"
  autoreconf -fi >/dev/null 2>&1
  ./configure -q --host=$host --enable-static --disable-shared --enable-fat \
    --prefix="$prefix" CC="$host-gcc-posix" AR="$host-ar" NM="$host-nm" RANLIB="$host-ranlib" \
    CC_FOR_BUILD=gcc >/dev/null
  make -s -j"$jobs" >/dev/null 2>&1 || make -j"$jobs"
  make -s install >/dev/null
)

echo "$stamp_text" >"$stamp"
