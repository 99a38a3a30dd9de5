#!/usr/bin/env bash
# Builds the Debian packages (libkeyloom1, libkeyloom-dev, keyloom, kivo)
# from a copy of the tree, so the tree itself stays clean, into build-deb/,
# and checks them with lintian (any error fails). The package build runs the
# suite only with KEYLOOM_DEB_CHECK=1: the test command has run it already.
# With KEYLOOM_SYSTEM_INSTALL_TESTS=1 (CI, as root on a throwaway machine)
# the packages are then installed, used and purged (scripts/debian-install-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$PWD/build-deb

# The package's version is the project's.
project=$(sed -n 's/^project(keyloom VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packaged=$(dpkg-parsechangelog -S Version | sed 's/-[^-]*$//')
[ "$project" = "$packaged" ] ||
  { echo "debian/changelog is at $packaged, the project at $project: add a changelog entry"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/keyloom
mkdir "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # What is in the tree now, committed or not, without ignored build output.
  # (Files deleted but not yet committed are still listed: skipped.)
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"
else
  tar -cf - --exclude=./build\* --exclude=./devices . | tar -xf - -C "$src"
fi

opts=() profiles=()
if [ "${KEYLOOM_DEB_CHECK:-0}" != 1 ]; then
  opts=(nocheck) profiles=(-Pnocheck)
fi
t0=$(date +%s)
(cd "$src" && DEB_BUILD_OPTIONS="${opts[*]} parallel=$(nproc)" \
  dpkg-buildpackage -b -us -uc "${profiles[@]}" >"$work/build.log" 2>&1) ||
  { tail -n 60 "$work/build.log"; echo "dpkg-buildpackage failed"; exit 1; }
t1=$(date +%s)

rm -rf "$out"
mkdir -p "$out"
mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out"/
cp "$work/build.log" "$out"/

# Errors fail the build; the warnings that remain are listed.
lintian --fail-on error --tag-display-limit 0 "$out"/*.changes | tee "$out/lintian.txt"
t2=$(date +%s)
ls -l "$out"/*.deb
echo "Debian packages: build $((t1 - t0)) s, lintian $((t2 - t1)) s"

if [ "${KEYLOOM_SYSTEM_INSTALL_TESTS:-0}" = 1 ]; then
  bash scripts/debian-install-test.sh "$out"
fi
