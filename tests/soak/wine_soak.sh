#!/usr/bin/env bash
# wine_soak.sh DIST_DIR CALLS: the VBScript soak (soak.vbs) through the 32-bit
# TarvikWS.dll of DIST_DIR under Wine, inside a prefix that with-wine.sh set
# up, against the simulator that with-sim.sh started (TARVIK_SIM_URL). The
# script host's resident memory and open files are sampled at every
# twentieth of the calls; after the warm-up (the first tenth) neither may
# grow past its bound. Prints the figures, and "WINE SOAK OK" last when all
# held.
set -euo pipefail
dist=$1 calls=$2
here=$(cd "$(dirname "$0")" && pwd)
: "${WINEPREFIX:?wine_soak.sh runs inside with-wine.sh}"
: "${TARVIK_SIM_URL:?wine_soak.sh needs the simulator (with-sim.sh)}"
every=$((calls / 20)); [ "$every" -ge 1 ] || every=1
# Anonymous resident memory (the process's heaps, not the mapped DLLs): a leak
# of 200 bytes a call passes the bound over 18,000 calls.
resident_bound_kib=$((4 * 1024))
files_bound=4

winpath() { printf 'Z:%s' "${1//\//\\}"; }
sys='C:\windows\syswow64'   # the 32-bit tools, started by the 32-bit loader
dllw=$(winpath "$dist/TarvikWS.dll")
[ -f "$dist/TarvikWS.dll" ] || { echo "wine_soak: $dist/TarvikWS.dll is missing: build the win32 preset first" >&2; exit 1; }

wine "$sys\\regsvr32.exe" /s "$dllw" >/dev/null 2>&1 || { echo "wine_soak: regsvr32 failed" >&2; exit 1; }
out=$(mktemp) samples=$(mktemp)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wine "$sys\\regsvr32.exe" /s /u "$dllw" >/dev/null 2>&1 || true
  rm -f "$out" "$samples"
}
trap cleanup EXIT

start=$(date +%s.%N)
wine "$sys\\cscript.exe" //nologo "$(winpath "$here/soak.vbs")" "$TARVIK_SIM_URL" "$calls" "$every" >"$out" 2>&1 &
pid=$!

# The Windows process is the one started here: the loader becomes it.
seen=0
while kill -0 "$pid" 2>/dev/null; do
  n=$(grep -c '^CALLS' "$out" || true)
  if [ "$n" -gt "$seen" ]; then
    seen=$n
    rss=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo "")
    files=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    last=$(grep '^CALLS' "$out" | tail -n 1 | tr -d '\r' | awk '{print $2}')
    [ -n "$rss" ] && echo "$last $rss $files" >>"$samples"
  fi
  sleep 0.01
done
wait "$pid" || true
pid=
end=$(date +%s.%N)
tr -d '\r' <"$out" | grep -v '^CALLS' || true

warm=$((calls / 10))
awk -v warm="$warm" -v rb="$resident_bound_kib" -v fb="$files_bound" -v calls="$calls" \
    -v secs="$(echo "$end - $start" | bc)" '
  $1 >= warm { if (!n) { r0 = $2; f0 = $3 } n++; if ($2 > rmax) rmax = $2; if ($3 > fmax) fmax = $3; rend = $2; fend = $3
               list = list sprintf(" %.1f/%d", $2 / 1024, $3) }
  END {
    if (n < 2) { print "wine soak: too few samples (" n ")"; exit 1 }
    printf "wine soak: %d calls in %.1f s (%.0f calls/s)\n", calls, secs, calls / secs
    printf "wine soak: anonymous resident memory after warm-up %.2f MiB, at the end %.2f MiB, highest %.2f MiB: growth %+.2f MiB (bound %d MiB)\n", r0/1024, rend/1024, rmax/1024, (rmax-r0)/1024, rb/1024
    printf "wine soak: open files after warm-up %d, at the end %d, highest %d: growth %+d (bound %d)\n", f0, fend, fmax, fmax-f0, fb
    printf "wine soak: %d samples (resident MiB / files):%s\n", n, list
    exit (rmax - r0 > rb || fmax - f0 > fb) ? 1 : 0
  }' "$samples" || { echo "WINE SOAK FAILED"; exit 1; }

last=$(tr -d '\r' <"$out" | sed '/^[[:space:]]*$/d' | tail -n 1)
if [ "$last" != "ALL CHECKS PASSED" ]; then
  echo "WINE SOAK FAILED: the script did not finish with its success line"
  exit 1
fi
echo "WINE SOAK OK"
