#!/usr/bin/env bash
# Installs the built packages on this machine (as root), runs the tool and
# a C program built through pkg-config from /usr, then purges them and
# checks that none of their files, nor their status, is left. Meant for a
# throwaway machine: it refuses to run when any of the packages is already
# installed, since the purge would remove the station's own copy.
set -euo pipefail
cd "$(dirname "$0")/.."
debs=${1:-build-deb}
packages=(libkeyloom1 libkeyloom-dev keyloom kivo)
[ "$(id -u)" -eq 0 ] || { echo "debian-install-test: needs root"; exit 1; }
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
    echo "debian-install-test: $p is installed already; not touching it"
    exit 1
  fi
done

work=$(mktemp -d)
chmod 755 "$work"
purge() {
  apt-get purge -y -qq -o DPkg::Lock::Timeout=600 "${packages[@]}" >/dev/null 2>&1 || true
}
trap 'purge; rm -rf "$work"' EXIT

export DEBIAN_FRONTEND=noninteractive
# The four packages, not their debug symbols.
files=()
for p in "${packages[@]}"; do files+=("$(realpath "$debs")/${p}_"*.deb); done
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${files[@]}" >/dev/null
for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u >"$work/files"

# The tool from /usr/bin: a batch, and its check.
[ "$(command -v keyloom)" = /usr/bin/keyloom ] || { echo "keyloom is not /usr/bin/keyloom"; exit 1; }
/usr/bin/keyloom batch -n 8 -o "$work/devices" 2>/dev/null
/usr/bin/keyloom verify "$work/devices"
[ -f /usr/share/man/man1/keyloom.1.gz ] || { echo "no manual page for keyloom"; exit 1; }
[ -x /usr/bin/kivo ] && [ -f /usr/share/applications/kivo.desktop ] || { echo "kivo not installed"; exit 1; }
ldd /usr/bin/kivo | grep -qE "libkeyloom.so.1 => /(usr/)?lib/" || { echo "kivo does not load the packaged library"; exit 1; }

# A C program against the packaged header and library, nothing else on the path.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/smoke" cli/tests/install_smoke.c $(pkg-config --cflags --libs keyloom)
"$work/smoke" "$work/smoke-devices"
/usr/bin/keyloom verify "$work/smoke-devices"

purge
left=()
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv "not-installed"; then
    left+=("status of $p")
  fi
done
while read -r f; do
  # Shared folders (/usr/bin, /usr/share/icons/hicolor/...) stay; files must not.
  if [ -e "$f" ] && [ ! -d "$f" ]; then left+=("$f"); fi
  if [ -d "$f" ] && [[ "$f" == */keyloom* || "$f" == */kivo* ]]; then left+=("$f"); fi
done <"$work/files"
if [ ${#left[@]} -ne 0 ]; then
  printf 'left after purge: %s\n' "${left[@]}"
  exit 1
fi
echo "Debian packages: installed, used and purged; nothing left"
