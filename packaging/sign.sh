#!/usr/bin/env bash
# sign.sh check | FILE...: Authenticode signatures with osslsigncode, each
# FILE (a PE program or DLL, or a Windows Installer package) signed in place
# with SHA-256. What signs is set in the environment (`make dist` passes its
# SIGN_* variables on):
#   TARVIK_SIGN_CERT + TARVIK_SIGN_KEY  the certificate (with its chain) and
#                                       the private key, PEM or DER
#   TARVIK_SIGN_PKCS12                  or both in one PKCS#12 file
#   TARVIK_SIGN_PASS_FILE               the password of the key or of the
#                                       PKCS#12 file, its first line (only a
#                                       file: never a password itself)
#   TARVIK_SIGN_TIMESTAMP               an RFC 3161 time-stamp server's URL;
#                                       without it no time-stamp
# With none of the first three set nothing is signed. `sign.sh check`
# checks the settings and prints one line that says what signing will do.
set -euo pipefail
cert=${TARVIK_SIGN_CERT:-} key=${TARVIK_SIGN_KEY:-} p12=${TARVIK_SIGN_PKCS12:-}
passfile=${TARVIK_SIGN_PASS_FILE:-} ts=${TARVIK_SIGN_TIMESTAMP:-}
fail() { echo "sign: $*" >&2; exit 1; }

args=()
if [ -n "$p12" ]; then
  [ -z "$cert$key" ] || fail "give either SIGN_CERT and SIGN_KEY or SIGN_PKCS12, not both"
  [ -r "$p12" ] || fail "SIGN_PKCS12 $p12 cannot be read"
  args+=(-pkcs12 "$p12")
elif [ -n "$cert$key" ]; then
  [ -n "$cert" ] && [ -n "$key" ] || fail "SIGN_CERT and SIGN_KEY go together"
  [ -r "$cert" ] || fail "SIGN_CERT $cert cannot be read"
  [ -r "$key" ] || fail "SIGN_KEY $key cannot be read"
  args+=(-certs "$cert" -key "$key")
else
  [ -z "$passfile$ts" ] || fail "SIGN_PASS_FILE and SIGN_TIMESTAMP need SIGN_CERT and SIGN_KEY, or SIGN_PKCS12"
  if [ "${1:-}" = check ]; then
    echo "unsigned: no SIGN_CERT and SIGN_KEY, nor SIGN_PKCS12, given"
    exit 0
  fi
  fail "nothing to sign with"
fi
if [ -n "$passfile" ]; then
  [ -r "$passfile" ] || fail "SIGN_PASS_FILE $passfile cannot be read"
  args+=(-readpass "$passfile")
fi
command -v osslsigncode >/dev/null || fail "osslsigncode is missing (scripts/ensure-deps.sh installs it)"
if [ -n "$ts" ]; then
  case $ts in http://*|https://*) ;; *) fail "SIGN_TIMESTAMP $ts is no http:// or https:// URL" ;; esac
  args+=(-ts "$ts")
  stamp="time-stamped by $ts"
else
  stamp="no time-stamp (SIGN_TIMESTAMP=URL adds one; without it a signature is no longer valid once the certificate has expired)"
fi
if [ "${1:-}" = check ]; then
  echo "signed with ${p12:-$cert}, SHA-256, $stamp"
  exit 0
fi

for f in "$@"; do
  [ -f "$f" ] || fail "$f is missing"
  rm -f "$f.signed"
  if ! out=$(osslsigncode sign -h sha256 -n TarvikWS "${args[@]}" -in "$f" -out "$f.signed" 2>&1); then
    rm -f "$f.signed"
    printf '%s\n' "$out" >&2
    fail "signing $f failed"
  fi
  mv -f "$f.signed" "$f"
  case $(basename "$(dirname "$f")") in
    win32|win64) echo "sign: $(basename "$(dirname "$f")")/$(basename "$f")" ;;
    *) echo "sign: $(basename "$f")" ;;
  esac
done
