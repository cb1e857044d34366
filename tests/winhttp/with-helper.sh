#!/usr/bin/env bash
# with-helper.sh COMMAND...: starts helper_server.py on loopback ports with a
# fresh self-signed certificate and throw-away credentials, exports where to
# find them (TARVIK_HELPER_*), runs COMMAND and stops the server, whatever
# COMMAND's outcome.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && { kill $pid 2>/dev/null; wait $pid 2>/dev/null; }; rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
export TARVIK_HELPER_USER=alice TARVIK_HELPER_PASSWORD="pw-$RANDOM-$RANDOM"
export TARVIK_HELPER_PROXY_USER=bob TARVIK_HELPER_PROXY_PASSWORD="ppw-$RANDOM-$RANDOM"
/usr/bin/python3 "$here/helper_server.py" --user "$TARVIK_HELPER_USER" --password "$TARVIK_HELPER_PASSWORD" \
  --proxy-user "$TARVIK_HELPER_PROXY_USER" --proxy-password "$TARVIK_HELPER_PROXY_PASSWORD" \
  --cert "$work/cert.pem" --key "$work/key.pem" >"$work/out" 2>"$work/err" &
pid=$!
ports=
for _ in $(seq 1 100); do
  ports=$(head -n 1 "$work/out" 2>/dev/null || true)
  [ -n "$ports" ] && break
  kill -0 $pid 2>/dev/null || { echo "with-helper: the helper server ended early:" >&2; cat "$work/err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$ports" ] || { echo "with-helper: no ports from the helper server" >&2; exit 1; }
read -r TARVIK_HELPER_PORT TARVIK_HELPER_PROXY_AUTH_PORT TARVIK_HELPER_TLS_PORT TARVIK_HELPER_OTHER_PORT <<<"$ports"
export TARVIK_HELPER_PORT TARVIK_HELPER_PROXY_AUTH_PORT TARVIK_HELPER_TLS_PORT TARVIK_HELPER_OTHER_PORT
export TARVIK_HELPER_CA_FILE="$work/cert.pem"
set +e
"$@"
exit $?
