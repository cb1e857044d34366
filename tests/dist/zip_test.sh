#!/usr/bin/env bash
# zip_test.sh ZIP: the release archive, inside with-wine.sh --fresh: both
# builds in TarvikWS-VERSION/ with their register.cmd and unregister.cmd
# (the rest of the layout is layout_test.py's), and the scripts under Wine's
# cmd: for each build, per machine and per user, registration makes the
# classes work for programs of that architecture, and removal takes every
# key away again. cmd is the
# 32-bit one, so the 64-bit scripts must find the 64-bit regsvr32 themselves.
# TARVIK_SOURCE_DIR names the source tree, TARVIK_VERSION the project version
# (in the archive's name, and what both tarvikws.exe report).
set -euo pipefail
zip=$1
: "${WINEPREFIX:?zip_test.sh runs inside with-wine.sh --fresh}"
src=${TARVIK_SOURCE_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $*"; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
[ -f "$zip" ] || fail "$zip is missing: make dist builds it"

(cd "$work" && mkdir u && cd u && cmake -E tar xf "$zip")
# (The whole layout is layout_test.py's table; here what the scripts need.)
ln -s "$work/u/TarvikWS-${TARVIK_VERSION:?}" "$work/x"
[ -d "$work/x/win32" ] && [ -d "$work/x/win64" ] || fail "no TarvikWS-$TARVIK_VERSION/win32 and win64 in the archive"
for f in "$work"/x/win*/*.cmd; do
  [ "$(grep -c $'\r$' "$f")" = "$(wc -l <"$f")" ] || fail "$f: not every line ends in CRLF"
done
cmp -s "$work/x/win32/TarvikWS.dll" "$work/x/win64/TarvikWS.dll" && fail "both folders hold the same DLL"
case "$zip" in *"TarvikWS-${TARVIK_VERSION}-windows.zip") ;; *) fail "$zip is not named for version $TARVIK_VERSION" ;; esac
# machine FILE: the machine field of a PE image's header (i386 or amd64).
machine() {
  python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(4096)
pe = struct.unpack_from("<I", d, 0x3c)[0]
m = struct.unpack_from("<H", d, pe + 4)[0] if d[pe:pe + 4] == b"PE\0\0" else 0
print({0x14c: "i386", 0x8664: "amd64"}.get(m, "unknown"))' "$1"
}
for f in TarvikWS.dll tarvikws.exe; do
  [ "$(machine "$work/x/win32/$f")" = i386 ] || fail "win32/$f is not a 32-bit program"
  [ "$(machine "$work/x/win64/$f")" = amd64 ] || fail "win64/$f is not a 64-bit program"
done
[ "$(machine "$work/x/win32/LorvaneSetUP.exe")" = i386 ] || fail "win32/LorvaneSetUP.exe is not a 32-bit program"

wine64=wine
for l in "${WINE64:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
  if [ -n "$l" ] && [ -x "$l" ]; then wine64=$l; break; fi
done
cmdrun() {  # cmdrun EXPECTED_STATUS SCRIPT ARGS...
  local want=$1 rc=0; shift
  wine cmd /c "$(winpath "$1")" "${@:2}" >"$work/cmd.out" 2>&1 </dev/null || rc=$?
  [ "$rc" = "$want" ] || { tr -d '\r' <"$work/cmd.out"; fail "$(basename "$1") ${*:2} ended with $rc, expected $want"; }
}
probe() {  # probe BUILD registered|unregistered
  local loader=wine sys='C:\windows\syswow64' out last
  [ "$1" = win64 ] && { loader=$wine64; sys='C:\windows\system32'; }
  out=$("$loader" "$sys\\cscript.exe" //nologo "$(winpath "$src/tests/wine/probe.vbs")" "$2" 2>&1 | tr -d '\r') || true
  last=$(printf '%s\n' "$out" | sed '/^[[:space:]]*$/d' | tail -n 1)
  [ "$last" = "ALL CHECKS PASSED" ] || { printf '%s\n' "$out"; fail "$1: the classes are not $2"; }
}
keys() {  # keys NAME: our keys in the machine's and in the user's classes
  for root in HKEY_LOCAL_MACHINE HKEY_CURRENT_USER; do
    for l in wine "$wine64"; do
      rm -f "$work/$1.$root.$(basename "$l").reg"
      "$l" regedit /E "$(winpath "$work/$1.$root.$(basename "$l").reg")" "$root\\Software\\Classes" >/dev/null 2>&1 &
    done
  done
  wait
  for root in HKEY_LOCAL_MACHINE HKEY_CURRENT_USER; do
    python3 "$src/tests/dist/regkeys.py" "$src/com/TarvikWS.idl" "$work/$1.$root".*.reg >"$work/$1.$root"
  done
}
none_left() {
  keys "$1"
  [ -s "$work/$1.HKEY_LOCAL_MACHINE" ] || [ -s "$work/$1.HKEY_CURRENT_USER" ] &&
    { head "$work/$1".HKEY_*; fail "$1: keys of ours are left"; }
  return 0
}

for b in win32 win64; do
  v=$(wine "$(winpath "$work/x/$b/tarvikws.exe")" --version 2>/dev/null | tr -d '\r') || true
  [ "$v" = "tarvikws $TARVIK_VERSION" ] || fail "$b/tarvikws.exe --version says '$v'"
done
cmdrun 2 "$work/x/win32/register.cmd" /bogus
none_left start
for b in win32 win64; do
  echo "-- $b, whole machine"
  cmdrun 0 "$work/x/$b/register.cmd"
  probe $b registered
  keys "$b-machine"
  grep -qi "INPROCSERVER32|@=.*$b.*TarvikWS.dll" "$work/$b-machine.HKEY_LOCAL_MACHINE" ||
    fail "$b: the machine's classes do not name this folder's DLL"
  cmdrun 0 "$work/x/$b/unregister.cmd"
  probe $b unregistered
  none_left "$b-machine-removed"
  echo "-- $b, current user"
  cmdrun 0 "$work/x/$b/register.cmd" /user
  keys "$b-user"
  [ -s "$work/$b-user.HKEY_LOCAL_MACHINE" ] && fail "$b: the per-user registration wrote into the machine's classes"
  grep -qi "INPROCSERVER32|@=.*$b.*TarvikWS.dll" "$work/$b-user.HKEY_CURRENT_USER" ||
    fail "$b: the user's classes do not name this folder's DLL"
  cmdrun 0 "$work/x/$b/unregister.cmd" /user
  none_left "$b-user-removed"
done
echo "zip: layout as it should be; register.cmd and unregister.cmd work for both builds, per machine and per user"
