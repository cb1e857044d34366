#!/usr/bin/env bash
# run.sh ARCH DIST_DIR SCENARIO [ARGS...]: one scenario of the COM server
# under Wine, inside a prefix that with-wine.sh set up (WINEPREFIX). ARCH is
# win32 or win64; DIST_DIR holds TarvikWS.dll; com_tests.exe of each
# architecture is in $TARVIK_WIN_TESTBIN_ROOT/ARCH/testbin.
#
#   vbscript | jscript  register, run session.vbs / session.js against the
#                       simulator (TARVIK_SIM_URL, from with-sim.sh), unregister
#   trace               register, run trace.vbs against the simulator with the
#                       trace switched on by TARVIK_TRACE (calls, then
#                       envelopes), then by the user's registry key and by
#                       the machine's (its 64-bit view), and check each trace
#                       with trace_check.py; unregister
#   cpp                 register, run com_tests.exe (its Lifetime tests again
#                       under Wine's heap checks), unregister
#   codepage            com_tests.exe's code page tests under several locales
#   registration        machine-wide and per-user registration and removal:
#                       creation by ProgID and the registry entries after each
#                       step
#   exitstress [RUNS]   register, then RUNS (TARVIK_EXIT_STRESS_RUNS, 40)
#                       processes of exit_stress.exe against the simulator,
#                       each loading the DLL, calling, perhaps unloading it
#                       midway, and exiting; none may crash
#   sidebyside OTHER    this build and the other architecture's (its DIST_DIR
#                       OTHER) registered together machine-wide: removing
#                       either leaves the other working, also when they are
#                       registered and removed again in turn, in either order
#
# cscript exits 0 and prints nothing when a script does not compile or stops
# on an unhandled error, so a script passes only when its last line is the
# success line it prints at its very end.
set -euo pipefail
arch=$1 dist=$2 scenario=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
: "${WINEPREFIX:?run.sh runs inside with-wine.sh}"

# The script host and regsvr32 of an architecture (loader and sys). Started by
# the 32-bit loader, C:\windows\system32 is the 32-bit folder, so the 64-bit
# tools are started by the 64-bit loader.
tools() {
  loader=wine
  case $1 in
    win32) sys='C:\windows\syswow64' ;;
    win64) sys='C:\windows\system32'
           for l in "${WINE64:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
             if [ -n "$l" ] && [ -x "$l" ]; then loader=$l; break; fi
           done ;;
    *) echo "run.sh: unknown architecture $1" >&2; exit 2 ;;
  esac
}
tools "$arch"
dll=$dist/TarvikWS.dll
testbin_of() { printf '%s/%s/testbin' "${TARVIK_WIN_TESTBIN_ROOT:?run.sh needs TARVIK_WIN_TESTBIN_ROOT}" "$1"; }
[ -f "$dll" ] || { echo "run.sh: $dll is missing: build the $arch preset first" >&2; exit 1; }

# Wine's drive Z: is the root of the file system.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
dllw=$(winpath "$dll")

regsvr() {
  local rc=0
  "$loader" "$sys\\regsvr32.exe" /s "$@" >/dev/null 2>&1 || rc=$?
  if [ $rc != 0 ]; then echo "run.sh: regsvr32 $* failed ($rc)" >&2; return 1; fi
}
register() { regsvr "$dllw"; }
unregister() { regsvr /u "$dllw" || true; }

script() {
  local file=$1; shift
  local out
  out=$("$loader" "$sys\\cscript.exe" //nologo "$(winpath "$here/$file")" "$@" 2>&1 | tr -d '\r') || true
  printf '%s\n' "$out"
  local last
  last=$(printf '%s\n' "$out" | sed '/^[[:space:]]*$/d' | tail -n 1)
  if [ "$last" != "ALL CHECKS PASSED" ]; then
    echo "run.sh: $file did not finish with its success line" >&2
    return 1
  fi
}

case $scenario in
  vbscript|jscript)
    : "${TARVIK_SIM_URL:?needs the simulator (with-sim.sh)}"
    ext=vbs; [ $scenario = jscript ] && ext=js
    register
    trap unregister EXIT
    script session.$ext "$TARVIK_SIM_URL"
    ;;
  trace)
    : "${TARVIK_SIM_URL:?needs the simulator (with-sim.sh)}"
    work=$(mktemp -d)
    key='HKCU\Software\TarvikWS' mkey='HKLM\Software\TarvikWS'
    forget() {
      "$loader" reg delete "$key" /f >/dev/null 2>&1 || true
      "$loader" reg delete "$mkey" /reg:64 /f >/dev/null 2>&1 || true
    }
    forget
    register
    trap 'forget; unregister; rm -rf "$work"' EXIT
    token_of() { sed -n 's/^TOKEN //p' "$1" | tail -n 1; }
    for level in calls envelopes; do
      echo "-- TARVIK_TRACE, $level"
      TARVIK_TRACE=$(winpath "$work/env-$level.log") TARVIK_TRACE_LEVEL=$level \
        script trace.vbs "$TARVIK_SIM_URL" env | tee "$work/out"
      /usr/bin/python3 "$here/trace_check.py" "$work/env-$level.log" "$(token_of "$work/out")" $level 1
    done
    echo "-- HKCU\Software\TarvikWS, written while the script runs"
    script trace.vbs "$TARVIK_SIM_URL" registry "$(winpath "$work/registry.log")" | tee "$work/out"
    /usr/bin/python3 "$here/trace_check.py" "$work/registry.log" "$(token_of "$work/out")" envelopes 1
    echo "-- a REG_EXPAND_SZ value, its variables expanded (TraceLevel still envelopes)"
    "$loader" reg add "$key" /v Trace /t REG_EXPAND_SZ /d '%TRACE_TEST_DIR%\expanded.log' /f >/dev/null
    TRACE_TEST_DIR=$(winpath "$work") script trace.vbs "$TARVIK_SIM_URL" env | tee "$work/out"
    /usr/bin/python3 "$here/trace_check.py" "$work/expanded.log" "$(token_of "$work/out")" envelopes 1
    echo "-- the key removed: nothing traced"
    "$loader" reg delete "$key" /f >/dev/null
    cp "$work/expanded.log" "$work/before"
    TRACE_TEST_DIR=$(winpath "$work") script trace.vbs "$TARVIK_SIM_URL" env >/dev/null
    cmp -s "$work/expanded.log" "$work/before" || { echo "run.sh: traced with the key removed" >&2; exit 1; }
    echo "-- HKLM\Software\TarvikWS (its 64-bit view, for both builds)"
    "$loader" reg add "$mkey" /v Trace /d "$(winpath "$work/machine.log")" /reg:64 /f >/dev/null
    script trace.vbs "$TARVIK_SIM_URL" env | tee "$work/out"
    /usr/bin/python3 "$here/trace_check.py" "$work/machine.log" "$(token_of "$work/out")" calls 1
    "$loader" reg delete "$mkey" /reg:64 /f >/dev/null
    echo "-- TARVIK_TRACE=off silences the registry"
    "$loader" reg add "$key" /v Trace /d "$(winpath "$work/silenced.log")" /f >/dev/null
    TARVIK_TRACE=off script trace.vbs "$TARVIK_SIM_URL" env >/dev/null
    [ ! -e "$work/silenced.log" ] || { echo "run.sh: TARVIK_TRACE=off still traced" >&2; exit 1; }
    echo "-- an unwritable trace file fails no call"
    TARVIK_TRACE=$(winpath "$work/missing/folder/x.log") script trace.vbs "$TARVIK_SIM_URL" env >/dev/null
    echo "trace: the switch works"
    ;;
  cpp)
    exe=$(testbin_of "$arch")/com_tests.exe
    [ -f "$exe" ] || { echo "run.sh: $exe is missing" >&2; exit 1; }
    register
    trap unregister EXIT
    TARVIK_COM_DLL=$dllw TARVIK_COM_REGISTERED=machine wine "$exe" "$@"
    # A write into freed memory goes unseen in a plain run; with Wine's heap
    # checks freed blocks are filled and a write through them faults.
    echo "-- Lifetime.* under Wine's heap checks"
    rc=0
    WINEDEBUG=-all,warn+heap TARVIK_COM_DLL=$dllw wine "$exe" --gtest_filter='Lifetime.*' 2>&1 || rc=$?
    [ $rc = 0 ] || { echo "[  FAILED  ] Lifetime.* under Wine's heap checks (exit status $rc)"; exit 1; }
    ;;
  exitstress)
    : "${TARVIK_SIM_URL:?needs the simulator (with-sim.sh)}"
    runs=${1:-${TARVIK_EXIT_STRESS_RUNS:-40}}
    exe=$(testbin_of "$arch")/exit_stress.exe
    [ -f "$exe" ] || { echo "run.sh: $exe is missing" >&2; exit 1; }
    register
    trap unregister EXIT
    out=$(mktemp)
    failed=0
    for run in $(seq 0 $((runs - 1))); do
      rc=0
      TARVIK_COM_DLL=$dllw wine "$exe" "$run" >"$out" 2>&1 || rc=$?
      # A run passes when it got to its last line and its process ended
      # cleanly after it.
      if [ $rc != 0 ] || ! tail -n 1 "$out" | tr -d '\r' | grep -q '^exit-stress: run .* done$'; then
        failed=$((failed + 1))
        echo "exitstress: run $run ended with exit status $rc:"
        tail -n 20 "$out"
      fi
    done
    rm -f "$out"
    echo "exitstress: $arch, $runs runs, $failed failed"
    [ $failed = 0 ]
    ;;
  codepage)
    # The codec follows the system's ANSI code page, whichever it is.
    exe=$(testbin_of "$arch")/com_tests.exe
    [ -f "$exe" ] || { echo "run.sh: $exe is missing" >&2; exit 1; }
    for locale in C ru_RU.UTF-8 el_GR.UTF-8; do
      echo "-- $locale"
      LC_ALL=$locale LANG=$locale TARVIK_COM_DLL=$dllw wine "$exe" --gtest_filter=CodePage.*:EarlyBound.UtilConversions 2>/dev/null
    done
    ;;
  registration)
    # Creation by ProgID shows the machine-wide registration. Wine's COM reads
    # classes from the machine's registry only, so the per-user registration
    # is checked by its registry entries (HKCU\Software\Classes), which are
    # what Windows reads for the user.
    exe=$(testbin_of "$arch")/com_tests.exe
    [ -f "$exe" ] || { echo "run.sh: $exe is missing" >&2; exit 1; }
    entries() {
      TARVIK_COM_DLL=$dllw TARVIK_COM_REGISTERED=$1 wine "$exe" --gtest_filter='Registry.*-Registry.RemovalKeeps*'
    }
    unregister
    regsvr /u /n /i:user "$dllw" || true
    script probe.vbs unregistered
    entries none
    echo "-- machine-wide"
    register
    trap unregister EXIT
    script probe.vbs registered
    entries machine
    unregister
    trap - EXIT
    script probe.vbs unregistered
    entries none
    echo "-- per user"
    regsvr /n /i:user "$dllw"
    trap 'regsvr /u /n /i:user "$dllw" || true' EXIT
    entries user
    script probe.vbs unregistered
    regsvr /u /n /i:user "$dllw"
    trap - EXIT
    entries none
    echo "-- per user, then machine-wide, then the machine-wide one removed"
    regsvr /n /i:user "$dllw"
    trap 'regsvr /u /n /i:user "$dllw" || true; unregister' EXIT
    register
    unregister
    entries user
    regsvr /u /n /i:user "$dllw"
    trap - EXIT
    entries none
    echo "registration: machine-wide and per-user registration and removal work"
    ;;
  sidebyside)
    # Both builds registered machine-wide: the registry keeps class keys
    # apart per view, but ProgIDs and the type library key are one for both.
    # (Wine keeps one view of the user's classes for both architectures, so
    # there the two per-user registrations are one and cannot be told apart.)
    odist=${1:?sidebyside needs the folder of the other build}
    oarch=win64; [ "$arch" = win64 ] && oarch=win32
    odllw=$(winpath "$odist/TarvikWS.dll")
    # as ARCH COMMAND...: COMMAND with the tools of ARCH
    as() { local a=$1; shift; tools "$a"; "$@"; local rc=$?; tools "$arch"; return $rc; }
    dllOf() { if [ "$1" = "$arch" ]; then echo "$dllw"; else echo "$odllw"; fi; }
    entries() {  # entries ARCH MODE: the registry entries ARCH's test program sees
      TARVIK_COM_DLL=$(dllOf "$1") TARVIK_COM_REGISTERED=$2 wine "$(testbin_of "$1")/com_tests.exe" \
        --gtest_filter=Registry.EntriesOfTheRegistration:Registry.CreatedByProgIdAndCalledFromAnotherApartment
    }
    cleanup() {
      for a in "$arch" "$oarch"; do as "$a" regsvr /u "$(dllOf "$a")" || true; done
    }
    cleanup
    work=$(mktemp -d)
    trap 'cleanup; rm -rf "$work"' EXIT
    for gone in "$arch" "$oarch"; do
      kept=$oarch; [ "$gone" = "$oarch" ] && kept=$arch
      echo "-- machine-wide: both registered, $gone removed"
      as "$arch" regsvr "$dllw"
      as "$oarch" regsvr "$odllw"
      as "$gone" regsvr /u "$(dllOf "$gone")"
      as "$kept" script probe.vbs registered
      as "$gone" script probe.vbs unregistered
      entries "$kept" machine
      as "$kept" regsvr /u "$(dllOf "$kept")"
      as "$kept" script probe.vbs unregistered
      entries "$kept" none
    done
    # Removal writes nothing: no ProgID of ours in the 32-bit view's own
    # folder, where Wine's 32-bit programs would read it before the shared key.
    key_exists() { "$loader" reg query "$1" >/dev/null 2>&1; }
    no_copies() {
      local p
      for p in TarvikWebServices.TarvikWS TarvikWebServices.Util; do
        if as win64 key_exists "HKLM\\Software\\Classes\\Wow6432Node\\$p"; then
          echo "run.sh: $1 left HKLM\\Software\\Classes\\Wow6432Node\\$p" >&2
          return 1
        fi
      done
    }
    # ours NAME: our keys in the machine's classes, both views, into
    # $work/NAME (as tests/dist/regkeys.py lists them; the type library's help
    # folder, which both builds write, names either build's folder).
    export_classes() { "$loader" regedit /E "$(winpath "$1")" 'HKEY_LOCAL_MACHINE\Software\Classes' >/dev/null 2>&1; }
    ours() {
      local a
      for a in win32 win64; do
        rm -f "$work/$1.$a.reg"
        as $a export_classes "$work/$1.$a.reg" || true
        [ -s "$work/$1.$a.reg" ] || { echo "run.sh: regedit ($a) could not export the machine's classes" >&2; return 1; }
      done
      python3 "$here/../dist/regkeys.py" "$here/../../com/TarvikWS.idl" "$work/$1".*.reg |
        sed 's/^\(Classes\\TYPELIB\\.*\\HELPDIR|@=\).*/\1(a folder)/' >"$work/$1"
    }
    same_as_alone() {  # same_as_alone ARCH WHEN: the keys are those of ARCH registered alone
      ours "$2"
      if ! diff "$work/alone-$1" "$work/$2"; then
        echo "run.sh: $2: the registry differs (>) from $1 registered alone (<)" >&2
        return 1
      fi
    }
    for a in "$arch" "$oarch"; do
      as "$a" regsvr "$(dllOf "$a")"
      ours "alone-$a"
      as "$a" regsvr /u "$(dllOf "$a")"
    done
    # Registration and removal interleaved: the build that stays keeps
    # working, whichever is registered first, and the registry holds what it
    # holds registered alone.
    for first in "$arch" "$oarch"; do
      second=$oarch; [ "$first" = "$oarch" ] && second=$arch
      echo "-- machine-wide: $first, $second, $second removed, $second again, $first removed"
      as "$first" regsvr "$(dllOf "$first")"
      as "$second" regsvr "$(dllOf "$second")"
      as "$second" regsvr /u "$(dllOf "$second")"
      no_copies "the removal of $second"
      as "$first" script probe.vbs registered
      as "$second" script probe.vbs unregistered
      entries "$first" machine
      same_as_alone "$first" "$first-without-$second"
      as "$second" regsvr "$(dllOf "$second")"
      as "$first" regsvr /u "$(dllOf "$first")"
      no_copies "the removal of $first"
      as "$second" script probe.vbs registered
      as "$first" script probe.vbs unregistered
      entries "$second" machine
      same_as_alone "$second" "$first-then-$second"
      as "$second" regsvr /u "$(dllOf "$second")"
      for a in "$arch" "$oarch"; do
        as "$a" script probe.vbs unregistered
        entries "$a" none
      done
      no_copies "the removal of both"
    done
    echo "sidebyside: each build keeps working when the other is removed"
    ;;
  *)
    echo "run.sh: unknown scenario $scenario" >&2; exit 2 ;;
esac
