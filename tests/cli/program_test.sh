#!/usr/bin/env bash
# The built tarvikws program against tarvikws-sim (started by with-sim.sh,
# which exports TARVIK_SIM_URL): exit statuses, a session through files and
# pipes, the password kept out of every output, and the `sim` command.
set -uo pipefail
tarvikws=$1
work=$(mktemp -d)
# Password files must be private: the command refuses one that others can
# read.
umask 077
# The user's own config file is never read here.
export XDG_CONFIG_HOME=$work/config
unset TARVIK_PROFILE TARVIK_WSDL TARVIK_PORT TARVIK_USER TARVIK_ESNIF TARVIK_PASSWORD
sim_pid=
# The simulator that `tarvikws sim` starts below is stopped however the
# script ends.
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# expect STATUS COMMAND...: runs COMMAND, keeps its output in $work/out and
# $work/err, and checks its exit status.
expect() {
  local want=$1; shift
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  [ "$got" = "$want" ] || fail "$* -> exit $got, wanted $want: $(cat "$work/err")"
}
no_password() {
  if grep -qF -- "$1" "$work/out" "$work/err"; then fail "the password shows in the output of: $2"; fi
}

url=$TARVIK_SIM_URL
printf 'ana-sim-1\nnot this line\n' >"$work/ana.pw"
printf 'bruno-sim-2\n' >"$work/bruno.pw"
printf 'wrong-Pa55\n' >"$work/wrong.pw"
ana=(--wsdl "$url" --retries 1 --user ana --esnif A12345674 --password-file "$work/ana.pw")
bruno=(--wsdl "$url" --retries 1 --user bruno --esnif B87654321 --password-file "$work/bruno.pw")

# Usage and help.
expect 0 "$tarvikws" --help
grep -q '^usage: tarvikws' "$work/out" || fail "--help prints no usage"
expect 2 "$tarvikws"
expect 2 "$tarvikws" --wsdl "$url" send ONLY-ONE
grep -q 'usage: tarvikws \[OPTIONS\] send' "$work/err" || fail "a usage error shows no usage"
expect 2 "$tarvikws" --password ana-sim-1 login
no_password ana-sim-1 "--password on the command line"

# A session through files and pipes.
expect 0 "$tarvikws" "${ana[@]}" login
grep -Eq '^[0-9a-f]+$' "$work/out" || fail "login printed no token: $(cat "$work/out")"
printf 'Contenedor TGHU7654321: pi\xc3\xb1as, 3 \xe2\x82\xac\n' >"$work/body.txt"
expect 0 "$tarvikws" "${ana[@]}" send B87654321 IFTMIN EDIFACT "$work/body.txt"
number=$(cat "$work/out")
expect 0 "$tarvikws" "${bruno[@]}" pending
grep -q "^${number}_1\." "$work/out" || fail "pending does not list message $number: $(cat "$work/out")"
expect 0 "$tarvikws" "${bruno[@]}" get "${number}_1"
cmp -s "$work/out" "$work/body.txt" || fail "get did not return the body as sent"
"$tarvikws" encode "$work/body.txt" | "$tarvikws" decode >"$work/roundtrip" || fail "encode | decode failed"
cmp -s "$work/roundtrip" "$work/body.txt" || fail "encode | decode changed the text"
expect 0 "$tarvikws" "${bruno[@]}" --json escala ESVLC26001
grep -q '^{"payload":"ESCALA ESVLC26001\\n' "$work/out" || fail "escala JSON: $(cat "$work/out")"

# Failures: a refused login (4), an error status of the platform (3), and no
# password anywhere, also in the trace.
expect 4 "$tarvikws" --wsdl "$url" --trace --user bruno --esnif B87654321 --password-file "$work/wrong.pw" login
grep -q '^tarvikws: error 1 (ReplyStatus, 0x800A0001): ' "$work/err" || fail "a rejected login shows no error 1"
grep -q 'the platform says the user or the password is wrong' "$work/err" ||
  fail "a rejected login does not say what the platform says is wrong: $(cat "$work/err")"
grep -q -- '--- SOAP request ---' "$work/err" || fail "--trace shows no request"
no_password wrong-Pa55 "a rejected login with --trace"
expect 3 "$tarvikws" "${bruno[@]}" --trace --json get 404_1
grep -q '^{"error":{"number":1,' "$work/out" || fail "a failing fetch as JSON: $(cat "$work/out")"
no_password bruno-sim-2 "a failing fetch with --trace"
TARVIK_PASSWORD=ana-sim-1 expect 0 "$tarvikws" --wsdl "$url" --trace --user ana --esnif A12345674 login
no_password ana-sim-1 "a login from TARVIK_PASSWORD with --trace"

# A profile in the config file, options after the command.
base=${url%/*}
control() { python3 -c 'import sys, urllib.request; urllib.request.urlopen(urllib.request.Request(sys.argv[1], data=b"", method="POST", headers={"X-Tarvik-Control": "1"}), timeout=10).read()' "$base/control/$1"; }
mkdir -p "$XDG_CONFIG_HOME/tarvikws"
cp "$work/bruno.pw" "$XDG_CONFIG_HOME/tarvikws/bruno.pw"
cat >"$XDG_CONFIG_HOME/tarvikws/config" <<EOF
retries = 2
pause = 0
[bruno]
wsdl = $url
user = bruno
esnif = B87654321
password-file = bruno.pw   # beside this file
EOF
expect 0 "$tarvikws" escala ESVLC26001 --profile bruno --json
grep -q '^{"payload":"ESCALA ESVLC26001' "$work/out" || fail "escala with a profile: $(cat "$work/out") $(cat "$work/err")"
TARVIK_PROFILE=bruno expect 0 "$tarvikws" pending
grep -q '^last sync: ' "$work/out" || fail "pending with TARVIK_PROFILE: $(cat "$work/out") $(cat "$work/err")"
TARVIK_PROFILE=bruno TARVIK_USER=nobody expect 4 "$tarvikws" login
TARVIK_PROFILE=bruno TARVIK_USER=nobody expect 0 "$tarvikws" login --user bruno

# A profile that the command writes, then uses: call with the session token
# of the login it makes, no separate login. The password stays in its file.
made=$work/made/config
expect 0 "$tarvikws" --config "$made" profile add ana --wsdl "$url" --retries 1 --user ana --esnif A12345674 \
  --password-file "$work/ana.pw"
[ "$(stat -c %a "$made")" = 600 ] || fail "a new config file is not the user's alone: $(stat -c %a "$made")"
no_password ana-sim-1 "profile add"
grep -qF ana-sim-1 "$made" && fail "profile add wrote the password into the config file"
expect 0 "$tarvikws" --config "$made" --profile ana call GetEscala @token A12345674 ESVLC26001
grep -q '^00|ESCALA ESVLC26001' "$work/out" || fail "call with @token: $(cat "$work/out") $(cat "$work/err")"
expect 0 "$tarvikws" --config "$made" --profile ana --trace call GetEscala @token A12345674 ESVLC26001
grep -q -- '--- SOAP request ---' "$work/err" || fail "call --trace shows no request"
grep -Eq '[0-9a-f]{48}' "$work/err" && fail "the session token shows in the trace: $(grep -E '[0-9a-f]{48}' "$work/err")"
no_password ana-sim-1 "call @token with --trace"
expect 0 "$tarvikws" --config "$made" profile list
[ "$(cat "$work/out")" = "  ana" ] || fail "profile list: $(cat "$work/out")"
# Refusals are usage errors (2) that leave the file as it was.
cp "$made" "$work/made.before"
expect 2 "$tarvikws" --config "$made" profile add ana --user someone
expect 2 "$tarvikws" --config "$made" profile add bob --user bob --password ana-sim-1
no_password ana-sim-1 "profile add with --password"
expect 2 "$tarvikws" --config "$made" profile remove bob
cmp -s "$made" "$work/made.before" || fail "a refused profile command changed the config file"

# The exit status as a script sees it: a wrong password, a platform that
# does not answer and a bad option each have their own, and every failure is
# still not 0. The platform that does not answer is a port held bound and
# never listening.
exec {held}< <(exec python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1], flush=True); time.sleep(600)')
held_pid=$!
read -r closed_port <&$held
down="http://127.0.0.1:$closed_port/rpcrouter"
status_of() { "$@" >"$work/out" 2>"$work/err" </dev/null; echo $?; }
wrong_password=$(status_of "$tarvikws" --wsdl "$url" --user bruno --esnif B87654321 --password-file "$work/wrong.pw" login)
server_down=$(status_of "$tarvikws" --wsdl "$url" --endpoint "$down" --retries 1 --pause 0 "${bruno[@]:2}" escala X)
grep -q "(ConnectionRefused, 0x80041028): .*$down" "$work/err" || fail "a refused connection: $(cat "$work/err")"
"$tarvikws" --json --wsdl "$url" --endpoint "$down" --retries 1 --pause 0 "${bruno[@]:2}" escala X >"$work/out" 2>/dev/null
grep -q '"name":"ConnectionRefused","hresult":"0x80041028"' "$work/out" || fail "a refused connection in JSON: $(cat "$work/out")"
bad_option=$(status_of "$tarvikws" --wsdl "$url" --retries many escala X)
missing_password=$(status_of "$tarvikws" --user bruno --esnif B87654321 --password-file "$work/missing.pw" login)
[ "$wrong_password,$server_down,$bad_option,$missing_password" = "4,1,2,2" ] ||
  fail "statuses of a wrong password, a server down, a bad option, a missing password file:" \
    "$wrong_password,$server_down,$bad_option,$missing_password"
kill "$held_pid" 2>/dev/null
exec {held}<&-

# Progress: one line per failed attempt on a terminal (a pseudo-terminal
# here), none on a pipe.
control "fail?mode=drop&count=1&operation=GetEscala"
script -qec "'$tarvikws' --profile bruno escala ESVLC26001 --retries 3" /dev/null </dev/null >"$work/pty" 2>&1
grep -q 'tarvikws: GetEscala: attempt 1 of 3 failed: .*; next at once' "$work/pty" ||
  fail "no progress line on a terminal: $(cat "$work/pty")"
grep -q 'ESCALA ESVLC26001' "$work/pty" || fail "the call after a failed attempt did not answer: $(cat "$work/pty")"
control "fail?mode=drop&count=1&operation=GetEscala"
expect 0 "$tarvikws" --profile bruno escala ESVLC26001 --retries 3
grep -q 'attempt [0-9]* of' "$work/err" && fail "a progress line on a pipe: $(cat "$work/err")"
grep -q 'trying again, 3 attempts in all, at once (--retries N and --pause S change this)' "$work/err" ||
  fail "no word on a pipe that the call is tried again: $(cat "$work/err")"
control "fail?mode=drop&count=1&operation=GetEscala"
expect 0 "$tarvikws" --profile bruno escala ESVLC26001 --retries 3 --verbose
grep -q 'attempt 1 of 3 failed' "$work/err" || fail "no progress line with --verbose: $(cat "$work/err")"

# A transfer above 1 MB shows its progress on a terminal, or with --verbose;
# not on a pipe, nor in --json output.
head -c 1500000 /dev/zero | tr '\0' 'x' >"$work/large.txt"
script -qec "'$tarvikws' ${ana[*]} send B87654321 IFTMIN EDIFACT '$work/large.txt'" /dev/null </dev/null >"$work/pty" 2>&1
grep -Eq 'tarvikws: SendMessage: sent [0-9.]+ of [0-9.]+ MB \(100%\)' "$work/pty" ||
  fail "no transfer progress on a terminal: $(tr '\r' '\n' <"$work/pty" | tail -3)"
large=$(tr -d '\r' <"$work/pty" | grep -E '^[0-9]+$' | tail -1)
script -qec "'$tarvikws' --profile bruno get ${large}_1 >'$work/large.out'" /dev/null </dev/null >"$work/pty" 2>&1
grep -Eq 'tarvikws: GetMessage: received [0-9.]+ of [0-9.]+ MB \(100%\)' "$work/pty" ||
  fail "no transfer progress of a reply on a terminal: $(tr '\r' '\n' <"$work/pty" | tail -3)"
cmp -s "$work/large.out" "$work/large.txt" || fail "the large message did not come back whole"
expect 0 "$tarvikws" "${ana[@]}" send B87654321 IFTMIN EDIFACT "$work/large.txt"
grep -q 'MB' "$work/err" && fail "transfer progress on a pipe: $(cat "$work/err")"
expect 0 "$tarvikws" "${ana[@]}" send B87654321 IFTMIN EDIFACT "$work/large.txt" --verbose
grep -q 'tarvikws: SendMessage: sent .* (100%)$' "$work/err" || fail "no transfer progress with --verbose: $(cat "$work/err")"
script -qec "'$tarvikws' ${ana[*]} --json send B87654321 IFTMIN EDIFACT '$work/large.txt'" /dev/null </dev/null >"$work/pty" 2>&1
grep -q 'MB' "$work/pty" && fail "transfer progress with --json: $(cat "$work/pty")"
grep -q '"number"' "$work/pty" || fail "send --json on a terminal: $(cat "$work/pty")"

# fetch, interrupted by each signal that ends a session while its second
# message is on its way: the first file is whole, nothing else is left in the
# folder, and the second message still waits.
"$tarvikws" --profile bruno fetch --out "$work/before" >/dev/null 2>&1  # whatever waited already
for sig in TERM HUP INT; do
  printf 'first body\n' | "$tarvikws" "${ana[@]}" send B87654321 AVISO TXT >"$work/n1" 2>/dev/null || fail "send 1"
  printf 'second body\n' | "$tarvikws" "${ana[@]}" send B87654321 AVISO TXT >"$work/n2" 2>/dev/null || fail "send 2"
  # The first GetMessage is answered at once, the second one not for a
  # minute: the signal lands while the second message is surely on its way,
  # however slow the machine (a stall that ends first lets the platform take
  # the message, as a real one would).
  control "fail?mode=stall&count=1&ms=0&operation=GetMessage"
  control "fail?mode=stall&count=1&ms=60000&operation=GetMessage"
  rm -rf "$work/in"
  # A background job of a script starts with SIGINT ignored: this one must
  # not, to stand for a terminal's Ctrl-C.
  if [ $sig = INT ]; then
    python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
      "$tarvikws" --profile bruno fetch --out "$work/in" >"$work/fetch.out" 2>&1 &
  else
    "$tarvikws" --profile bruno fetch --out "$work/in" >"$work/fetch.out" 2>&1 &
  fi
  fetch_pid=$!
  first="$work/in/$(cat "$work/n1")_1"
  for _ in $(seq 1 600); do [ -e "$first" ] && break; sleep 0.05; done
  kill -$sig $fetch_pid 2>/dev/null
  wait $fetch_pid
  [ $? != 0 ] || fail "a fetch interrupted by SIG$sig ended with status 0"
  [ "$(cat "$first" 2>/dev/null)" = "first body" ] || fail "SIG$sig: the first fetched file is not whole"
  [ "$(ls -A "$work/in" | wc -l)" = 1 ] || fail "SIG$sig: an interrupted fetch left more than its whole file: $(ls -A "$work/in")"
  control reset
  expect 0 "$tarvikws" --profile bruno pending
  grep -q "^$(cat "$work/n2")_1\." "$work/out" || fail "SIG$sig: the message on its way is lost: $(cat "$work/out")"
  "$tarvikws" --profile bruno fetch --out "$work/before" >/dev/null 2>&1
done

# Started with SIGHUP ignored (as nohup starts it), fetch goes on through a
# hangup.
printf 'kept body\n' | "$tarvikws" "${ana[@]}" send B87654321 AVISO TXT >"$work/n1" 2>/dev/null || fail "send 3"
control "fail?mode=stall&count=1&ms=1000&operation=GetMessage"
rm -rf "$work/in"
(trap '' HUP; exec "$tarvikws" --profile bruno fetch --out "$work/in") >"$work/fetch.out" 2>&1 &
fetch_pid=$!
sleep 0.4
kill -HUP $fetch_pid 2>/dev/null
wait $fetch_pid
[ $? = 0 ] || fail "a fetch with SIGHUP ignored ended on it: $(cat "$work/fetch.out")"
[ "$(cat "$work/in/$(cat "$work/n1")_1" 2>/dev/null)" = "kept body" ] || fail "a fetch with SIGHUP ignored did not write its file"
control reset

# Shell completion from the command table (the man page: man_page_test.sh).
(
  source <("$tarvikws" completion bash) || exit 1
  COMP_WORDS=(tarvikws fe); COMP_CWORD=1; _tarvikws; [ "${COMPREPLY[*]}" = fetch ] || exit 2
  COMP_WORDS=(tarvikws --profile x get --lo); COMP_CWORD=4; _tarvikws; [ "${COMPREPLY[*]}" = --long ] || exit 3
  COMP_WORDS=(tarvikws completion ''); COMP_CWORD=2; _tarvikws; [ "${COMPREPLY[*]}" = "bash zsh fish" ] || exit 4
  # The profiles' names come from the config file that --config names.
  COMP_WORDS=("$tarvikws" --config "$made" --profile a); COMP_CWORD=4; _tarvikws; [ "${COMPREPLY[*]}" = ana ] || exit 5
  COMP_WORDS=("$tarvikws" --config "$made" profile re); COMP_CWORD=4; _tarvikws; [ "${COMPREPLY[*]}" = remove ] || exit 6
  COMP_WORDS=("$tarvikws" --config "$made" profile show ''); COMP_CWORD=5; _tarvikws; [ "${COMPREPLY[*]}" = ana ] || exit 7
) || fail "bash completion (step $?)"
for shell in zsh fish; do
  if command -v $shell >/dev/null; then
    "$tarvikws" completion $shell >"$work/completion.$shell" && $shell -n "$work/completion.$shell" ||
      fail "$shell completion does not parse"
  fi
done
# The profiles' names in zsh (compadd stands in for the completion system's)
# and in fish.
if command -v zsh >/dev/null; then
  got=$(zsh -fc 'compadd() { [[ $1 == -a ]] && print -r -- "${(P)2}" || print -r -- "$*"; }
    words=("$1" --config "$2" --profile a); CURRENT=5; source "$3"
    words=("$1" --config "$2" profile ""); CURRENT=5; source "$3"
    words=("$1" --config "$2" profile remove ""); CURRENT=6; source "$3"' zsh "$tarvikws" "$made" "$work/completion.zsh")
  [ "$got" = "$(printf 'ana\nadd list show remove\nana')" ] || fail "zsh completion of profiles: $got"
fi
if command -v fish >/dev/null; then
  mkdir -p "$work/fishbin" && ln -sf "$tarvikws" "$work/fishbin/tarvikws"
  got=$(PATH="$work/fishbin:$PATH" fish --no-config -c 'source $argv[1]
    complete -C "tarvikws --config $argv[2] --profile a" | cut -f1
    complete -C "tarvikws --config $argv[2] profile show "' "$work/completion.fish" "$made")
  [ "$got" = "$(printf 'ana\nana')" ] || fail "fish completion of profiles: $got"
fi

# A description that is a device or a file of a gigabyte ends at once with
# the SOAP client's error, for describe and for Init alike, instead of
# filling the memory.
truncate -s 1G "$work/huge.wsdl"
for wsdl in /dev/zero "$work/huge.wsdl"; do
  for cmd in describe pending; do
    expect 1 "$tarvikws" --wsdl "$wsdl" $cmd
    grep -qE "service description (file )?$wsdl (is not a regular file|is larger than MaxReplyBytes)" "$work/err" ||
      fail "$cmd with the description $wsdl: $(cat "$work/err")"
  done
done
rm -f "$work/huge.wsdl"

# The simulator through the command: a bad configuration is a failure; else
# the URL on the first line, and it stops on SIGTERM.
expect 2 "$tarvikws" sim --config "$work/no-such-config"
grep -q 'no-such-config' "$work/err" || fail "a missing simulator configuration is not named: $(cat "$work/err")"

"$tarvikws" sim --listen 127.0.0.1:0 >"$work/sim.out" 2>&1 &
sim_pid=$!
sim_url=
for _ in $(seq 1 100); do
  sim_url=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
  case "$sim_url" in http*) break ;; esac
  kill -0 $sim_pid 2>/dev/null || break
  sleep 0.1
done
case "$sim_url" in
  http://127.0.0.1:*/TarvikWS.wsdl)
    printf 'carmen-sim-3' >"$work/carmen.pw"
    expect 0 "$tarvikws" --wsdl "$sim_url" --user carmen --esnif C11223344 --password-file "$work/carmen.pw" login
    ;;
  *) fail "tarvikws sim printed no WSDL URL: $(cat "$work/sim.out")" ;;
esac
kill -TERM $sim_pid 2>/dev/null
for _ in $(seq 1 100); do kill -0 $sim_pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $sim_pid 2>/dev/null; then
  fail "tarvikws sim did not stop on SIGTERM"
  kill -KILL $sim_pid
fi
wait $sim_pid
[ $? = 0 ] || fail "tarvikws sim ended with a failure status"

# Scripting habits: the password from a pipe, read no further than its
# first line; --quiet leaves errors alone on standard error; a payload ends
# its line on a terminal, and is the data alone in a pipe.
printf 'ana-sim-1\nnot this line\n' |
  "$tarvikws" --wsdl "$url" --retries 1 --user ana --esnif A12345674 --password-file - login >"$work/out" 2>"$work/err" ||
  fail "--password-file - from a pipe: $(cat "$work/err")"
grep -Eq '^[0-9a-f]+$' "$work/out" || fail "--password-file - printed no token: $(cat "$work/out")"
no_password ana-sim-1 "--password-file - from a pipe"
expect 2 "$tarvikws" "${ana[@]}" --password-file - send B87654321 T F
expect 4 "$tarvikws" --quiet --wsdl "$url" --retries 3 --pause 0 --user ana --esnif A12345674 \
  --password-file "$work/wrong.pw" login
[ "$(wc -l <"$work/err")" = 1 ] && grep -q 'error' "$work/err" || fail "--quiet: $(cat "$work/err")"
expect 0 "$tarvikws" "${ana[@]}" generic ECHO 'one line'
[ "$(cat "$work/out"; echo x)" = "one linex" ] || fail "a payload in a file: $(od -c "$work/out")"
/usr/bin/python3 - "$work/tty" "$tarvikws" "${ana[@]}" generic ECHO 'one line' <<'PY' || fail "a payload on a terminal: $(od -c "$work/tty")"
import os, pty, subprocess, sys
master, slave = pty.openpty()
p = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL)
os.close(slave)
seen = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:  # the terminal's other end has gone: the program ended
        break
    if not chunk:
        break
    seen += chunk
open(sys.argv[1], "wb").write(seen)
sys.exit(0 if p.wait() == 0 and seen == b"one line\r\n" else 1)
PY

if [ $failures -ne 0 ]; then echo "$failures failure(s)" >&2; exit 1; fi
echo "all tarvikws program checks passed"
