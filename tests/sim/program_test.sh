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
  "$@" --version >"$dir/out" 2>&1 || fail "$prog --version failed"
  grep -Eq "^tarvikws(-sim)? [0-9]" "$dir/out" || fail "$prog --version: $(cat "$dir/out")"
done
echo "PROGRAM OK"
