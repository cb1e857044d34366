#!/usr/bin/env bash
# make_dist.sh VERSION SOURCE_DIR WIN_DIST OUT_DIR: the Windows packages of
# the builds in WIN_DIST (win32/, win64/), into OUT_DIR:
#   TarvikWS-VERSION-x86.msi, TarvikWS-VERSION-x64.msi  Windows Installer packages
#   TarvikWS-VERSION-windows.zip                         the folder TarvikWS-VERSION/: README.txt,
#                                                        docs/, samples/, win32/, win64/ with
#                                                        register.cmd and unregister.cmd
# With the TARVIK_SIGN_* settings of sign.sh every program and DLL is signed
# before it goes into the packages, and then the packages; without them the
# packages are unsigned, and the output says so.
set -euo pipefail
version=$1 src=$2 windist=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
for f in win32/TarvikWS.dll win32/tarvikws.exe win32/LorvaneSetUP.exe win64/TarvikWS.dll win64/tarvikws.exe; do
  [ -f "$windist/$f" ] || { echo "make_dist: $windist/$f is missing: build the Windows deliverables first (make build)" >&2; exit 1; }
done
signing=$("$here/sign.sh" check)
echo "make_dist: $signing"
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The folder the archive holds, TarvikWS-VERSION/; the packages install the
# same files.
top=$stage/zip/TarvikWS-$version
mkdir -p "$top/docs" "$top/samples" "$top/win32" "$top/win64"

# Texts for Windows: CRLF line ends.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
case $signing in
  unsigned*) signed="This build is UNSIGNED: its programs and packages carry no signature." ;;
  *) signed="This build is signed: its programs and packages carry Authenticode signatures." ;;
esac
sed -e "s/@VERSION@/$version/g" -e "s/@SIGNED@/$signed/" "$here/README.txt.in" >"$stage/README.in"
crlf "$stage/README.in" "$top/README.txt"
crlf "$src/docs/com-reference.md" "$top/docs/com-reference.txt"
crlf "$src/docs/windows.md" "$top/docs/windows.txt"
samples=(session.vbs TarvikWS.bas TarvikWS.cs)
for f in "${samples[@]}"; do crlf "$src/samples/$f" "$top/samples/$f"; done

# The programs, signed here (when signing is set) before any package holds
# them. LorvaneSetUP.exe is a 32-bit program and ships with the 32-bit build.
for f in TarvikWS.dll tarvikws.exe; do
  cp "$windist/win32/$f" "$top/win32/"
  cp "$windist/win64/$f" "$top/win64/"
done
cp "$windist/win32/LorvaneSetUP.exe" "$top/win32/"
programs=("$top"/win32/*.exe "$top"/win32/*.dll "$top"/win64/*.exe "$top"/win64/*.dll)
case $signing in unsigned*) ;; *) "$here/sign.sh" "${programs[@]}" ;; esac

python3 "$src/setup/make_icon.py" "$stage/TarvikWS.ico"
for arch in x86 x64; do
  build=win32; [ $arch = x64 ] && build=win64
  extra=()
  [ $arch = x86 ] && extra+=(--file "LorvaneSetUP.exe=$top/win32/LorvaneSetUP.exe")
  for f in "${samples[@]}"; do extra+=(--file "samples/$f=$top/samples/$f"); done
  python3 "$here/make_msi.py" --arch $arch --version "$version" --idl "$src/com/TarvikWS.idl" \
    --icon "$stage/TarvikWS.ico" \
    --file "TarvikWS.dll=$top/$build/TarvikWS.dll" \
    --file "tarvikws.exe=$top/$build/tarvikws.exe" \
    "${extra[@]}" \
    --file "README.txt=$top/README.txt" \
    --file "com-reference.txt=$top/docs/com-reference.txt" \
    --file "windows.txt=$top/docs/windows.txt" \
    --output "$stage/TarvikWS-$version-$arch.msi"
  case $signing in unsigned*) ;; *) "$here/sign.sh" "$stage/TarvikWS-$version-$arch.msi" ;; esac
done

# The archive's scripts.
regsvr_win32='rem The 32-bit regsvr32: SysWOW64 on 64-bit Windows, System32 on 32-bit Windows.
set "regsvr=%SystemRoot%\System32\regsvr32.exe"
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" set "regsvr=%SystemRoot%\SysWOW64\regsvr32.exe"'
regsvr_win64='rem The 64-bit regsvr32: System32, which a 32-bit prompt sees as Sysnative.
set "regsvr=%SystemRoot%\System32\regsvr32.exe"
if exist "%SystemRoot%\Sysnative\regsvr32.exe" set "regsvr=%SystemRoot%\Sysnative\regsvr32.exe"'
for build in win32 win64; do
  bits="32-bit"; block=$regsvr_win32
  [ $build = win64 ] && { bits="64-bit"; block=$regsvr_win64; }
  for cmd in register unregister; do
    t=$(cat "$here/$cmd.cmd.in")
    t=${t//@BITS@/$bits}
    t=${t//@REGSVR@/$block}
    printf '%s\n' "$t" >"$stage/$cmd.in"
    crlf "$stage/$cmd.in" "$top/$build/$cmd.cmd"
  done
done
zip=$stage/TarvikWS-$version-windows.zip
(cd "$stage/zip" && cmake -E tar cf "$zip" --format=zip --mtime=2000-01-01 "TarvikWS-$version")

# Into OUT_DIR only once everything was made (and signed).
for f in TarvikWS-$version-x86.msi TarvikWS-$version-x64.msi TarvikWS-$version-windows.zip; do
  cp "$stage/$f" "$out/$f.tmp"
  mv -f "$out/$f.tmp" "$out/$f"
done
state=signed; case $signing in unsigned*) state=unsigned ;; esac
echo "make_dist: $out/TarvikWS-$version-x86.msi, -x64.msi, -windows.zip ($state)"
