#!/usr/bin/env bash
# ensure_deps_test.sh SCRIPT: scripts/ensure-deps.sh against stand-ins for
# dpkg, dpkg-query, apt-get and id, which record what they are asked to do:
# only missing packages are installed, without recommends and without
# upgrades; nothing is done when nothing is missing; --linux-only asks for no
# Windows package, no i386 and no source entry; without root nothing is
# installed and the command to run is printed.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

mkdir -p "$work/bin" "$work/apt/sources.list.d" "$work/deps/pugixml/src"
touch "$work/deps/pugixml/src/pugixml.cpp"
mkdir -p "$work/deps/sqlite3" && touch "$work/deps/sqlite3/sqlite3.c"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
# -W -f=FORMAT NAME: installed when NAME is in $STUB_INSTALLED
for n; do :; done
grep -qx -- "$n" "$STUB_INSTALLED" && printf installed && exit 0
exit 1
STUB
cat >"$work/bin/dpkg" <<'STUB'
#!/bin/sh
echo "dpkg $*" >>"$STUB_LOG"
case $1 in --print-foreign-architectures) cat "$STUB_ARCHS" ;; esac
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$STUB_LOG"
STUB
cat >"$work/bin/id" <<'STUB'
#!/bin/sh
echo "$STUB_UID"
STUB
chmod +x "$work/bin/"*

# run NAME INSTALLED_LIST ARCHS UID [ARGS...]: the script with the stand-ins.
run() {
  local name=$1 installed=$2 archs=$3 uid=$4; shift 4
  printf '%s\n' $installed >"$work/installed"
  printf '%s\n' $archs >"$work/archs"
  : >"$work/log"
  rm -f "$work/apt/sources.list.d/tarvikws-src.sources"
  PATH="$work/bin:$PATH" STUB_INSTALLED="$work/installed" STUB_ARCHS="$work/archs" STUB_LOG="$work/log" \
    STUB_UID=$uid TARVIK_APT_ETC="$work/apt" TARVIK_DEPS_DIR="$work/deps" \
    bash "$script" "$@" >"$work/out" 2>&1
  rc=$?
  case_name=$name
}
# The package names the script asks about, from its own lists.
all=$(PATH="$work/bin:$PATH" bash -c '
  source <(sed -n "/^packages=(/,/^)/p; /^windows_packages=(/,/^)/p" "$1")
  printf "%s\n" "${packages[@]}" "${windows_packages[@]}"' _ "$script")
native=$(bash -c 'source <(sed -n "/^packages=(/,/^)/p" "$1"); printf "%s\n" "${packages[@]}"' _ "$script")
[ -n "$native" ] && [ "$all" != "$native" ] || fail "the script's package lists could not be read"
printf 'Types: deb\nURIs: http://127.0.0.1/debian\nSuites: stable\n' >"$work/apt/sources.list.d/debian.sources"
echo 'Types: deb-src' >"$work/apt/sources.list.d/src.sources"

# Everything present: nothing is installed, the lists are not even updated.
run "all present" "$all" i386 0
[ $rc = 0 ] || fail "$case_name: status $rc"
grep -q '^apt-get' "$work/log" && fail "$case_name: apt-get ran: $(cat "$work/log")"
grep -q -- '--add-architecture' "$work/log" && fail "$case_name: an architecture was added"

# Two missing: exactly those two, no recommends, no upgrades.
some=$(printf '%s\n' "$all" | grep -vx -e libpugixml-dev -e wixl)
run "two missing" "$some" i386 0
[ $rc = 0 ] || fail "$case_name: status $rc"
line=$(grep '^apt-get .*install' "$work/log")
for opt in --no-install-recommends --no-upgrade; do
  case " $line " in *" $opt "*) ;; *) fail "$case_name: install without $opt: $line" ;; esac
done
got=$(printf '%s\n' $line | grep -v -e '^-' -e '^apt-get$' -e '^install$' -e 'DPkg::' | sort | tr '\n' ' ')
[ "$got" = "libpugixml-dev wixl " ] || fail "$case_name: installed '$got'"
grep -q '^apt-get update' "$work/log" || fail "$case_name: no package list update before installing"

# --linux-only on a machine without any Windows package, without i386 and
# without source entries: only the native packages it lacks.
rm "$work/apt/sources.list.d/src.sources"
run "linux only" "$(printf '%s\n' "$native" | grep -vx cmake)" "" 0 --linux-only
[ $rc = 0 ] || fail "$case_name: status $rc"
line=$(grep '^apt-get .*install' "$work/log")
got=$(printf '%s\n' $line | grep -v -e '^-' -e '^apt-get$' -e '^install$' -e 'DPkg::' | sort | tr '\n' ' ')
[ "$got" = "cmake " ] || fail "$case_name: installed '$got'"
grep -q -- '--add-architecture' "$work/log" && fail "$case_name: i386 was added"
[ -e "$work/apt/sources.list.d/tarvikws-src.sources" ] && fail "$case_name: a source entry was written"

# The full set-up on the same machine adds i386 and the source entry.
run "full set-up" "$native" "" 0
[ $rc = 0 ] || fail "$case_name: status $rc"
grep -qx 'dpkg --add-architecture i386' "$work/log" || fail "$case_name: i386 not added"
grep -q '^Types: deb-src' "$work/apt/sources.list.d/tarvikws-src.sources" 2>/dev/null &&
  grep -qx 'URIs: http://127.0.0.1/debian' "$work/apt/sources.list.d/tarvikws-src.sources" ||
  fail "$case_name: no source entry for the system's own archive"
grep -q 'wine32:i386' "$work/log" || fail "$case_name: 32-bit Wine not installed"

# Not root: nothing changes, the command to run is printed, status 1.
run "not root" "$native" "" 1000
[ $rc = 1 ] || fail "$case_name: status $rc"
[ -s "$work/log" ] && [ -n "$(grep -v -- --print-foreign "$work/log")" ] && fail "$case_name: changed something: $(cat "$work/log")"
grep -q "sudo .*ensure-deps.sh" "$work/out" || fail "$case_name: no command to run: $(cat "$work/out")"

run "bad argument" "$all" i386 0 --bogus
[ $rc = 2 ] || fail "$case_name: status $rc"

if [ $fails = 0 ]; then echo "ensure-deps: all cases hold"; else exit 1; fi
