#!/usr/bin/env bash
# What tarvikws loads: libcurl (and the thirty-odd libraries behind it) only
# when a command reaches the network, SQLite only for a simulator's state
# file, never at start-up; no cryptographic library at all.
set -uo pipefail
tarvikws=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for library in libcurl libsqlite3 libcrypto libssl; do
  if ldd "$tarvikws" | grep -q "$library"; then fail "the program needs $library at load: $(ldd "$tarvikws" | grep "$library")"; fi
done

# loaded LD_DEBUG-OUTPUT [LIBRARY]: whether the dynamic loader opened it
# (libcurl unless named).
loaded() { grep -q "file=${2:-libcurl}\.so" "$1"; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for command in "--version" "help encode" "encode --raw" "decode" "date-text 2026-01-02T03:04:05" "text-date 20260102030405"; do
  # shellcheck disable=SC2086
  printf 'aGVsbG8=' | LD_DEBUG=files "$tarvikws" $command >/dev/null 2>"$log"
  if loaded "$log"; then fail "tarvikws $command loads libcurl"; fi
  if loaded "$log" libsqlite3; then fail "tarvikws $command loads libsqlite3"; fi
done
# A command that goes to the network does load it (and so the check above
# can see a load): a description fetched from a loopback port nobody
# listens on.
LD_DEBUG=files "$tarvikws" --wsdl http://127.0.0.1:9/service.wsdl --retries 1 describe >/dev/null 2>"$log"
loaded "$log" || fail "describe over HTTP did not load libcurl"
grep -q 'refused' "$log" || fail "describe over HTTP did not reach the transport: $(tail -3 "$log")"

[ "$failures" = 0 ] && echo "all start-up checks passed"
exit "$failures"
