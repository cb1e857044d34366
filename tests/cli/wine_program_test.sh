#!/usr/bin/env bash
# The Windows tarvikws.exe under Wine (inside with-wine.sh) against the native
# simulator (inside with-sim.sh, TARVIK_SIM_URL): a session through files,
# exit statuses, and the password kept out of the output and the trace.
set -uo pipefail
exe=$1
[ -f "$exe" ] || { echo "wine_program_test: $exe is missing: build the Windows preset first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

expect() {
  local want=$1; shift
  wine "$exe" "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  [ "$got" = "$want" ] || fail "tarvikws.exe $* -> exit $got, wanted $want: $(cat "$work/err")"
}

url=$TARVIK_SIM_URL
printf 'ana-sim-1\r\n' >"$work/ana.pw"
printf 'bruno-sim-2\n' >"$work/bruno.pw"
ana=(--wsdl "$url" --retries 1 --user ana --esnif A12345674 --password-file "$(winpath "$work/ana.pw")")
bruno=(--wsdl "$url" --retries 1 --user bruno --esnif B87654321 --password-file "$(winpath "$work/bruno.pw")")

expect 0 --help
grep -q 'not in this build' "$work/out" || fail "--help does not say that sim is absent"
expect 1 sim
expect 2 send X

printf 'Partida 1: pi\xc3\xb1as y caf\xc3\xa9, 3 \xe2\x82\xac\r\nfin\n' >"$work/body.txt"
expect 0 "${ana[@]}" send B87654321 IFTMIN EDIFACT "$(winpath "$work/body.txt")"
number=$(tr -d '\r\n' <"$work/out")
case "$number" in ''|*[!0-9]*) fail "send printed no number: $number" ;; esac
expect 0 "${bruno[@]}" get "${number}_1"
cmp -s "$work/out" "$work/body.txt" || fail "the body came back changed: $(od -c "$work/out" | head -5)"
# fetch on Windows: a file that exists stays, the new one gets a suffix, and
# nothing but whole files is left.
printf 'Aviso por fetch\r\n' >"$work/notice.txt"
expect 0 "${ana[@]}" send B87654321 AVISO TXT "$(winpath "$work/notice.txt")"
fetched=$(tr -d '\r\n' <"$work/out")_1
mkdir -p "$work/in"
printf 'already here' >"$work/in/$fetched"
expect 0 "${bruno[@]}" fetch --out "$(winpath "$work/in")"
[ "$(cat "$work/in/$fetched")" = "already here" ] || fail "fetch overwrote an existing file"
cmp -s "$work/in/$fetched.1" "$work/notice.txt" || fail "fetch did not write the body beside it: $(ls -A "$work/in")"
[ -z "$(ls -A "$work/in" | grep -v "^$fetched")" ] || fail "fetch left other files: $(ls -A "$work/in")"

expect 0 "${bruno[@]}" --json escala ESVLC26001
grep -q '^{"payload":"ESCALA ESVLC26001' "$work/out" || fail "escala JSON: $(cat "$work/out")"
expect 3 "${bruno[@]}" --trace --json get 404_1
grep -q '^{"error":{"number":1,' "$work/out" || fail "failing fetch: $(cat "$work/out")"
if grep -qF bruno-sim-2 "$work/out" "$work/err"; then fail "the password shows in the output"; fi
grep -q -- '--- SOAP request ---' "$work/err" || fail "--trace shows no request"

# Profiles written by the command on Windows: a new file, then one replaced
# whole by a second profile and by a removal, each used in between.
config=$work/tarvikws/config
expect 0 --config "$(winpath "$config")" profile add bruno --wsdl "$url" --retries 1 --user bruno \
  --esnif B87654321 --password-file "$(winpath "$work/bruno.pw")"
expect 0 --config "$(winpath "$config")" profile add ana --wsdl "$url" --retries 1 --user ana --esnif A12345674 \
  --password-file "$(winpath "$work/ana.pw")"
expect 0 --config "$(winpath "$config")" --profile bruno call GetEscala @token B87654321 ESVLC26001
grep -q '^00|ESCALA ESVLC26001' "$work/out" || fail "a profile and @token: $(cat "$work/out") $(cat "$work/err")"
expect 0 --config "$(winpath "$config")" profile remove bruno
expect 0 --config "$(winpath "$config")" profile list
[ "$(tr -d '\r' <"$work/out")" = "  ana" ] || fail "profile list after remove: $(cat "$work/out")"
expect 0 --config "$(winpath "$config")" --profile ana escala ESVLC26001
[ "$(ls -A "$work/tarvikws")" = config ] || fail "profile left files beside the config: $(ls -A "$work/tarvikws")"
if grep -qF -e ana-sim-1 -e bruno-sim-2 "$config"; then fail "a password went into the config file"; fi

if [ $failures -ne 0 ]; then echo "$failures failure(s)" >&2; exit 1; fi
echo "all tarvikws.exe checks passed"
