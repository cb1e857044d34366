#!/usr/bin/env bash
# with-sim.sh SIM_BINARY [SIM_ARGS...] -- COMMAND...: starts the platform
# simulator on a free loopback port, exports its WSDL URL as TARVIK_SIM_URL,
# runs COMMAND and stops the simulator, whatever COMMAND's outcome.
set -euo pipefail
sim=$1; shift
sim_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do sim_args+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
out=$(mktemp)
"$sim" --listen 127.0.0.1:0 "${sim_args[@]}" >"$out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 1 100); do
  url=$(head -n 1 "$out" 2>/dev/null || true)
  case "$url" in http*) break ;; esac
  kill -0 $pid 2>/dev/null || { echo "with-sim: the simulator ended early:" >&2; cat "$out" >&2; exit 1; }
  sleep 0.1
done
case "${url:-}" in http*) ;; *) echo "with-sim: no WSDL URL from the simulator" >&2; exit 1 ;; esac
export TARVIK_SIM_URL=$url
set +e
"$@"
rc=$?
exit $rc
