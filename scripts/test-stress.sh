#!/usr/bin/env bash
# test-stress.sh: the whole suite (native with the Wine tests, then the
# sanitizer build's) several rounds in a row, confined to a few CPUs while CPU
# hogs keep the rest of the machine busy, as on a loaded two-core CI machine.
# It stops at the first round that fails. The builds must exist (make test-stress
# builds them first).
#
#   STRESS_ROUNDS  rounds in a row that must pass (3)
#   STRESS_CPUS    how many CPUs the suite may use (2)
#   STRESS_HOGS    busy loops running beside it, free to run on any CPU,
#                  the suite's included (the other CPUs' worth, at least 2)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 2

rounds=${STRESS_ROUNDS:-3}
ncpu=${STRESS_CPUS:-2}

# The first ncpu CPUs this process may run on.
mapfile -t allowed < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [ "${#allowed[@]}" -lt "$ncpu" ]; then
  echo "test-stress: only ${#allowed[@]} CPUs here, $ncpu asked for" >&2
  exit 2
fi
cpus=$(IFS=,; echo "${allowed[*]:0:$ncpu}")
others=$(( ${#allowed[@]} - ncpu ))
hogs=${STRESS_HOGS:-$(( others > 2 ? others : 2 ))}

hog_pids=()
stop_hogs() {
  for p in "${hog_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait "${hog_pids[@]}" 2>/dev/null
  hog_pids=()
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM HUP

for _ in $(seq 1 "$hogs"); do
  # A busy loop at the suite's own priority; it ends with this script.
  nice -n 0 bash -c 'while :; do :; done' &
  hog_pids+=("$!")
done

echo "test-stress: $rounds rounds on CPUs $cpus, $hogs CPU hogs running"
for round in $(seq 1 "$rounds"); do
  start=$(date +%s)
  for preset in linux asan; do
    log=build/stress-round$round-$preset.log
    if ! taskset -c "$cpus" ctest --preset "$preset" >"$log" 2>&1; then
      grep -E '^\s+[0-9]+ - |tests passed' "$log"
      echo "test-stress: round $round failed ($preset); the log is $log"
      exit 1
    fi
    grep -E 'tests passed' "$log" | sed "s/^/test-stress: round $round, $preset: /"
  done
  echo "test-stress: round $round of $rounds passed in $(( $(date +%s) - start )) s"
done
echo "test-stress: $rounds rounds in a row passed"
