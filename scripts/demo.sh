#!/usr/bin/env bash
# demo.sh: a whole session against the platform simulator, first through the
# tarvikws command, then through the COM component TarvikWS.dll driven by a
# VBScript program under Wine. `make demo` builds everything and runs it.
#
# The simulator runs on a free loopback port and is stopped at the end; the
# COM part runs in the Wine prefix the tests share, build/wine/win64, where the
# DLL is registered for the session and removed again.
# The logins are the simulator's own sample users (sim/README.md); their
# passwords go through files and the environment, never on a command line or
# to the screen.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${TARVIK_DIST_ROOT:-$root/dist}
# Where the programs, the DLL and the Wine prefix are; the defaults are those
# of `make demo`.
bin=${TARVIK_DEMO_BIN:-$dist/linux/bin}
dll=${TARVIK_DEMO_DLL:-$dist/win32/TarvikWS.dll}
prefix=${TARVIK_DEMO_PREFIX:-$root/build/wine/win64}
export TARVIK_DEMO_BIN=$bin TARVIK_DEMO_DLL=$dll TARVIK_DEMO_PREFIX=$prefix

if [ "${1:-}" != "--inside" ]; then
  for f in "$bin/tarvikws" "$bin/tarvikws-sim"; do
    [ -x "$f" ] || { echo "demo: $f is missing; run 'make demo' (it builds everything first)" >&2; exit 1; }
  done
  # The simulator around the whole session; with-sim.sh stops it afterwards.
  exec "$root/tests/support/with-sim.sh" "$bin/tarvikws-sim" -- "$0" --inside
fi

url=${TARVIK_SIM_URL:?}
# with-sim.sh, which runs this part and owns the simulator. When it has gone
# (stopped by a signal, say), so has the simulator, and the demo stops too
# rather than go on against nothing.
owner=$PPID
owner_alive() {
  kill -0 "$owner" 2>/dev/null && return 0
  echo "demo: the simulator has stopped; the demo ends here" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The demo's own config file, never the user's.
export XDG_CONFIG_HOME=$work/config
unset TARVIK_PROFILE TARVIK_WSDL TARVIK_PORT TARVIK_USER TARVIK_ESNIF TARVIK_PASSWORD

if [ -t 1 ]; then bold=$'\033[1m' dim=$'\033[2m' off=$'\033[0m'; else bold='' dim='' off=''; fi
section() { printf '\n%s==== %s ====%s\n' "$bold" "$*" "$off"; }
say() { printf '%s# %s%s\n' "$dim" "$*" "$off"; }

# The sample logins of the simulator (valid nowhere else).
umask 077
printf 'ana-sim-1\n' >ana.pw
printf 'bruno-sim-2\n' >bruno.pw
printf 'not-the-password\n' >wrong.pw

# tw ARGS...: shows the command line, runs it, and shows its output and, when
# it fails, its exit status. The demo goes on either way; a step that ends
# otherwise than it should (EXPECT, 0 unless set for the step) is counted and
# makes the demo's own status 1 at the end. No step may take more than a
# minute (status 124), so a hung step cannot keep the simulator running.
unexpected=0
EXPECT=0
tw() {
  owner_alive
  printf '%s$ tarvikws %s%s\n' "$bold" "$*" "$off"
  local rc=0
  timeout 60 "$bin/tarvikws" "$@" >out 2>err || rc=$?
  cat out
  [ -s out ] && [ "$(tail -c 1 out | od -An -c | tr -d ' ')" != '\n' ] && echo
  cat err
  [ $rc = 0 ] || printf '%s(exit status %s)%s\n' "$dim" "$rc" "$off"
  if [ "$rc" != "$EXPECT" ]; then
    printf 'demo: this step should have ended with status %s\n' "$EXPECT" >&2
    unexpected=$((unexpected + 1))
  fi
  return 0
}
ANA=(--wsdl "$url" --user ana --esnif A12345674 --password-file ana.pw)
BRUNO=(--wsdl "$url" --user bruno --esnif B87654321 --password-file bruno.pw)

section "The platform simulator"
say "listening at $url"
say "its web console: ${url%/*}/ (open it in a browser while the demo runs)"
say "companies: A12345674 (Consignataria), B87654321 (Transitarios); users ana and bruno"

section "1. Both companies log in"
say "--wsdl names the service description; --user/--esnif/--password-file the login"
tw --wsdl "$url" --user ana --esnif A12345674 --password-file ana.pw login
tw --json --wsdl "$url" --user bruno --esnif B87654321 --password-file bruno.pw login

section "2. ana sends bruno two messages"
cat >order.txt <<'EOF'
UNH+1+IFTMIN:D:04A:UN'
BGM+610+ORD2026-0042+9'
FTX+AAI+++Contenedor MSKU1234565, 12 palés de café y piñas'
MOA+64:1250.50:EUR'
UNT+5+1'
EOF
say "the body is UTF-8 text; it travels as Base64 of its Windows-1252 bytes"
tw "${ANA[@]}" send B87654321 IFTMIN EDIFACT order.txt
printf 'Llegada prevista del buque MARÍA DEL MAR: 12/01/2026 08:00\n' >notice.txt
tw "${ANA[@]}" --json send B87654321 AVISO TXT notice.txt

section "3. A profile: the settings once, in a config file"
say "tarvikws profile add writes the config file (for you alone: mode 0600); never a password, only its file"
tw profile add bruno --wsdl "$url" --user bruno --esnif B87654321 --password-file bruno.pw --retries 3 --pause 1
say "$XDG_CONFIG_HOME/tarvikws/config:"
sed 's/^/    /' "$XDG_CONFIG_HOME/tarvikws/config"
tw profile list
tw profile show bruno
say "the password stays in the file the profile names; options may follow the command"
tw pending --profile bruno
tw --json pending --profile bruno
ids=$(grep -o '"trkId":"[^"]*"' out | cut -d'"' -f4 || true)

section "4. bruno fetches everything that waits into a folder"
say "the AVISO messages first, each file named from the entry's fields"
tw --profile bruno fetch --out inbox --type AVISO --name '{sender}-{trkId}.{format}'
say "then the rest: one file per tracking id, written whole or not at all, never over another file"
tw --profile bruno fetch --out inbox
for f in inbox/*; do
  [ -f "$f" ] || continue
  printf '%s== %s ==%s\n' "$dim" "$f" "$off"
  cat "$f"
done
say "a message can still be fetched by its tracking id"
[ -n "$ids" ] || ids=$(ls inbox)
for id in $ids; do
  tw --profile bruno get "$id"
  break
done
say "a numeric tracking id N asks for N_1"
first=${ids%%_*}
tw --profile bruno --json get --long "$first"

section "4b. A folder gateway: one round of tarvikws sync"
say "bruno answers ana; ana's own system dropped an order into her outbox"
printf 'Recibido, gracias. Descarga el 12/01.\n' >reply.txt
tw "${BRUNO[@]}" send A12345674 APERAK TXT reply.txt
mkdir -p gateway/inbox gateway/outbox
cp order.txt gateway/outbox/B87654321.IFTMIN.EDIFACT.0043.txt
say "outbox files are named RECIPIENT.TYPE.FORMAT[.anything]; --settle 0 takes them at once"
tw "${ANA[@]}" sync --once --settle 0 --inbox gateway/inbox --outbox gateway/outbox --journal gateway/journal
for f in gateway/inbox/* gateway/outbox/sent/*; do
  [ -f "$f" ] || continue
  printf '%s== %s ==%s\n' "$dim" "$f" "$off"
  cat "$f"
done
say "a second round finds nothing new: the journal knows what was done"
tw "${ANA[@]}" sync --once --inbox gateway/inbox --outbox gateway/outbox --journal gateway/journal

section "5. What the service description offers"
tw describe --wsdl "$url"

section "6. Port documents and the generic call"
tw "${BRUNO[@]}" escala ESVLC26001
tw "${BRUNO[@]}" manifest ESVLC26001
tw "${BRUNO[@]}" entregue A B87654321 2026000456 TGHU7654321
tw "${BRUNO[@]}" generic TARIFAS
say "any operation by name; @token is the session token of the login that the profile's user makes"
tw --profile bruno call GetEscala @token B87654321 ESVLC26001

section "7. The helpers of Util"
tw date-text 2011-03-14T16:30:45
tw text-date 20110314163045
printf 'abc' | tw encode
printf 'YWJj' | tw decode

section "8. What errors look like"
say "a rejected login: error 1 carries the platform's reply, and what it says is wrong; status 4"
EXPECT=4 tw --wsdl "$url" --user bruno --esnif B87654321 --password-file wrong.pw login
say "a message that does not exist, as JSON: the platform's error status; status 3"
EXPECT=3 tw "${BRUNO[@]}" --json get 999999_1
say "a wrong command line exits with status 2"
EXPECT=2 tw "${BRUNO[@]}" send B87654321

section "9. The same session through the COM component under Wine"
finish() {
  section "Done"
  say "the simulator stops now; nothing is left running"
  if [ $unexpected != 0 ]; then
    echo "demo: $unexpected step(s) did not end as they should" >&2
    exit 1
  fi
  exit 0
}
if ! command -v wine >/dev/null 2>&1; then
  say "Wine is not installed: skipping the COM part"
  finish
fi
if [ ! -f "$dll" ]; then
  say "$dll is missing (make build-win32): skipping the COM part"
  finish
fi
owner_alive
say "registering $dll in the Wine prefix $prefix"
say "(the first run creates the prefix, which takes a little while)"
say "cscript prints in the console code page 437: a character it lacks (such as the euro sign) shows as ?"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
cp "$root/scripts/demo.vbs" "$work/demo.vbs"
status=0
say "TARVIK_TRACE=$work/demo.trace: TarvikWS.dll traces the objects of the session (docs/windows.md)"
TARVIK_TRACE=$(winpath "$work/demo.trace") \
TARVIK_DEMO_ANA_FILE=$(winpath "$work/ana.pw") TARVIK_DEMO_BRUNO_FILE=$(winpath "$work/bruno.pw") \
"$root/tests/support/with-wine.sh" "$prefix" bash -c '
  set -u
  dll=$1 vbs=$2 url=$3
  sys="C:\\windows\\syswow64"
  # The Wine server ends by itself once its last program has; the prefix may
  # be shared with other programs, which must not be stopped.
  stop() { timeout 60 wine "$sys\\regsvr32.exe" /s /u "$dll" >/dev/null 2>&1 || true; }
  trap stop EXIT
  timeout 120 wine "$sys\\regsvr32.exe" /s "$dll" >/dev/null 2>&1 || { echo "demo: regsvr32 failed" >&2; exit 1; }
  echo "\$ cscript demo.vbs $url"
  # cscript writes to a pipe in the console code page (437).
  # A script that hangs is stopped after three minutes.
  out=$(timeout 180 wine "$sys\\cscript.exe" //nologo "$vbs" "$url" 2>&1 | iconv -c -f CP437 -t UTF-8 | tr -d "\r") || true
  printf "%s\n" "$out"
  # cscript prints nothing and exits 0 when a script stops on an error: only
  # the closing line shows that the script ran to its end.
  [ "$(printf "%s\n" "$out" | sed "/^[[:space:]]*\$/d" | tail -n 1)" = "DEMO COMPLETE" ]
' demo "$(winpath "$dll")" "$(winpath "$work/demo.vbs")" "$url" || status=$?
if [ $status != 0 ]; then
  echo "demo: the VBScript session did not run to its end (status $status)" >&2
  unexpected=$((unexpected + 1))
fi
say "the first lines of the trace, and the calls that failed (passwords and the token never in it):"
if [ -s "$work/demo.trace" ]; then
  printf '%s$ tarvikws trace demo.trace | head -n 6%s\n' "$bold" "$off"
  { timeout 60 "$bin/tarvikws" trace demo.trace || true; } | head -n 6 | cut -c1-160
  tw trace --errors demo.trace
else
  echo "demo: TarvikWS.dll wrote no trace" >&2
  unexpected=$((unexpected + 1))
fi
finish
