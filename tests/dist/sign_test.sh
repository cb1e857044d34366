#!/usr/bin/env bash
# sign_test.sh SOURCE_DIR WIN_DIST VERSION: the signing of make_dist.sh with a
# throw-away code-signing CA made here with openssl, into folders of its own
# (dist/ stays as it is):
#   - no certificate: the output says the packages are unsigned, and they are;
#   - a PEM certificate and a password-protected key, then a PKCS#12 file:
#     every program and DLL in the archive and in both packages, and both
#     packages, verify with osslsigncode against the CA, and against no other;
#     a file changed after signing does not; the password is nowhere in the
#     output; the output says there is no time-stamp;
#   - a time-stamp from an RFC 3161 server on loopback (openssl ts behind a
#     small HTTP server), verified against its CA;
#   - what must fail: a wrong password, a certificate without its key, both
#     forms at once, and an unreachable time-stamp server end the build with
#     an error and leave no package behind.
# The last line is the success line; any check that fails prints "FAIL ...".
set -euo pipefail
src=$1 windist=$2 version=$3
work=$(mktemp -d)
tsa_pid=
trap '[ -n "$tsa_pid" ] && kill $tsa_pid 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL $*"; exit 1; }
cd "$work"

# -- the throw-away CA, a code-signing certificate and a time-stamping one
password="pw-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$password" >key.pass
cp key.pass pfx.pass   # (openssl reads -passin and -passout of one file as two lines)
cat >ca.cnf <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = TarvikWS Test CA
[ca_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[sign_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
q() { "$@" >/dev/null 2>&1 || fail "openssl: $*"; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -config ca.cnf -extensions ca_ext
q openssl req -newkey rsa:2048 -passout file:key.pass -keyout sign.key -out sign.csr -subj "/CN=TarvikWS Test Signer"
q openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out sign.pem \
  -extfile ca.cnf -extensions sign_ext
q openssl pkcs12 -export -in sign.pem -inkey sign.key -passin file:key.pass -certfile ca.pem \
  -passout file:pfx.pass -out sign.pfx
q openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 30 -config ca.cnf \
  -extensions ca_ext -subj "/CN=Some Other CA"

# make_dist OUT [VAR=VALUE...]: make_dist.sh into OUT with the signing
# settings given (and no others), its output in OUT.log, its status in $rc.
make_dist() {
  local out=$1; shift
  rc=0
  env -u TARVIK_SIGN_CERT -u TARVIK_SIGN_KEY -u TARVIK_SIGN_PKCS12 -u TARVIK_SIGN_PASS_FILE -u TARVIK_SIGN_TIMESTAMP \
    "$@" "$src/packaging/make_dist.sh" "$version" "$src" "$windist" "$out" >"$out.log" 2>&1 || rc=$?
  if grep -qF "$password" "$out.log"; then fail "the password is in the output of make_dist ($out)"; fi
}
# signed_files OUT: every file the packages in OUT should carry signed, once
# unpacked into OUT.x (the archive) and OUT.x86, OUT.x64 (the packages).
signed_files() {
  local out=$1
  rm -rf "$out.x" "$out.x86" "$out.x64"
  mkdir -p "$out.x" && (cd "$out.x" && cmake -E tar xf "$out/TarvikWS-$version-windows.zip")
  msiextract -C "$out.x86" "$out/TarvikWS-$version-x86.msi" >/dev/null
  msiextract -C "$out.x64" "$out/TarvikWS-$version-x64.msi" >/dev/null
  local t=$out.x/TarvikWS-$version
  printf '%s\n' "$out/TarvikWS-$version-x86.msi" "$out/TarvikWS-$version-x64.msi" \
    "$t/win32/TarvikWS.dll" "$t/win32/tarvikws.exe" "$t/win32/LorvaneSetUP.exe" \
    "$t/win64/TarvikWS.dll" "$t/win64/tarvikws.exe" \
    "$out.x86/Program Files/TarvikWS/TarvikWS.dll" "$out.x86/Program Files/TarvikWS/tarvikws.exe" \
    "$out.x86/Program Files/TarvikWS/LorvaneSetUP.exe" \
    "$out.x64/TarvikWS/TarvikWS.dll" "$out.x64/TarvikWS/tarvikws.exe"
}
verify() {  # verify FILE [osslsigncode options]: status of osslsigncode verify
  osslsigncode verify -CAfile "${VERIFY_CA:-ca.pem}" "${@:2}" -in "$1" >"$work/verify.out" 2>&1
}
all_verify() {  # all_verify OUT WHAT [options]
  local f n=0
  while IFS= read -r f; do
    [ -f "$f" ] || fail "$2: $f is missing"
    verify "$f" "${@:3}" || { cat "$work/verify.out"; fail "$2: $f does not verify against the test CA"; }
    n=$((n + 1))
  done < <(signed_files "$1")
  echo "-- $2: $n files verify"
}

echo "-- no certificate"
make_dist "$work/unsigned"
[ $rc = 0 ] || { cat "$work/unsigned.log"; fail "the unsigned build failed"; }
grep -q '^make_dist: unsigned: ' "$work/unsigned.log" || { cat "$work/unsigned.log"; fail "the unsigned build does not say so"; }
while IFS= read -r f; do
  verify "$f" && fail "unsigned build: $f carries a signature"
  true
done < <(signed_files "$work/unsigned")
grep -q "This build is UNSIGNED" "$work/unsigned.x/TarvikWS-$version/README.txt" || fail "the unsigned build's README.txt does not say so"

echo "-- PEM certificate and a key with a password"
make_dist "$work/pem" TARVIK_SIGN_CERT=sign.pem TARVIK_SIGN_KEY=sign.key TARVIK_SIGN_PASS_FILE=key.pass
[ $rc = 0 ] || { cat "$work/pem.log"; fail "signing with PEM files failed"; }
grep -q '^make_dist: signed with sign.pem, SHA-256, no time-stamp' "$work/pem.log" ||
  { cat "$work/pem.log"; fail "the output does not say it signs without a time-stamp"; }
[ "$(grep -c '^sign: ' "$work/pem.log")" = 7 ] || { cat "$work/pem.log"; fail "not 7 files signed (5 programs, 2 packages)"; }
all_verify "$work/pem" "PEM"
grep -q "This build is signed" "$work/pem.x/TarvikWS-$version/README.txt" || fail "the signed build's README.txt does not say it is signed"
# Against another CA, and after a change, a signature does not hold.
VERIFY_CA=other.pem verify "$work/pem/TarvikWS-$version-x64.msi" && fail "the package verifies against a CA that did not sign it"
cp "$work/pem.x/TarvikWS-$version/win64/TarvikWS.dll" changed.dll
printf 'X' | dd of=changed.dll bs=1 seek=4096 conv=notrunc 2>/dev/null
verify changed.dll && fail "a DLL changed after signing still verifies"
# The packages hold the same signed files as the archive.
cmp -s "$work/pem.x/TarvikWS-$version/win32/TarvikWS.dll" "$work/pem.x86/Program Files/TarvikWS/TarvikWS.dll" ||
  fail "the 32-bit package's DLL is not the archive's signed one"

echo "-- PKCS#12"
make_dist "$work/pfx" TARVIK_SIGN_PKCS12=sign.pfx TARVIK_SIGN_PASS_FILE=key.pass
[ $rc = 0 ] || { cat "$work/pfx.log"; fail "signing with a PKCS#12 file failed"; }
all_verify "$work/pfx" "PKCS#12"

echo "-- a time-stamp from a server on loopback"
cat >tsa.cnf <<'EOF'
[tsa]
default_tsa = tsa_config
[tsa_config]
dir = .
serial = tsa.serial
crypto_device = builtin
signer_cert = tsa.pem
signer_key = tsa.key
certs = ca.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
echo 01 >tsa.serial
q openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj "/CN=TarvikWS Test Time-Stamps"
q openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out tsa.pem \
  -extfile ca.cnf -extensions tsa_ext
cat >tsa.py <<'EOF'
import http.server, subprocess, sys, tempfile, os
class TSA(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "q"), "wb").write(query)
            r = subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", os.path.join(d, "q"),
                                "-out", os.path.join(d, "r")], capture_output=True)
            reply = open(os.path.join(d, "r"), "rb").read() if r.returncode == 0 else b""
        self.send_response(200 if reply else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), TSA)
print(s.server_address[1], flush=True)
s.serve_forever()
EOF
python3 tsa.py >tsa.port 2>tsa.err &
tsa_pid=$!
for _ in $(seq 1 50); do [ -s tsa.port ] && break; sleep 0.1; done
port=$(head -n 1 tsa.port)
[ -n "$port" ] || fail "the time-stamp server did not start: $(cat tsa.err)"
make_dist "$work/ts" TARVIK_SIGN_CERT=sign.pem TARVIK_SIGN_KEY=sign.key TARVIK_SIGN_PASS_FILE=key.pass \
  TARVIK_SIGN_TIMESTAMP="http://127.0.0.1:$port/"
[ $rc = 0 ] || { cat "$work/ts.log"; fail "signing with a time-stamp failed"; }
grep -q "^make_dist: signed with sign.pem, SHA-256, time-stamped by http://127.0.0.1:$port/" "$work/ts.log" ||
  { cat "$work/ts.log"; fail "the output does not name the time-stamp server"; }
all_verify "$work/ts" "time-stamped" -TSA-CAfile ca.pem
verify "$work/ts/TarvikWS-$version-x86.msi" -TSA-CAfile ca.pem
grep -qi "timestamp" "$work/verify.out" || { cat "$work/verify.out"; fail "the package's signature has no time-stamp"; }
kill $tsa_pid 2>/dev/null; wait $tsa_pid 2>/dev/null || true; tsa_pid=
# A port that is bound and never listens, for as long as the cases run: no
# server can be given it, and a connection to it is refused.
python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(600)' >dead.port &
tsa_pid=$!
for _ in $(seq 1 50); do [ -s dead.port ] && break; sleep 0.1; done
port=$(head -n 1 dead.port)
[ -n "$port" ] || fail "no port for the time-stamp server nobody runs"

echo "-- what must fail"
printf 'not-the-password\n' >wrong.pass
cases=(
  "a wrong password|TARVIK_SIGN_CERT=sign.pem TARVIK_SIGN_KEY=sign.key TARVIK_SIGN_PASS_FILE=wrong.pass|signing .* failed"
  "a certificate without its key|TARVIK_SIGN_CERT=sign.pem|SIGN_CERT and SIGN_KEY go together"
  "both forms at once|TARVIK_SIGN_CERT=sign.pem TARVIK_SIGN_KEY=sign.key TARVIK_SIGN_PKCS12=sign.pfx|not both"
  "a password file that is missing|TARVIK_SIGN_PKCS12=sign.pfx TARVIK_SIGN_PASS_FILE=none.pass|cannot be read"
  "a time-stamp server nobody runs|TARVIK_SIGN_CERT=sign.pem TARVIK_SIGN_KEY=sign.key TARVIK_SIGN_PASS_FILE=key.pass TARVIK_SIGN_TIMESTAMP=http://127.0.0.1:$port/|signing .* failed"
)
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r what settings expected <<<"$c"
  i=$((i + 1))
  # shellcheck disable=SC2086
  make_dist "$work/bad$i" $settings
  [ $rc != 0 ] || { cat "$work/bad$i.log"; fail "$what: make_dist succeeded"; }
  grep -Eq "$expected" "$work/bad$i.log" || { cat "$work/bad$i.log"; fail "$what: the output does not say '$expected'"; }
  [ -z "$(ls -A "$work/bad$i" 2>/dev/null)" ] || fail "$what: packages were left in $work/bad$i: $(ls "$work/bad$i")"
done
echo "sign: unsigned said and true; PEM, PKCS#12 and time-stamped signatures verify against the test CA; bad settings refused"
