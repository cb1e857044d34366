#!/usr/bin/env bash
# `make soak`: the native soak (tarvik_soak: 100,000 calls from one object,
# then 100,000 from eight objects on eight threads) and the Wine soak (20,000
# calls from a VBScript through the 32-bit TarvikWS.dll), each against a
# simulator of its own on loopback. SOAK_CALLS and SOAK_WINE_CALLS change the
# counts. Exit status 1 when either soak fails.
#
# The Wine soak's simulator closes every connection after its answer, so that
# every call opens and releases its connection's handles.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
calls=${SOAK_CALLS:-100000}
wine_calls=${SOAK_WINE_CALLS:-20000}
sim=build/linux/sim/tarvikws-sim
status=0

echo "== native soak: $calls calls from one object, $calls from 8 objects on 8 threads"
build/linux/tests/soak/tarvik_soak "$sim" tests/soak/soak.conf "$calls" || status=1

echo "== Wine soak: $wine_calls calls from a VBScript through dist/win32/TarvikWS.dll"
mkdir -p build/soak
sed 's/^keep-alive = on$/keep-alive = off/' tests/soak/soak.conf >build/soak/closing.conf
tests/support/with-wine.sh "$top/build/wine/win64" \
  tests/support/with-sim.sh "$sim" --config build/soak/closing.conf -- \
  tests/soak/wine_soak.sh "$top/dist/win32" "$wine_calls" || status=1

[ $status = 0 ] && echo "SOAK OK (both)" || echo "SOAK FAILED"
exit $status
