#!/usr/bin/env bash
# samples_test.sh ARCH: the samples the packages ship, under Wine against the
# simulator (with-wine.sh --fresh, with-sim.sh), with the DLL of ARCH (win32
# or win64) registered in the prefix:
#   samples/session.vbs  run as it stands: a rejected login, then a whole
#                        session whose own message comes back in its list
#   samples/TarvikWS.bas the module's code as VBScript (bas_to_vbs.py) with
#                        bas_driver.vbs calling each of its functions
# TARVIK_SOURCE_DIR names the source tree, TARVIK_WIN_DIST the folder with
# win32/ and win64/. The last line is the success line; a check that fails
# prints "FAIL ...".
set -euo pipefail
arch=$1
: "${WINEPREFIX:?samples_test.sh runs inside with-wine.sh --fresh}"
: "${TARVIK_SIM_URL:?needs the simulator (with-sim.sh)}"
src=${TARVIK_SOURCE_DIR:?} windist=${TARVIK_WIN_DIST:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $*"; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

loader=wine sys='C:\windows\syswow64'
if [ "$arch" = win64 ]; then
  sys='C:\windows\system32'
  for l in "${WINE64:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
    if [ -n "$l" ] && [ -x "$l" ]; then loader=$l; break; fi
  done
fi
"$loader" "$sys\\regsvr32.exe" /s "$(winpath "$windist/$arch/TarvikWS.dll")" >/dev/null 2>&1 ||
  fail "regsvr32 of $arch/TarvikWS.dll failed"

# cscript FILE ARGS...: the output in $work/out (CR removed), the status in $rc.
cscript() {
  rc=0
  "$loader" "$sys\\cscript.exe" //nologo "$(winpath "$1")" "${@:2}" >"$work/out" 2>&1 </dev/null || rc=$?
  tr -d '\r' <"$work/out" >"$work/out.txt"
  last=$(sed '/^[[:space:]]*$/d' "$work/out.txt" | tail -n 1)
}
has() {  # has PATTERN WHAT: a line of the output matches the extended PATTERN
  LC_ALL=C grep -Eq -- "$1" "$work/out.txt" || { cat "$work/out.txt"; fail "$arch: $2"; }
}

echo "-- session.vbs, a rejected login"
TARVIK_PASSWORD=not-the-password cscript "$src/samples/session.vbs" "$TARVIK_SIM_URL" ana A12345674
has '^Login refused \(1\): 10\|Invalid user or password$' "session.vbs does not report the refusal"
[ "$rc" = 1 ] || { cat "$work/out.txt"; fail "$arch: session.vbs ended with $rc after a refused login"; }
grep -q not-the-password "$work/out.txt" && fail "$arch: session.vbs shows the password"

echo "-- session.vbs, a whole session"
TARVIK_PASSWORD=ana-sim-1 cscript "$src/samples/session.vbs" "$TARVIK_SIM_URL" ana A12345674 A12345674 ESVLC26001
[ "$last" = "Session done." ] || { cat "$work/out.txt"; fail "$arch: session.vbs did not finish (status $rc)"; }
[ "$rc" = 0 ] || fail "$arch: session.vbs ended with $rc"
has '^Logged in as ana for A12345674$' "no login line"
number=$(sed -n 's/^Sent to A12345674 as message \([0-9][0-9]*\)$/\1/p' "$work/out.txt")
[ -n "$number" ] || { cat "$work/out.txt"; fail "$arch: no message number"; }
has '^[1-9][0-9]* message\(s\) waiting; platform time [0-9]{14}$' "no pending count with the platform time"
# Its own message, fetched: the body as sent, accented letters included.
has "^  ${number}_1\\.IFTMIN\\.TXT\\.A12345674 \\(56 characters\\): Llegada prevista del buque: [0-9]{14}, muelle .+and.+$" \
  "the message sent is not in the list with its body"
has '^No entry [0-9]+: Item fuera de rango$' "no error 2 beyond the list"
has '^Port call ESVLC26001:$' "no port call"
has '^Platform clock: [0-9]{14}$' "no platform clock"
grep -q ana-sim-1 "$work/out.txt" && fail "$arch: session.vbs shows the password"

echo "-- TarvikWS.bas as VBScript"
mkdir -p "$work/fetched"
python3 "$src/tests/dist/bas_to_vbs.py" "$src/samples/TarvikWS.bas" "$src/tests/dist/bas_driver.vbs" >"$work/bas.vbs" ||
  fail "TarvikWS.bas could not be read as VBScript"
cscript "$work/bas.vbs" "$TARVIK_SIM_URL" "$(winpath "$work/fetched")"
[ "$last" = "ALL CHECKS PASSED" ] || { cat "$work/out.txt"; fail "$arch: the module's functions did not pass (status $rc)"; }
n=$(find "$work/fetched" -name '*_1.txt' | wc -l)
[ "$n" -ge 1 ] || fail "$arch: TarvikFetchPending saved no file"

"$loader" "$sys\\regsvr32.exe" /s /u "$(winpath "$windist/$arch/TarvikWS.dll")" >/dev/null 2>&1 || true
echo "samples ($arch): session.vbs and TarvikWS.bas ran their sessions"
