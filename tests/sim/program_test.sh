#!/usr/bin/env bash
# tarvikws-sim and `tarvikws sim` as programs: the URL on the first line, a
# clean stop on SIGTERM and SIGINT, the same options in both, and failures
# that say what is wrong with the right exit status. Prints "PROGRAM OK" last
# when every check passed.
set -u
sim=$1
tarvikws=$2
src=$3
dir=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$dir"' EXIT
fail() { echo "FAIL $*"; exit 1; }

# Waits, up to 10 s, for pid to end; sets rc to its exit status.
wait_end() {
  local pid=$1
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; rc=$?; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  fail "the simulator did not stop"
}

# Starts "$@" in the background; sets pid and url (its first line).
start() {
  "$@" >"$dir/out" 2>"$dir/err" &
  pid=$!
  pids+=("$pid")
  url=
  for _ in $(seq 1 100); do
    # Only a whole first line: the program may be caught half-way through it.
    if [ "$(wc -l <"$dir/out")" -ge 1 ]; then
      url=$(head -n 1 "$dir/out")
      case "$url" in http*) return 0 ;; esac
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "$*: no URL: $(cat "$dir/err")"
}

fetch() { /usr/bin/python3 -c 'import sys, urllib.request, urllib.error
try:
    r = urllib.request.urlopen(sys.argv[1], timeout=5); print(r.status); sys.stdout.write(r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code)' "$1"; }

# on_terminal COMMAND...: runs COMMAND with standard error on a terminal and
# standard output in $dir/out until it says how to stop it, then stops it
# (one started in the background returns by itself); what the terminal
# showed is in $dir/tty.
on_terminal() {
  /usr/bin/python3 - "$dir/out" "$dir/tty" "$@" <<'PY' || fail "$*: on a terminal: $(cat "$dir/tty")"
import os, pty, select, subprocess, sys, time
out, tty, args = sys.argv[1], sys.argv[2], sys.argv[3:]
master, slave = pty.openpty()
p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=open(out, "wb"), stderr=slave)
os.close(slave)
seen = b""
deadline = time.monotonic() + 30
while b"stops it" not in seen and time.monotonic() < deadline:
    ready, _, _ = select.select([master], [], [], 1)
    if ready:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
if b"in the background" not in seen:  # one in the background ends by itself
    p.terminate()
status = p.wait(30)
open(tty, "wb").write(seen.replace(b"\r\n", b"\n"))
sys.exit(0 if b"stops it" in seen and status == 0 else 1)
PY
}

printf '[company A]\n\n[user u]\npassword = do-not-show-me\ncompanies = B\n' >"$dir/bad.conf"

for prog in "$sim" "$tarvikws sim"; do
  # shellcheck disable=SC2086
  set -- $prog
  for sig in TERM INT; do
    start "$@" --listen 127.0.0.1:0
    [[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/TarvikWS\.wsdl$ ]] || fail "$prog: first line is not the WSDL URL: $url"
    fetch "$url" | grep -q "<definitions" || fail "$prog: WSDL not served at $url"
    kill -"$sig" "$pid"
    wait_end "$pid"
    [ "$rc" = 0 ] || fail "$prog: exit status $rc after SIG$sig"
  done

  # A port in use is refused, whoever holds it.
  start "$@" --listen 127.0.0.1:0
  first=$pid
  port=${url#http://127.0.0.1:}
  port=${port%%/*}
  "$@" --listen "127.0.0.1:$port" >"$dir/out2" 2>"$dir/err2" &
  wait_end $!
  [ "$rc" = 1 ] || fail "$prog: a second simulator on port $port: exit status $rc"
  grep -q "address already in use" "$dir/err2" || fail "$prog: port in use: $(cat "$dir/err2")"
  kill -TERM "$first"
  wait_end "$first"

  # --no-control: no /control paths.
  start "$@" --no-control
  base=${url%/TarvikWS.wsdl}
  [ "$(fetch "$base/control/calls" | head -n 1)" = 404 ] || fail "$prog --no-control: /control/calls answers"
  kill -TERM "$pid"
  wait_end "$pid"

  # Config problems: the file and the line, status 2, no password shown.
  "$@" --config "$dir/bad.conf" >"$dir/out" 2>"$dir/err" &
  wait_end $!
  [ "$rc" = 2 ] || fail "$prog: bad config: exit status $rc"
  grep -q "bad.conf:5: user u names unknown company B" "$dir/err" || fail "$prog: bad config: $(cat "$dir/err")"
  grep -q "do-not-show-me" "$dir/out" "$dir/err" && fail "$prog: the password was shown"
  "$@" --config "$dir/missing.conf" >"$dir/out" 2>"$dir/err" &
  wait_end $!
  [ "$rc" = 2 ] || fail "$prog: missing config: exit status $rc"
  grep -q "missing.conf" "$dir/err" || fail "$prog: missing config: $(cat "$dir/err")"

  # --print-config is sim/sample.conf, and loads.
  "$@" --print-config >"$dir/printed.conf" 2>"$dir/err" || fail "$prog --print-config failed"
  cmp -s "$dir/printed.conf" "$src/sim/sample.conf" || fail "$prog --print-config differs from sim/sample.conf"
  start "$@" --config "$dir/printed.conf"
  kill -TERM "$pid"
  wait_end "$pid"

  for args in "--listen 127.0.0.1" "--listen :80" "--listen 127.0.0.1:70000" "--compress br" "--bogus"; do
    # shellcheck disable=SC2086
    "$@" $args >"$dir/out" 2>"$dir/err" &
    wait_end $!
    [ "$rc" = 2 ] || fail "$prog '$args': exit status $rc"
  done
  # On a terminal: the console, the companies and the users, where their
  # passwords are, and never a password; the first line of standard output
  # is still the URL. Elsewhere none of it.
  printf '[user dora]\npassword = dora-Secret-9\ncompanies = B87654321\n' >"$dir/dora.conf"
  for config in sample "$dir/dora.conf"; do
    extra=()
    [ "$config" = sample ] || extra=(--config "$config")
    on_terminal "$@" "${extra[@]}"
    url=$(head -n 1 "$dir/out")
    [[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/TarvikWS\.wsdl$ ]] || fail "$prog on a terminal: first line: $url"
    grep -qF "web console at ${url%TarvikWS.wsdl}" "$dir/tty" || fail "$prog on a terminal: no console: $(cat "$dir/tty")"
    for want in "A12345674  Consignataria Ñandú S.L." "B87654321  Transitarios del Puerto S.A." \
                "C11223344  Terminal Marítima Norte"; do
      grep -qF "$want" "$dir/tty" || fail "$prog on a terminal: no '$want': $(cat "$dir/tty")"
    done
    if [ "$config" = sample ]; then
      for want in "ana     A12345674" "bruno   B87654321" "carmen  A12345674, C11223344" "passwords: ${prog##*/} --print-config"; do
        grep -qF "$want" "$dir/tty" || fail "$prog on a terminal: no '$want': $(cat "$dir/tty")"
      done
    else
      grep -qF "dora  B87654321" "$dir/tty" || fail "$prog --config on a terminal: no user: $(cat "$dir/tty")"
      grep -qF "passwords: as set in $config" "$dir/tty" || fail "$prog --config on a terminal: $(cat "$dir/tty")"
    fi
    grep -qE "ana-sim-1|bruno-sim-2|carmen-sim-3|dora-Secret-9" "$dir/tty" "$dir/out" &&
      fail "$prog on a terminal: a password was shown"
  done
  start "$@"
  kill -TERM "$pid"
  wait_end "$pid"
  grep -q "companies:" "$dir/err" && fail "$prog: the summary went to a file: $(cat "$dir/err")"

  "$@" --version >"$dir/out" 2>&1 || fail "$prog --version failed"
  grep -Eq "^tarvikws(-sim)? [0-9]" "$dir/out" || fail "$prog --version: $(cat "$dir/out")"
done

# tarvikws sim --background: returns once the simulator listens, with lines
# for a shell's eval; the simulator goes on in a session of its own until
# it is stopped.
unset TARVIK_WSDL TARVIK_SIM_PID
eval "$("$tarvikws" sim --background 2>"$dir/err")" || fail "sim --background: $(cat "$dir/err")"
[ -n "${TARVIK_SIM_PID:-}" ] || fail "sim --background set no TARVIK_SIM_PID"
pids+=("$TARVIK_SIM_PID")
[[ "${TARVIK_WSDL:-}" =~ ^http://127\.0\.0\.1:[0-9]+/TarvikWS\.wsdl$ ]] || fail "sim --background: TARVIK_WSDL=${TARVIK_WSDL:-}"
fetch "$TARVIK_WSDL" | grep -q "<definitions" || fail "sim --background: no WSDL at $TARVIK_WSDL"
[ "$(ps -o sid= -p "$TARVIK_SIM_PID" | tr -d ' ')" = "$TARVIK_SIM_PID" ] ||
  fail "sim --background: the simulator is not in a session of its own"
grep -qF "web console at ${TARVIK_WSDL%TarvikWS.wsdl}" "$dir/err" || fail "sim --background: $(cat "$dir/err")"
kill -TERM "$TARVIK_SIM_PID"
for _ in $(seq 1 100); do kill -0 "$TARVIK_SIM_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$TARVIK_SIM_PID" 2>/dev/null && fail "sim --background: the simulator did not stop on SIGTERM"

"$tarvikws" --json sim --background --no-control >"$dir/out" 2>"$dir/err" || fail "--json sim --background: $(cat "$dir/err")"
bg=$(/usr/bin/python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert "console" not in d, d
assert d["wsdl"].endswith("/TarvikWS.wsdl"), d; print(d["pid"])' "$dir/out") || fail "--json sim --background: $(cat "$dir/out")"
pids+=("$bg")
kill -TERM "$bg"

# A simulator that cannot start: its own message and status, nothing for eval.
start "$tarvikws" sim
port=${url#http://127.0.0.1:}
port=${port%%/*}
for case in "1 --listen 127.0.0.1:$port" "2 --config $dir/bad.conf"; do
  want=${case%% *}
  # shellcheck disable=SC2086
  "$tarvikws" sim --background ${case#* } >"$dir/out2" 2>"$dir/err2"
  rc=$?
  [ "$rc" = "$want" ] || fail "sim --background ${case#* }: exit status $rc: $(cat "$dir/err2")"
  [ -s "$dir/out2" ] && fail "sim --background ${case#* }: printed $(cat "$dir/out2")"
  [ -s "$dir/err2" ] || fail "sim --background ${case#* }: said nothing"
done
kill -TERM "$pid"
wait_end "$pid"

# --quiet: nothing on standard error but errors.
start "$tarvikws" --quiet sim
kill -TERM "$pid"
wait_end "$pid"
[ -s "$dir/err" ] && fail "tarvikws --quiet sim: $(cat "$dir/err")"

# On a terminal it also says how to stop it.
on_terminal "$tarvikws" sim --background
bg=$(sed -n 's/^export TARVIK_SIM_PID=//p' "$dir/out")
[ -n "$bg" ] && pids+=("$bg") && kill -TERM "$bg"
grep -qF "running in the background as process $bg; kill $bg stops it" "$dir/tty" ||
  fail "sim --background on a terminal: $(cat "$dir/tty")"
grep -qF "carmen  A12345674, C11223344" "$dir/tty" || fail "sim --background on a terminal: $(cat "$dir/tty")"
echo "PROGRAM OK"
