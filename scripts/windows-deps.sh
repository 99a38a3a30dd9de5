#!/usr/bin/env bash
# Builds TinyXML, GMP, SQLite and Nettle for HOST (x86_64-w64-mingw32 or
# i686-w64-mingw32) as static libraries from Debian's own source packages
# (same versions and patches as the Linux build) into PREFIX (default
# build-win/deps). Several PREFIX HOST pairs build in one pass: the sources
# are fetched and prepared once, then every flavour builds at the same time.
# Does nothing for a prefix that already holds a complete build of the same
# source versions.
# Usage: windows-deps.sh [PREFIX [HOST]] [PREFIX HOST]...
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 0 ] && set -- build-win/deps
[ $# -eq 1 ] && set -- "$1" x86_64-w64-mingw32
jobs=${JOBS:-2}
# configure, libtool and make's recipes run under dash, as on Debian's own
# builds: GMP starts libtool's 12,000-line script once per object (some 700
# per flavour), and dash gets through it in half bash's time.
export CONFIG_SHELL=/bin/dash

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

# Source versions come from the installed Linux packages, so both builds
# match. The native architecture's package by name: with the i386 one
# installed beside it, a bare name prints both versions run together.
arch=$(dpkg --print-architecture)
version_of() { dpkg-query -W -f='${source:Version}' "$1:$arch"; }
tinyxml_ver=$(version_of libtinyxml-dev)
gmp_ver=$(version_of libgmp-dev)
sqlite_ver=$(version_of libsqlite3-dev)
nettle_ver=$(version_of nettle-dev)
stamp_text() { echo "tinyxml $tinyxml_ver gmp $gmp_ver sqlite3 $sqlite_ver nettle $nettle_ver host $1 fat"; }

# The flavours whose prefix is missing or stale.
prefixes=() hosts=()
while [ $# -gt 0 ]; do
  prefix=$(realpath -m "$1") host=${2:?"windows-deps.sh: $1 has no HOST"}
  shift 2
  if [ "$(cat "$prefix/.complete" 2>/dev/null)" != "$(stamp_text "$host")" ]; then
    prefixes+=("$prefix") hosts+=("$host")
  fi
done
[ ${#prefixes[@]} -eq 0 ] && exit 0
work=$(dirname "${prefixes[0]}")/deps-src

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

rm -rf "$work" "${prefixes[@]}"
mkdir -p "$work"
cd "$work"
sources=("tinyxml=$tinyxml_ver" "gmp=$gmp_ver" "sqlite3=$sqlite_ver" "nettle=$nettle_ver")
apt-get source -qq "${sources[@]}" >/dev/null 2>&1 || apt-get source -q "${sources[@]}"
tx=$PWD/$(find . -maxdepth 1 -type d -name 'tinyxml-*' -printf '%f\n' | head -n 1)
g=$PWD/$(find . -maxdepth 1 -type d -name 'gmp-*' -printf '%f\n' | head -n 1)
sq=$PWD/$(find . -maxdepth 1 -type d -name 'sqlite3-*' -printf '%f\n' | head -n 1)
nt=$PWD/$(find . -maxdepth 1 -type d -name 'nettle-*' -printf '%f\n' | head -n 1)

# Jobs run in the background, each with its output in a log of its own
# (set -e holds inside them); finish waits for them all and shows the end
# of every failed one's log.
pids=() logs=()
start() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!) logs+=("$log")
}
finish() {
  local i failed=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      tail -n 60 "${logs[$i]}"
      echo "windows-deps.sh: failed, see ${logs[$i]}"
      failed=1
    fi
  done
  pids=() logs=()
  return $failed
}

# What every flavour shares, prepared once and side by side:
# GMP: Debian's tree lacks doc/, so the build files are regenerated.
# SQLite: Debian's tree holds the separate sources; the single-file
# amalgamation (sqlite3.c, any platform's code in it) is made by its own
# build with the machine's compiler and tclsh.
prepare_sqlite() {
  mkdir -p "$work/sqlite-amalgamation"
  cd "$work/sqlite-amalgamation"
  "$CONFIG_SHELL" "$sq/configure" --disable-tcl
  make sqlite3.c
}
start "$work/gmp-autoreconf.log" bash -c "cd '$g' && autoreconf -fi"
start "$work/sqlite-amalgamation.log" prepare_sqlite
finish

# One flavour, from the shared sources, in build folders of its own.
build_flavour() {
  local host=$1 prefix=$2 b=$work/build-$1
  local tools=(CC="$host-gcc-posix" AR="$host-ar" NM="$host-nm" RANLIB="$host-ranlib" CC_FOR_BUILD=gcc)
  mkdir -p "$b/tinyxml" "$b/sqlite" "$b/gmp" "$b/nettle" "$prefix/lib" "$prefix/include"

  # TinyXML: its four sources with Debian's patches (applied by apt-get
  # source), built with the STL like Debian's libtinyxml.
  for f in tinyxml tinystr tinyxmlerror tinyxmlparser; do
    "$host-g++-posix" -O2 -DTIXML_USE_STL -c "$tx/$f.cpp" -o "$b/tinyxml/$f.o"
  done
  "$host-ar" rcs "$prefix/lib/libtinyxml.a" "$b"/tinyxml/*.o
  cp "$tx/tinyxml.h" "$tx/tinystr.h" "$prefix/include/"

  # SQLite: serialized threading and deleted content overwritten, as
  # Debian builds it; no extension loading, which the library never uses.
  "$host-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_MAX_SCHEMA_RETRY=25 \
    -DSQLITE_OMIT_LOAD_EXTENSION -c "$work/sqlite-amalgamation/sqlite3.c" -o "$b/sqlite/sqlite3.o"
  "$host-ar" rcs "$prefix/lib/libsqlite3.a" "$b/sqlite/sqlite3.o"
  cp "$work/sqlite-amalgamation/sqlite3.h" "$prefix/include/"

  # Nettle: only libnettle (the hashes); without the public-key half, which
  # would need GMP, and in portable C: a digest of a few hundred bytes per
  # device gains nothing from assembly, and the x86 flavour is never run here.
  (
    cd "$b/nettle"
    "$CONFIG_SHELL" "$nt/configure" --host="$host" --prefix="$prefix" --disable-shared --enable-static --disable-public-key \
      --disable-assembler --disable-documentation --disable-openssl "${tools[@]}"
    make -j"$jobs" libnettle.a
    make install-headers install-static
  )

  # GMP: --enable-fat picks the fastest code for the station's CPU at run time.
  # Only the integers, their limbs and the random states, all the library
  # and its tests call: the rationals, the floats and GMP's printf and scanf
  # (a fifth of its objects) are left out.
  (
    cd "$b/gmp"
    "$CONFIG_SHELL" "$g/configure" --host="$host" --enable-static --disable-shared --enable-fat --prefix="$prefix" "${tools[@]}"
    local integers_only=(SUBDIRS="mpn mpz rand" MPQ_OBJECTS= MPF_OBJECTS= PRINTF_OBJECTS= SCANF_OBJECTS=)
    make -j"$jobs" "${integers_only[@]}"
    make "${integers_only[@]}" install
  )
}
for i in "${!hosts[@]}"; do
  start "$work/build-${hosts[$i]}.log" build_flavour "${hosts[$i]}" "${prefixes[$i]}"
done
finish

for i in "${!hosts[@]}"; do
  stamp_text "${hosts[$i]}" >"${prefixes[$i]}/.complete"
done
