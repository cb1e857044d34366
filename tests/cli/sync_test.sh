#!/usr/bin/env bash
# tarvikws sync against tarvikws-sim (started by with-sim.sh, which exports
# TARVIK_SIM_URL): the program killed with SIGKILL at every step of an
# incoming and of an outgoing message (the test hook TARVIK_SYNC_TEST_KILL),
# then started again: no incoming message lost or written twice, no outgoing
# one sent twice, each uncertain one in outbox/uncertain/ with its note. Also
# the platform's faults, a platform that is down and rounds that back off, and
# SIGTERM while a message is on its way.
set -uo pipefail
tarvikws=$1
work=$(mktemp -d)
umask 077
export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
unset TARVIK_PROFILE TARVIK_WSDL TARVIK_PORT TARVIK_USER TARVIK_ESNIF TARVIK_PASSWORD TARVIK_SYNC_TEST_KILL
bg_pid=
trap '[ -n "$bg_pid" ] && kill "$bg_pid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

url=$TARVIK_SIM_URL
base=${url%/TarvikWS.wsdl}
printf 'ana-sim-1\n' >"$work/ana.pw"
printf 'bruno-sim-2\n' >"$work/bruno.pw"
ana=(--wsdl "$url" --retries 1 --user ana --esnif A12345674 --password-file "$work/ana.pw")
bruno=(--wsdl "$url" --retries 1 --user bruno --esnif B87654321 --password-file "$work/bruno.pw")

control() { curl -sf -X POST -H 'X-Tarvik-Control: 1' "$base/control/$1" >/dev/null || fail "control/$1"; }
calls() { curl -sf "$base/control/calls" | python3 -c "import json,sys; print(json.load(sys.stdin).get('$1', 0))"; }
# How many messages wait in a company's queue (fetched or not).
queued() { curl -sf "$base/control/messages?company=$1" | python3 -c "import json,sys; print(json.load(sys.stdin)['total'])"; }

# A new case: empty queues, no faults, no counts; fresh folders and journal.
fresh() {
  control "reset?messages=1"
  case_dir=$work/$1
  rm -rf "$case_dir"
  mkdir -p "$case_dir/in" "$case_dir/out"
}
# sync as ana for the case, --once, extra arguments appended.
sync_ana() {
  "$tarvikws" "${ana[@]}" sync --once --settle 0 --inbox "$case_dir/in" --outbox "$case_dir/out" \
    --journal "$case_dir/journal" "$@" >"$case_dir/stdout" 2>"$case_dir/stderr" </dev/null
}
# The files an operator sees in a folder (no hidden ones), one a line.
visible() { (cd "$1" 2>/dev/null && find . -maxdepth 1 -type f ! -name '.*' | sed 's|^\./||' | sort); }

# ---- SIGKILL at each step of an incoming message, then a restart.
for step in incoming-journalled incoming-fetched incoming-written; do
  fresh "$step"
  printf 'first %s' "$step" | "$tarvikws" "${bruno[@]}" send A12345674 IFTMIN EDIFACT >/dev/null || fail "$step: send"
  printf 'second %s' "$step" | "$tarvikws" "${bruno[@]}" send A12345674 IFTMIN EDIFACT >/dev/null || fail "$step: send"
  TARVIK_SYNC_TEST_KILL=$step sync_ana
  rc=$?
  [ "$rc" = 137 ] || fail "$step: the hook did not kill sync (exit $rc): $(cat "$case_dir/stderr")"
  sync_ana || fail "$step: the restart failed (exit $?): $(cat "$case_dir/stderr")"
  sync_ana || fail "$step: a third run failed (exit $?): $(cat "$case_dir/stderr")"
  files=$(visible "$case_dir/in")
  [ "$(echo "$files" | grep -c .)" = 2 ] || fail "$step: the inbox holds, wanted 2 files: $files"
  for body in "first $step" "second $step"; do
    n=$(cd "$case_dir/in" && grep -lx -- "$body" $files 2>/dev/null | wc -l)
    [ "$n" = 1 ] || fail "$step: '$body' is in $n files of the inbox"
  done
  leftovers=$(cd "$case_dir/in" && find . -name '.*.part')
  [ -z "$leftovers" ] || fail "$step: the killed write's temporary file stayed: $leftovers"
done

# ---- SIGKILL at each step of an outgoing message, then a restart: the
# folder the file ends in, and how many times the platform got it.
while read -r step folder sends; do
  fresh "$step"
  printf 'to bruno %s' "$step" >"$case_dir/out/B87654321.IFTMIN.EDIFACT.txt"
  TARVIK_SYNC_TEST_KILL=$step sync_ana
  rc=$?
  [ "$rc" = 137 ] || fail "$step: the hook did not kill sync (exit $rc): $(cat "$case_dir/stderr")"
  sync_ana
  rc=$?
  cp "$case_dir/stdout" "$case_dir/restart.out"
  sync_ana
  [ "$(calls SendMessage)" = "$sends" ] || fail "$step: SendMessage was called $(calls SendMessage) times, wanted $sends"
  [ "$(queued B87654321)" = "$sends" ] || fail "$step: bruno's queue holds $(queued B87654321), wanted $sends"
  [ -z "$(visible "$case_dir/out")" ] || fail "$step: the outbox still holds $(visible "$case_dir/out")"
  placed=$(visible "$case_dir/out/$folder")
  case $folder in
    sent)
      [ "$rc" = 0 ] || fail "$step: the restart exited $rc: $(cat "$case_dir/stderr")"
      [[ "$placed" =~ ^[0-9]+-B87654321\.IFTMIN\.EDIFACT\.txt$ ]] || fail "$step: sent/ holds '$placed'" ;;
    uncertain)
      # The operator is told: a failing status, the line and the note.
      [ "$rc" = 1 ] || fail "$step: the restart exited $rc, wanted 1"
      grep -q '^uncertain .*B87654321.IFTMIN.EDIFACT.txt: .*unknown' "$case_dir/restart.out" ||
        fail "$step: no uncertain line: $(cat "$case_dir/restart.out")"
      [ "$placed" = "$(printf 'B87654321.IFTMIN.EDIFACT.txt\nB87654321.IFTMIN.EDIFACT.txt.note')" ] ||
        fail "$step: uncertain/ holds '$placed'"
      grep -q 'not sent again by itself' "$case_dir/out/uncertain/B87654321.IFTMIN.EDIFACT.txt.note" ||
        fail "$step: the note says: $(cat "$case_dir/out/uncertain/"*.note)" ;;
  esac
  [ -z "$(visible "$case_dir/out/sent")$(visible "$case_dir/out/uncertain")" ] && fail "$step: the file is gone"
done <<'EOF'
outgoing-journalled uncertain 0
outgoing-sent uncertain 1
outgoing-settled sent 1
outgoing-moved sent 1
EOF

# ---- The platform's answers to SendMessage: a refusal goes to failed/ with
# its reason, an HTTP error without a reply to uncertain/; neither is sent
# again. A round where nothing listens leaves the file for later.
fresh faults
printf 'refused' >"$case_dir/out/B87654321.IFTMIN.EDIFACT"
curl -sf -X POST -H 'X-Tarvik-Control: 1' \
  --data 'mode=status&status=22|Unknown recipient&operation=SendMessage' "$base/control/fail" >/dev/null
sync_ana
rc=$?
[ "$rc" = 1 ] || fail "a refused file: exit $rc"
grep -q '22|Unknown recipient' "$case_dir/out/failed/B87654321.IFTMIN.EDIFACT.reason" 2>/dev/null ||
  fail "a refused file: no reason beside it: $(visible "$case_dir/out/failed")"
# Killed when the refused file was moved and before its reason was written:
# the restart writes the reason and sends nothing.
printf 'refused too' >"$case_dir/out/B87654321.IFTMIN.EDIFACT.1"
curl -sf -X POST -H 'X-Tarvik-Control: 1' \
  --data 'mode=status&status=22|Unknown recipient&operation=SendMessage' "$base/control/fail" >/dev/null
TARVIK_SYNC_TEST_KILL=outgoing-moved sync_ana
[ $? = 137 ] || fail "the hook did not kill sync while it moved a refused file"
# The restart reports the refusal that the killed run could not.
sync_ana
[ $? = 1 ] || fail "the restart after a kill during a move: exit $?: $(cat "$case_dir/stderr")"
grep -q '^failed .*EDIFACT.1: the platform refused it' "$case_dir/stdout" || fail "the restart: $(cat "$case_dir/stdout")"
grep -q '22|Unknown recipient' "$case_dir/out/failed/B87654321.IFTMIN.EDIFACT.1.reason" 2>/dev/null ||
  fail "a kill during a move: no reason: $(visible "$case_dir/out/failed")"
printf 'no answer' >"$case_dir/out/B87654321.IFTMIN.EDIFACT.2"
control "fail?mode=http500&operation=SendMessage"
sync_ana
[ -f "$case_dir/out/uncertain/B87654321.IFTMIN.EDIFACT.2" ] || fail "an HTTP 500: not uncertain: $(cat "$case_dir/stdout")"
sync_ana || fail "a clean round after the faults: exit $?"
[ "$(calls SendMessage)" = 3 ] || fail "the faulted files were sent again: $(calls SendMessage) calls"

fresh down
# One killed while it sent, restarted while the platform is down: the
# uncertain file is put aside all the same.
printf 'in doubt' >"$case_dir/out/B87654321.IFTMIN.EDIFACT.doubt"
TARVIK_SYNC_TEST_KILL=outgoing-journalled sync_ana
printf 'later' >"$case_dir/out/B87654321.IFTMIN.EDIFACT"
"$tarvikws" "${ana[@]/$url/http://127.0.0.1:9/TarvikWS.wsdl}" sync --once --settle 0 --inbox "$case_dir/in" \
  --outbox "$case_dir/out" --journal "$case_dir/journal" >"$case_dir/stdout" 2>"$case_dir/stderr"
rc=$?
[ "$rc" = 1 ] || fail "a platform that is down: exit $rc"
grep -q 'the round failed: .*ConnectionRefused' "$case_dir/stderr" || fail "down: the round line: $(cat "$case_dir/stderr")"
[ "$(visible "$case_dir/out")" = B87654321.IFTMIN.EDIFACT ] || fail "down: the outbox holds $(visible "$case_dir/out")"
[ -f "$case_dir/out/uncertain/B87654321.IFTMIN.EDIFACT.doubt.note" ] || fail "down: the uncertain file was not put aside"
sync_ana || fail "back up: exit $?"
[[ "$(visible "$case_dir/out/sent")" =~ ^[0-9]+-B87654321\.IFTMIN\.EDIFACT$ ]] || fail "back up: not sent"

# Rounds that fail back off: 1 s, then 2 s, then 4 s.
fresh backoff
"$tarvikws" "${ana[@]/$url/http://127.0.0.1:9/TarvikWS.wsdl}" sync --every 1 --inbox "$case_dir/in" \
  --journal "$case_dir/journal" >"$case_dir/stdout" 2>"$case_dir/stderr" &
bg_pid=$!
for _ in $(seq 1 80); do
  [ "$(grep -c 'the round failed' "$case_dir/stderr")" -ge 3 ] && break
  sleep 0.1
done
kill -TERM "$bg_pid"
wait "$bg_pid"
rc=$?
bg_pid=
[ "$rc" = 0 ] || fail "a stopped sync exited $rc"
pauses=$(grep -o 'next round in [0-9]* s' "$case_dir/stderr" | head -3 | tr '\n' ,)
[ "$pauses" = "next round in 1 s,next round in 2 s,next round in 4 s," ] || fail "the pauses: $pauses"
tail -1 "$case_dir/stderr" | grep -qx 'tarvikws: sync stopped' || fail "no stop line: $(tail -2 "$case_dir/stderr")"

# SIGTERM while a message is on its way: it is written, then sync stops.
fresh sigterm
printf 'slow' | "$tarvikws" "${bruno[@]}" send A12345674 IFTMIN EDIFACT >/dev/null
control "fail?mode=stall&ms=1500&operation=GetMessage"
"$tarvikws" "${ana[@]}" sync --every 1m --inbox "$case_dir/in" --journal "$case_dir/journal" \
  >"$case_dir/stdout" 2>"$case_dir/stderr" &
bg_pid=$!
for _ in $(seq 1 50); do
  [ "$(calls GetMessage)" = 1 ] && break
  sleep 0.1
done
kill -TERM "$bg_pid"
wait "$bg_pid"
rc=$?
bg_pid=
[ "$rc" = 0 ] || fail "SIGTERM during a fetch: exit $rc: $(cat "$case_dir/stderr")"
[ "$(cat "$case_dir/in/"*_1 2>/dev/null)" = slow ] || fail "SIGTERM during a fetch: the message was not written"
grep -q '1 received' "$case_dir/stderr" || fail "SIGTERM during a fetch: $(cat "$case_dir/stderr")"

# A full disk (a file size limit stands for it): the message that arrived and
# cannot be written is not lost; once there is room it is written, once.
fresh full
python3 -c "print('x' * 300000)" | "$tarvikws" "${bruno[@]}" send A12345674 IFTMIN EDIFACT >/dev/null
(ulimit -f 200; sync_ana)
rc=$?
[ "$rc" = 1 ] || fail "a full disk: exit $rc: $(cat "$case_dir/stderr")"
grep -q 'the round failed: cannot write' "$case_dir/stderr" || fail "a full disk: $(cat "$case_dir/stderr")"
grep -q 'nor could it be kept .*fetched again at the next round' "$case_dir/stdout" || fail "a full disk: $(cat "$case_dir/stdout")"
[ -z "$(ls -A "$case_dir/in")" ] || fail "a full disk left in the inbox: $(ls -A "$case_dir/in")"
sync_ana || fail "with room again: exit $?: $(cat "$case_dir/stderr")"
[ "$(visible "$case_dir/in" | wc -l)" = 1 ] && [ "$(wc -c <"$case_dir/in/$(visible "$case_dir/in")")" = 300001 ] ||
  fail "with room again the inbox holds: $(ls -l "$case_dir/in")"

# A second sync on the same journal is refused while the first runs.
fresh locked
"$tarvikws" "${ana[@]}" sync --every 1m --inbox "$case_dir/in" --journal "$case_dir/journal" >/dev/null 2>&1 &
bg_pid=$!
sleep 0.5
sync_ana
rc=$?
kill -TERM "$bg_pid"
wait "$bg_pid"
bg_pid=
[ "$rc" = 2 ] || fail "a journal in use: exit $rc"
grep -q 'in use by another tarvikws sync' "$case_dir/stderr" || fail "a journal in use: $(cat "$case_dir/stderr")"

[ "$failures" = 0 ] && echo "all tarvikws sync checks passed"
exit "$failures"
