#!/usr/bin/env bash
# tarvikws.exe sync under Wine (inside with-wine.sh) against the native
# simulator (inside with-sim.sh, TARVIK_SIM_URL): one round both ways, a
# second that finds nothing new, and the journal of the Windows build across
# a kill (the test hook) at a step of each way.
set -uo pipefail
exe=$1
[ -f "$exe" ] || { echo "sync_wine_test: $exe is missing: build the Windows preset first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
unset TARVIK_SYNC_TEST_KILL

url=$TARVIK_SIM_URL
base=${url%/TarvikWS.wsdl}
printf 'ana-sim-1\r\n' >"$work/ana.pw"
printf 'bruno-sim-2\n' >"$work/bruno.pw"
ana=(--wsdl "$url" --retries 1 --user ana --esnif A12345674 --password-file "$(winpath "$work/ana.pw")")
bruno=(--wsdl "$url" --retries 1 --user bruno --esnif B87654321 --password-file "$(winpath "$work/bruno.pw")")
mkdir -p "$work/in" "$work/out"
# One round as ana; the exit status is the round's.
sync_ana() {
  wine "$exe" "${ana[@]}" sync --once --settle 0 --inbox "$(winpath "$work/in")" --outbox "$(winpath "$work/out")" \
    --journal "$(winpath "$work/journal")" >"$work/stdout" 2>"$work/stderr" </dev/null
}
sends() { curl -sf "$base/control/calls" | python3 -c "import json,sys; print(json.load(sys.stdin).get('SendMessage', 0))"; }
visible() { (cd "$1" 2>/dev/null && find . -maxdepth 1 -type f ! -name '.*' | sed 's|^\./||' | sort); }

printf 'Aviso 1\r\n' >"$work/m1"
printf 'Aviso 2\r\n' >"$work/m2"
for m in m1 m2; do
  wine "$exe" "${bruno[@]}" send A12345674 AVISO TXT "$(winpath "$work/$m")" >/dev/null 2>&1 || fail "bruno's send"
done
printf 'Pedido 7: caf\xc3\xa9\r\n' >"$work/out/B87654321.IFTMIN.EDIFACT.txt"
before=$(sends)
sync_ana || fail "the round: exit $?: $(cat "$work/stderr")"
[ "$(visible "$work/in" | wc -l)" = 2 ] || fail "the inbox holds: $(visible "$work/in")"
cat "$work/in/"* | cmp -s - <(cat "$work/m1" "$work/m2") || fail "the inbox's files differ from what was sent"
sent=$(visible "$work/out/sent")
case "$sent" in [0-9]*-B87654321.IFTMIN.EDIFACT.txt) ;; *) fail "outbox/sent/ holds '$sent'" ;; esac
[ "$(sends)" = $((before + 1)) ] || fail "SendMessage calls: $(sends), wanted $((before + 1))"
wine "$exe" "${bruno[@]}" get "${sent%%-*}_1" >"$work/got" 2>/dev/null
cmp -s "$work/got" "$work/out/sent/$sent" || fail "bruno got: $(od -c "$work/got" | head -3)"
sync_ana || fail "a second round: exit $?"
grep -q ': 0 received, 0 sent' "$work/stderr" || fail "a second round: $(cat "$work/stderr")"

# Killed after SendMessage and before the journal: the restart puts the
# file in uncertain/ and sends nothing.
printf 'Pedido 8\r\n' >"$work/out/B87654321.IFTMIN.EDIFACT.8"
TARVIK_SYNC_TEST_KILL=outgoing-sent sync_ana
rc=$?
[ "$rc" = 137 ] || fail "the hook did not end the program (exit $rc): $(cat "$work/stderr")"
before=$(sends)
sync_ana
[ $? = 1 ] || fail "the restart after a kill while sending: exit $?"
[ "$(visible "$work/out/uncertain")" = "$(printf 'B87654321.IFTMIN.EDIFACT.8\nB87654321.IFTMIN.EDIFACT.8.note')" ] ||
  fail "outbox/uncertain/ holds $(visible "$work/out/uncertain")"
[ "$(sends)" = "$before" ] || fail "the uncertain file was sent again"

# Killed after the write and before the journal: written once all the same.
printf 'Aviso 3\r\n' >"$work/m3"
wine "$exe" "${bruno[@]}" send A12345674 AVISO TXT "$(winpath "$work/m3")" >/dev/null 2>&1
TARVIK_SYNC_TEST_KILL=incoming-written sync_ana
[ $? = 137 ] || fail "the hook did not end the program after the write"
sync_ana || fail "the restart after a kill after the write: exit $?: $(cat "$work/stderr")"
[ "$(visible "$work/in" | wc -l)" = 3 ] || fail "after the restart the inbox holds: $(visible "$work/in")"

[ "$failures" = 0 ] && echo "all tarvikws.exe sync checks passed"
exit "$failures"
