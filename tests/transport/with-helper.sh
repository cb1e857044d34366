#!/usr/bin/env bash
# with-helper.sh COMMAND...: starts helper_server.py on loopback ports with
# fresh test certificates (a CA of its own, a server certificate for
# 127.0.0.1 and one for another name, both from that CA; an unrelated CA), a
# sparse file larger than any CA bundle, and
# throw-away credentials, exports where to find them (TARVIK_HELPER_*), runs
# COMMAND and stops the server, whatever COMMAND's outcome.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && { kill $pid 2>/dev/null; wait $pid 2>/dev/null; }; rm -rf "$work"' EXIT
ca() {  # ca NAME SUBJECT
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "$2" -keyout "$work/$1.key" -out "$work/$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
}
leaf() {  # leaf NAME SUBJECT SAN
  openssl req -newkey rsa:2048 -nodes -subj "$2" -keyout "$work/$1.key" -out "$work/$1.csr" >/dev/null 2>&1
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$3" >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/$1.ext" -out "$work/$1.pem" >/dev/null 2>&1
}
ca ca "/CN=Tarvik Test CA"
ca unrelated "/CN=Tarvik Unrelated CA"
leaf server "/CN=127.0.0.1" "DNS:127.0.0.1,DNS:localhost,IP:127.0.0.1"
leaf elsewhere "/CN=elsewhere.test" "DNS:elsewhere.test"
export TARVIK_HELPER_USER=alice TARVIK_HELPER_PASSWORD="pw-$RANDOM-$RANDOM"
export TARVIK_HELPER_PROXY_USER=bob TARVIK_HELPER_PROXY_PASSWORD="ppw-$RANDOM-$RANDOM"
/usr/bin/python3 "$here/helper_server.py" --user "$TARVIK_HELPER_USER" --password "$TARVIK_HELPER_PASSWORD" \
  --proxy-user "$TARVIK_HELPER_PROXY_USER" --proxy-password "$TARVIK_HELPER_PROXY_PASSWORD" \
  --cert "$work/server.pem" --key "$work/server.key" \
  --wrong-name-cert "$work/elsewhere.pem" --wrong-name-key "$work/elsewhere.key" >"$work/out" 2>"$work/err" &
pid=$!
ports=
for _ in $(seq 1 100); do
  ports=$(head -n 1 "$work/out" 2>/dev/null || true)
  [ -n "$ports" ] && break
  kill -0 $pid 2>/dev/null || { echo "with-helper: the helper server ended early:" >&2; cat "$work/err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$ports" ] || { echo "with-helper: no ports from the helper server" >&2; exit 1; }
read -r TARVIK_HELPER_PORT TARVIK_HELPER_PROXY_AUTH_PORT TARVIK_HELPER_TLS_PORT TARVIK_HELPER_OTHER_PORT \
  TARVIK_HELPER_TLS_WRONG_NAME_PORT TARVIK_HELPER_TUNNEL_PORT <<<"$ports"
export TARVIK_HELPER_PORT TARVIK_HELPER_PROXY_AUTH_PORT TARVIK_HELPER_TLS_PORT TARVIK_HELPER_OTHER_PORT \
  TARVIK_HELPER_TLS_WRONG_NAME_PORT TARVIK_HELPER_TUNNEL_PORT
export TARVIK_HELPER_CA_FILE="$work/ca.pem" TARVIK_HELPER_UNRELATED_CA_FILE="$work/unrelated.pem"
export TARVIK_HELPER_NOT_PEM_FILE="$work/server.ext"
truncate -s 17M "$work/huge.pem"  # sparse: larger than any CA bundle
export TARVIK_HELPER_HUGE_FILE="$work/huge.pem"
set +e
"$@"
exit $?
