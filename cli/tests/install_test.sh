#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a small C
# program against the installed header and library through pkg-config, and
# runs the installed tool on what it made.
set -euo pipefail
build_dir=$1
source_dir=$2
cc=${3:-cc}
extra_cflags=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name keyloom.pc -print -quit)
[ -n "$pc" ] || { echo "keyloom.pc not installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
pkg-config --exists keyloom
libdir=$(pkg-config --variable=libdir keyloom)
[ -f "$(pkg-config --variable=includedir keyloom)/keyloom.h" ] || { echo "header not under includedir"; exit 1; }

# A versioned library with its soname, and the development link.
soname=$(readelf -d "$libdir/libkeyloom.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libkeyloom.so.1" ] || { echo "soname is '$soname'"; exit 1; }
[ -f "$libdir/$soname" ] || { echo "$soname missing"; exit 1; }
[ "$(pkg-config --modversion keyloom)" = "$(ls "$libdir"/libkeyloom.so.*.*.* | sed 's/.*libkeyloom\.so\.//')" ] ||
  { echo "pkg-config version differs from the library's"; exit 1; }

# shellcheck disable=SC2046
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror $extra_cflags -o "$work/smoke" "$source_dir/install_smoke.c" $(pkg-config --cflags --libs keyloom)
LD_LIBRARY_PATH="$libdir" "$work/smoke" "$work/devices"

"$prefix/bin/keyloom" --version
LD_LIBRARY_PATH="$libdir" "$prefix/bin/keyloom" verify "$work/devices"
