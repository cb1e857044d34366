#!/usr/bin/env bash
# tarvikws-sim as a program: the URL on the first line, a clean stop on
# SIGTERM and SIGINT, and failures that say what is wrong. Prints "PROGRAM OK"
# last when every check passed.
set -u
sim=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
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

for sig in TERM INT; do
  "$sim" --listen 127.0.0.1:0 >"$dir/out" 2>"$dir/err" &
  pid=$!
  url=
  for _ in $(seq 1 100); do
    url=$(head -n 1 "$dir/out")
    case "$url" in http*) break ;; esac
    sleep 0.1
  done
  [[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/TarvikWS\.wsdl$ ]] || fail "first line is not the WSDL URL: $url"
  /usr/bin/python3 -c 'import sys, urllib.request; sys.exit(0 if b"<definitions" in urllib.request.urlopen(sys.argv[1], timeout=5).read() else 1)' "$url" \
    || fail "WSDL not served at $url"
  kill -"$sig" "$pid"
  wait_end "$pid"
  [ "$rc" = 0 ] || fail "exit status $rc after SIG$sig"
done

# A port in use is refused, whoever holds it.
"$sim" --listen 127.0.0.1:0 >"$dir/out" 2>"$dir/err" &
first=$!
url=
for _ in $(seq 1 100); do
  url=$(head -n 1 "$dir/out")
  case "$url" in http*) break ;; esac
  sleep 0.1
done
port=${url#http://127.0.0.1:}
port=${port%%/*}
"$sim" --listen "127.0.0.1:$port" >"$dir/out2" 2>"$dir/err2" &
wait_end $!
[ "$rc" = 1 ] || fail "a second simulator on port $port: exit status $rc"
grep -q "address already in use" "$dir/err2" || fail "port in use: $(cat "$dir/err2")"
kill -TERM "$first"
wait_end "$first"

printf '[company A]\n[user u]\npassword = do-not-show-me\ncompanies = B\n' >"$dir/bad.conf"
"$sim" --config "$dir/bad.conf" >"$dir/out" 2>"$dir/err" &
wait_end $!
[ "$rc" = 1 ] || fail "bad config: exit status $rc"
grep -q "bad.conf:.*unknown company B" "$dir/err" || fail "bad config: $(cat "$dir/err")"
grep -q "do-not-show-me" "$dir/out" "$dir/err" && fail "the password was shown"

"$sim" --config "$dir/missing.conf" >"$dir/out" 2>"$dir/err" &
wait_end $!
[ "$rc" = 1 ] || fail "missing config: exit status $rc"

for args in "--listen 127.0.0.1" "--listen :80" "--listen 127.0.0.1:70000" "--bogus"; do
  # shellcheck disable=SC2086
  "$sim" $args >"$dir/out" 2>"$dir/err" &
  wait_end $!
  [ "$rc" = 2 ] || fail "'$args': exit status $rc"
done
echo "PROGRAM OK"
