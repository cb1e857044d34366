#!/usr/bin/env bash
# make_dist.sh VERSION SOURCE_DIR WIN_DIST OUT_DIR: the Windows packages of
# the builds in WIN_DIST (win32/, win64/), into OUT_DIR:
#   TarvikWS-VERSION-x86.msi, TarvikWS-VERSION-x64.msi  Windows Installer packages
#   TarvikWS-VERSION-windows.zip                         README.txt, docs/, win32/, win64/
#                                                        with register.cmd/unregister.cmd
set -euo pipefail
version=$1 src=$2 windist=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
for f in win32/TarvikWS.dll win32/tarvikws.exe win32/LorvaneSetUP.exe win64/TarvikWS.dll win64/tarvikws.exe; do
  [ -f "$windist/$f" ] || { echo "make_dist: $windist/$f is missing: build the Windows deliverables first (make build)" >&2; exit 1; }
done
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Texts for Windows: CRLF line ends.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
mkdir -p "$stage/docs"
sed "s/@VERSION@/$version/g" "$here/README.txt.in" >"$stage/README.in"
crlf "$stage/README.in" "$stage/README.txt"
crlf "$src/docs/com-reference.md" "$stage/docs/com-reference.txt"
crlf "$src/docs/windows.md" "$stage/docs/windows.txt"

for arch in x86 x64; do
  build=win32; [ $arch = x64 ] && build=win64
  python3 "$here/make_msi.py" --arch $arch --version "$version" --idl "$src/com/TarvikWS.idl" \
    --file "TarvikWS.dll=$windist/$build/TarvikWS.dll" \
    --file "tarvikws.exe=$windist/$build/tarvikws.exe" \
    --file "README.txt=$stage/README.txt" \
    --file "com-reference.txt=$stage/docs/com-reference.txt" \
    --output "$out/TarvikWS-$version-$arch.msi"
done

# The archive.
regsvr_win32='rem The 32-bit regsvr32: SysWOW64 on 64-bit Windows, System32 on 32-bit Windows.
set "regsvr=%SystemRoot%\System32\regsvr32.exe"
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" set "regsvr=%SystemRoot%\SysWOW64\regsvr32.exe"'
regsvr_win64='rem The 64-bit regsvr32: System32, which a 32-bit prompt sees as Sysnative.
set "regsvr=%SystemRoot%\System32\regsvr32.exe"
if exist "%SystemRoot%\Sysnative\regsvr32.exe" set "regsvr=%SystemRoot%\Sysnative\regsvr32.exe"'
z=$stage/zip
mkdir -p "$z"
cp "$stage/README.txt" "$z/"
cp -r "$stage/docs" "$z/docs"
for build in win32 win64; do
  mkdir -p "$z/$build"
  cp "$windist/$build/TarvikWS.dll" "$windist/$build/tarvikws.exe" "$z/$build/"
  # The set-up placeholder is a 32-bit program; it ships beside both builds.
  cp "$windist/win32/LorvaneSetUP.exe" "$z/$build/"
  bits="32-bit"; block=$regsvr_win32
  [ $build = win64 ] && { bits="64-bit"; block=$regsvr_win64; }
  for cmd in register unregister; do
    t=$(cat "$here/$cmd.cmd.in")
    t=${t//@BITS@/$bits}
    t=${t//@REGSVR@/$block}
    printf '%s\n' "$t" >"$stage/$cmd.in"
    crlf "$stage/$cmd.in" "$z/$build/$cmd.cmd"
  done
done
zip=$out/TarvikWS-$version-windows.zip
(cd "$z" && cmake -E tar cf "$zip.tmp" --format=zip --mtime=2000-01-01 README.txt docs win32 win64)
mv -f "$zip.tmp" "$zip"
echo "make_dist: $out/TarvikWS-$version-x86.msi, -x64.msi, -windows.zip"
