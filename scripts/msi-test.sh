#!/usr/bin/env bash
# The Windows installer under Wine, for one flavour of the Windows zip:
#   bash scripts/msi-test.sh win64 build-win/keyloom-1.0.0-win64.zip [build/cli/keyloom]
# builds the installer (scripts/msi.sh), installs it quietly, checks the
# files, the Start-menu entry and the PATH, runs keyloom.exe batch from the
# install folder and checks its batch with the Linux keyloom verify; then
# installs a later version over it (which must replace it) and removes that,
# after which nothing it installed may be left.
set -euo pipefail
flavour=$1
zip=$(realpath -m "$2")
linux_keyloom=${3:+$(realpath "$3")}
cd "$(dirname "$0")/.."
linux_keyloom=${linux_keyloom:-$PWD/build/cli/keyloom}
bash scripts/msi.sh "$flavour" "$zip"
version=$(basename "$zip" | sed -n "s/^keyloom-\([0-9.]*\)-$flavour\.zip$/\1/p")
msi=$(dirname "$zip")/keyloom-$version-$flavour.msi

root=$(mktemp -d)
export WINEPREFIX=$root/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
finish() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$root"
}
trap finish EXIT
fail() { echo "msi-test ($flavour): $*"; exit 1; }

# A later version from the same files, for the upgrade (Windows Installer
# compares only the first three fields: the third goes up).
later_version=${version%.*}.$((${version##*.} + 1))
mkdir -p "$root/later"
cp "$zip" "$root/later/keyloom-$later_version-$flavour.zip"
bash scripts/msi.sh "$flavour" "$root/later/keyloom-$later_version-$flavour.zip" >/dev/null
later_msi=$root/later/keyloom-$later_version-$flavour.msi

wineboot -i >/dev/null 2>&1 || true
wineserver -w
case $flavour in
  win64) program_files="$WINEPREFIX/drive_c/Program Files" ;;
  win32) program_files="$WINEPREFIX/drive_c/Program Files (x86)" ;;
esac
dir="$program_files/keyloom"
# Wine puts a per-machine shortcut into the installing user's menu, Windows
# into the common one: either counts, and neither may be left.
menus=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kivo.lnk"
       "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kivo.lnk")
menu_entries() { local n=0 m; for m in "${menus[@]}"; do [ -f "$m" ] && n=$((n + 1)); done; echo $n; }
env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
# Wine's removal leaves the separator behind (";;"): empty entries do not count.
system_path() {
  wine reg query "$env_key" /v PATH 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_[A-Z_]*SZ *//p' |
    tr -s ';' | sed 's/;$//'
}
installed_products() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | grep -c 'DisplayName.*REG_SZ *keyloom$' || true
}
path_before=$(system_path)

wine msiexec /i "$(winepath -w "$msi")" /qn || fail "msiexec /i exited $?"
wineserver -w

# Every file of the zip, byte for byte, and nothing else.
unpacked=$root/unpacked
mkdir "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip")
top=("$unpacked"/*)
if [ ${#top[@]} = 1 ] && [ -d "${top[0]}" ]; then
  mv "${top[0]}"/* "$unpacked/" && rmdir "${top[0]}"
fi
diff -r "$unpacked" "$dir" || fail "the install folder differs from the zip"
[ "$(menu_entries)" = 1 ] || fail "no Start-menu entry for Kivo"
system_path | grep -qiF 'C:\Program Files' || fail "the install folder is not on the system PATH: $(system_path)"
[ "$(installed_products)" = 1 ] || fail "not listed once among the installed programs"

# From a command prompt anywhere: found on the PATH.
(cd "$root" && wine cmd /c "keyloom.exe --version" | tr -d '\r' | grep -qx "keyloom $version") ||
  fail "keyloom.exe is not reachable from a command prompt"

# A batch from the install folder, checked on Linux.
(cd "$dir" && wine ./keyloom.exe batch -n 16 -o "$(winepath -w "$root/devices")" 2>/dev/null) ||
  fail "keyloom.exe batch failed"
# Windows guards the private keys with an access list, which Wine maps to no
# Unix mode; verify's owner-only rule is Linux's.
chmod 600 "$root/devices/privateKeys.csv"
"$linux_keyloom" verify "$root/devices" >/dev/null || fail "the batch does not pass verify"

# A later version replaces this one.
wine msiexec /i "$(winepath -w "$later_msi")" /qn || fail "the later version did not install"
wineserver -w
[ "$(installed_products)" = 1 ] || fail "the later version did not replace the earlier one"
[ -f "$dir/keyloom.exe" ] || fail "the later version left no keyloom.exe"

# Removal leaves nothing: no folder, no menu entry, the PATH as before.
wine msiexec /x "$(winepath -w "$later_msi")" /qn || fail "msiexec /x exited $?"
wineserver -w
[ ! -e "$dir" ] || fail "left after removal: $(find "$dir")"
[ "$(menu_entries)" = 0 ] || fail "the Start-menu entry is left after removal"
[ "$(system_path)" = "$path_before" ] || fail "PATH after removal: $(system_path), before: $path_before"
[ "$(installed_products)" = 0 ] || fail "still listed among the installed programs"
wine reg query 'HKLM\Software\keyloom' >/dev/null 2>&1 && fail "HKLM\\Software\\keyloom is left"
echo "Windows installer ($flavour): installed, used, upgraded and removed; nothing left"
