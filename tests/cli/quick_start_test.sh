#!/usr/bin/env bash
# The README's quick start, its lines taken from README.md and run as they are
# written, one after the other in one shell, against this build's tarvikws
# (as dist/linux/bin/tarvikws of a scratch folder). The first line, the build
# itself, is only checked to name the Makefile's targets. Prints "QUICK START
# OK" last when every line worked.
set -uo pipefail
tarvikws=$1
src=$2
work=$(mktemp -d)
trap '[ -s "$work/pid" ] && kill "$(cat "$work/pid")" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The indented block after "Quick start, on Linux:", up to the first line
# that is neither indented nor empty.
mapfile -t lines < <(awk '/^Quick start, on Linux:/ { on = 1; next }
  on && /^    / { sub(/^    /, ""); print; next }
  on && /^$/ { next }
  on { exit }' "$src/README.md")
[ "${#lines[@]}" -ge 3 ] || fail "no quick start found in README.md"
case "${lines[0]}" in
  "make deps-linux build-linux "*) ;;
  *) fail "the quick start does not begin with the build: ${lines[0]}" ;;
esac
for target in deps-linux build-linux; do
  grep -q "^$target:" "$src/Makefile" || fail "the Makefile has no target $target"
done

mkdir -p "$work/run/dist/linux/bin" "$work/config"
ln -s "$tarvikws" "$work/run/dist/linux/bin/tarvikws"
{
  echo 'set -u'
  n=1
  for line in "${lines[@]:1}"; do
    n=$((n + 1))
    printf '%s\n' "$line"
    # shellcheck disable=SC2016
    printf 'rc=$?; [ -n "${TARVIK_SIM_PID:-}" ] && echo "$TARVIK_SIM_PID" >%q\n' "$work/pid"
    printf '[ "$rc" = 0 ] || { echo "line %d failed (exit $rc)" >&2; exit 1; }\n' "$n"
    printf 'echo "=== line %d done"\n' "$n"
  done
} >"$work/quick.sh"
(
  cd "$work/run" || exit 1
  unset TARVIK_PROFILE TARVIK_WSDL TARVIK_PORT TARVIK_USER TARVIK_ESNIF TARVIK_PASSWORD TARVIK_SIM_PID
  export XDG_CONFIG_HOME=$work/config
  bash "$work/quick.sh" </dev/null >"$work/out" 2>"$work/err"
) || fail "the quick start failed: $(cat "$work/err")"

grep -q '^Service TarvikWS' "$work/out" || fail "describe showed no service: $(cat "$work/out")"
grep -q '^last sync: [0-9]\{14\}$' "$work/out" || fail "pending showed no list: $(cat "$work/out")"
if grep -qF ana-sim-1 "$work/out" "$work/err"; then fail "the password shows in the output"; fi
# The last line stopped the simulator.
pid=$(cat "$work/pid")
[ -n "$pid" ] || fail "the quick start set no TARVIK_SIM_PID"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the simulator still runs after the quick start's last line"
: >"$work/pid"
echo "QUICK START OK"
