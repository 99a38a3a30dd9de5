#!/usr/bin/env bash
# Builds the Windows installer for one flavour of the Windows zip with wixl:
#   bash scripts/msi.sh win64 build-win/keyloom-1.0.0-win64.zip
# leaves keyloom-<version>-<flavour>.msi beside the zip. A per-machine
# install into Program Files\keyloom: the programs (feature Programs, always
# installed), the header, import library and .def (feature Development,
# installed unless left out with ADDLOCAL=Programs), a Start-menu entry for
# Kivo, and the folder on the system PATH. Every version of a flavour shares
# its upgrade code, so a newer one replaces the one installed.
set -euo pipefail
flavour=$1
zip=$(realpath -m "$2")
case $flavour in
  # These codes never change: the upgrade code ties every version of a
  # flavour together, and the two components that hold no file (the PATH
  # entry and the Start-menu entry) keep their identity across versions.
  win64) arch=x64 program_files=ProgramFiles64Folder upgrade_code=7A6910D5-C0BF-4D58-B94D-DF00AF1A5CBC
         path_guid=8AD73789-896F-4BF2-8083-9DF9B608DE81 menu_guid=5DE42626-6FD0-4B2A-B7B8-8EB1494B4335 ;;
  win32) arch=x86 program_files=ProgramFilesFolder upgrade_code=C5A8DEE8-46E6-4F5E-82CC-93091C1B3EC5
         path_guid=BFCEBD11-89B2-41FA-BEDC-1F41C40D5EAF menu_guid=9DE0A192-EEA8-47B1-B8FB-E651EE75B303 ;;
  *) echo "msi.sh: unknown flavour '$flavour' (win64 or win32)"; exit 2 ;;
esac
[ -f "$zip" ] || { echo "msi.sh: no zip '$zip'"; exit 1; }
cd "$(dirname "$0")/.."
version=$(basename "$zip" | sed -n "s/^keyloom-\([0-9.]*\)-$flavour\.zip$/\1/p")
[ -n "$version" ] || { echo "msi.sh: no version in the zip's name '$zip'"; exit 1; }

out=$(dirname "$zip")/keyloom-$version-$flavour.msi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
(cd "$work/files" && cmake -E tar xf "$zip")
# The zip holds one folder named for the package: its files are installed.
top=("$work/files"/*)
if [ ${#top[@]} = 1 ] && [ -d "${top[0]}" ]; then
  mv "${top[0]}"/* "$work/files/" && rmdir "${top[0]}"
fi
# The zip is one flat folder; anything else would be left out silently.
if find "$work/files" -mindepth 2 | grep -q .; then
  echo "msi.sh: the zip has subfolders; the installer expects one flat folder"; exit 1
fi
for f in keyloom.exe kivo.exe keyloom.dll; do
  [ -f "$work/files/$f" ] || { echo "msi.sh: $f is not in the zip"; exit 1; }
done

programs="" development="" components=""
for path in "$work"/files/*; do
  name=$(basename "$path")
  id=f_$(printf '%s' "$name" | tr -c 'A-Za-z0-9_.' '_')
  components+="          <Component Id=\"$id\" Guid=\"*\"><File Id=\"$id\" Name=\"$name\" Source=\"files/$name\" KeyPath=\"yes\"/></Component>
"
  case $name in
    *.h | *.lib | *.def | *.a) development+="      <ComponentRef Id=\"$id\"/>
" ;;
    *) programs+="      <ComponentRef Id=\"$id\"/>
" ;;
  esac
done

cat >"$work/keyloom.wxs" <<WXS
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="keyloom" Language="1033" Version="$version"
           Manufacturer="keyloom" UpgradeCode="$upgrade_code">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description="keyloom $version: device identity provisioning"/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of keyloom is already installed."/>
    <Media Id="1" Cabinet="keyloom.cab" EmbedCab="yes"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="$program_files">
        <Directory Id="INSTALLDIR" Name="keyloom">
$components          <Component Id="c_path" Guid="$path_guid"><CreateFolder/></Component>
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder">
        <Component Id="c_menu" Guid="$menu_guid">
          <Shortcut Id="s_kivo" Name="Kivo" Description="Generate device identity batches"
                    Target="[INSTALLDIR]kivo.exe" WorkingDirectory="INSTALLDIR"/>
          <RegistryValue Root="HKLM" Key="Software\\keyloom" Name="StartMenu" Type="integer"
                         Value="1" KeyPath="yes"/>
        </Component>
      </Directory>
    </Directory>
    <Feature Id="Programs" Title="keyloom and Kivo" Level="1" Absent="disallow">
$programs      <ComponentRef Id="c_path"/>
      <ComponentRef Id="c_menu"/>
    </Feature>
    <Feature Id="Development" Title="Development files" Level="1">
$development    </Feature>
  </Product>
</Wix>
WXS
(cd "$work" && wixl -a "$arch" -o "$out" keyloom.wxs)

# wixl knows no Environment element: the row that puts the folder at the end
# of the system PATH and takes it out again on removal (=-*), and the two
# actions that write and remove it, are added here.
printf '%s\t%s\t%s\t%s\r\n' Environment Name Value Component_ s72 l255 L255 s72 |
  sed '$a Environment\tEnvironment\r' >"$work/Environment.idt"
printf '%s\t%s\t%s\t%s\r\n' e_path '=-*PATH' '[~];[INSTALLDIR]' c_path >>"$work/Environment.idt"
sequence() { echo "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('$1', $2)"; }
(cd "$work" && msibuild "$out" -i Environment.idt \
  -q "$(sequence RemoveEnvironmentStrings 3300)" -q "$(sequence WriteEnvironmentStrings 5200)")
echo "Windows installer: $out"
