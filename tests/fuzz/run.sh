#!/usr/bin/env bash
# `make fuzz`: builds the fuzz targets with clang and libFuzzer in build/fuzz
# (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each for
# FUZZ_SECONDS (default 60) from its committed corpus.
#
#   FUZZ_SECONDS   time per target, seconds (default 60)
#   FUZZ_TARGETS   targets to run (default: all)
#   FUZZ_JOBS      targets run side by side (default 1)
#   FUZZ_TIMEOUT   seconds one input may take before it counts as a hang (default 2):
#                  a reader slower than linear shows as a timeout on large inputs
#
# New inputs go to build/fuzz/corpus/<target>/, crashes, hangs and inputs that
# run out of memory to build/fuzz/crashes/<target>/, each run's log to
# build/fuzz/logs/<target>.log. A finding is replayed with the target's normal
# build: build/linux/tests/fuzz/fuzz_<target> <file>. The exit status is 1
# when anything was found.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build/fuzz
seconds=${FUZZ_SECONDS:-60}
timeout=${FUZZ_TIMEOUT:-2}
jobs=${FUZZ_JOBS:-1}
all="wsdl description reply codec date pending sim_request sim_config sim_http trace cli_config"
targets=${FUZZ_TARGETS:-$all}

# Largest input per target: enough for the structures each reads (the
# "#repeat" form stands for inputs up to 16 MiB).
# The HTTP target waits for the simulator's read deadline (1 s) and some slack.
timeout_of() {
  if [ "$1" = sim_http ] && [ "$timeout" -lt 8 ]; then echo 8; else echo "$timeout"; fi
}

max_len() {
  case $1 in
    wsdl|description|reply|pending) echo 131072 ;;
    sim_request|sim_http) echo 65536 ;;
    codec|sim_config|trace|cli_config) echo 16384 ;;
    date) echo 64 ;;
  esac
}

if ! command -v clang++ >/dev/null ||
   ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "make fuzz needs clang with libFuzzer. Install them as root:" >&2
  echo "  apt-get install --no-install-recommends clang libclang-rt-14-dev" >&2
  exit 1
fi

for t in $targets; do
  [ -n "$(max_len "$t")" ] || { echo "fuzz: no target $t (targets: $all)" >&2; exit 2; }
done

cmake -S "$top" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DTARVIK_SANITIZE=ON -DTARVIK_FUZZ=ON -DTARVIK_WERROR=OFF -DTARVIK_BENCH=OFF \
  -DTARVIK_DIST_DIR="$build/dist" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fuzz_targets

run_one() {
  local t=$1
  local corpus=$build/corpus/$t crashes=$build/crashes/$t log=$build/logs/$t.log
  mkdir -p "$corpus" "$crashes" "$build/logs"
  # -fork=1 keeps searching after a finding, so one run reports them all.
  # Sanitizer reports stop the input they are found in.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/fuzz_$t" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$seconds" -timeout="$(timeout_of "$t")" -max_len="$(max_len "$t")" -rss_limit_mb=2048 \
      -artifact_prefix="$crashes/" -print_final_stats=1 \
      "$corpus" "$top/tests/fuzz/corpus/$t" >"$log" 2>&1 || true
  local found execs
  found=$(find "$crashes" -type f | wc -l)
  execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  printf 'fuzz %-12s %10s inputs, %s findings%s\n' "$t" "${execs:-?}" "$found" \
    "$([ "$found" -gt 0 ] && echo " in ${crashes#$top/}/")"
}
export -f run_one max_len timeout_of
export build top seconds timeout

status=0
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'
for t in $targets; do
  [ -z "$(find "$build/crashes/$t" -type f 2>/dev/null)" ] || status=1
done
exit $status
