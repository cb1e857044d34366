#!/usr/bin/env bash
# msi_installdir_test.sh ARCH: a package of ARCH (x86 or x64) installed into a
# folder of the caller's choice (INSTALLDIR), under Wine in a prefix on which
# nothing was installed (with-wine.sh --fresh) and against the simulator
# (with-sim.sh): every file of the package lands in that folder and none in
# Program Files, the registration names the DLL there, the installed
# samples\session.vbs runs its session, a repair puts back files that were
# deleted, and removal leaves neither the folder nor the classes. The
# environment is msi_test.sh's. The last line is the success line; a check
# that fails prints "FAIL ...".
set -euo pipefail
arch=$1
: "${WINEPREFIX:?msi_installdir_test.sh runs inside with-wine.sh --fresh}"
: "${TARVIK_SIM_URL:?needs the simulator (with-sim.sh)}"
src=${TARVIK_SOURCE_DIR:?} version=${TARVIK_VERSION:?} msidir=${TARVIK_MSI_DIR:?}
fail() { echo "FAIL $*"; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

loader=wine sys='C:\windows\syswow64' pf="Program Files (x86)"
if [ "$arch" = x64 ]; then
  sys='C:\windows\system32' pf="Program Files"
  for l in "${WINE64:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
    if [ -n "$l" ] && [ -x "$l" ]; then loader=$l; break; fi
  done
fi
msi=$msidir/TarvikWS-$version-$arch.msi
[ -f "$msi" ] || fail "$msi is missing: make dist builds it"
msiexec() {
  local rc=0
  "$loader" "$sys\\msiexec.exe" "$@" /qn >/dev/null 2>&1 || rc=$?
  [ $rc = 0 ] || fail "msiexec $* ended with $rc"
}
script() {  # script FILE SUCCESS_LINE ARGS...
  local out last
  out=$("$loader" "$sys\\cscript.exe" //nologo "$1" "${@:3}" 2>&1 | tr -d '\r') || true
  last=$(printf '%s\n' "$out" | sed '/^[[:space:]]*$/d' | tail -n 1)
  [ "$last" = "$2" ] || { printf '%s\n' "$out"; fail "$1 did not finish with '$2'"; }
}

# The files the package installs, below INSTALLDIR, as its File table says.
files=$(python3 - "$msi" "$src" <<'EOF'
import sys
sys.path.insert(0, sys.argv[2] + "/packaging")
import check_msi
dirs = {d["Directory"]: d for d in check_msi.table(sys.argv[1], "Directory")}
comps = {c["Component"]: c for c in check_msi.table(sys.argv[1], "Component")}
for f in check_msi.table(sys.argv[1], "File"):
    d, parts = comps[f["Component_"]]["Directory_"], [f["FileName"].split("|")[-1]]
    while d != "INSTALLDIR":
        parts.insert(0, dirs[d]["DefaultDir"].split("|")[-1])
        d = dirs[d]["Directory_Parent"]
    print("/".join(parts))
EOF
)
[ -n "$files" ] || fail "no files in $msi"
clsid=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1] + "/packaging"); import make_msi
print(dict(make_msi.read_idl(sys.argv[2])[2])["TarvikWS"])' "$src" "$src/com/TarvikWS.idl")

dir_win='C:\Line of Business\TarvikWS'
dir=$WINEPREFIX/drive_c/Line\ of\ Business/TarvikWS
msiexec /i "$(winpath "$msi")" "INSTALLDIR=$dir_win"
while IFS= read -r f; do
  [ -f "$dir/$f" ] || fail "$f is not in INSTALLDIR ($dir_win)"
done <<<"$files"
[ -e "$WINEPREFIX/drive_c/$pf/TarvikWS" ] && fail "files went to C:\\$pf\\TarvikWS as well"
server=$("$loader" reg query "HKLM\\Software\\Classes\\CLSID\\$clsid\\InprocServer32" /ve 2>/dev/null | tr -d '\r' |
         sed -n 's/^ *(Default) *REG_SZ *//p')
[ "$server" = "$dir_win\\TarvikWS.dll" ] || fail "the class's server is '$server', not $dir_win\\TarvikWS.dll"

echo "-- the installed samples\\session.vbs"
TARVIK_PASSWORD=ana-sim-1 script "$dir_win\\samples\\session.vbs" "Session done." "$TARVIK_SIM_URL" ana A12345674

echo "-- repair"
rm -f "$dir/windows.txt" "$dir/samples/TarvikWS.bas" "$dir/TarvikWS.dll"
# Windows Installer finds the folder of an installed product from its
# components; Wine's looks at INSTALLDIR alone, so here a repair and the
# removal are told the folder again. (And msiexec /fp PACKAGE on Windows is
# this REINSTALL form, the only one Wine's msiexec knows.)
msiexec /i "$(winpath "$msi")" REINSTALL=ALL REINSTALLMODE=p "INSTALLDIR=$dir_win"
for f in windows.txt samples/TarvikWS.bas TarvikWS.dll; do
  [ -f "$dir/$f" ] || fail "the repair did not put back $f"
done
[ -e "$WINEPREFIX/drive_c/$pf/TarvikWS" ] && fail "the repair wrote into C:\\$pf\\TarvikWS"
script "$(winpath "$src/tests/wine/probe.vbs")" "ALL CHECKS PASSED" registered

msiexec /x "$(winpath "$msi")" "INSTALLDIR=$dir_win"
[ -e "$dir" ] && { find "$dir" | head; fail "files are left in $dir_win"; }
script "$(winpath "$src/tests/wine/probe.vbs")" "ALL CHECKS PASSED" unregistered
echo "msi installdir ($arch): installed into $dir_win, used, repaired, removed"
