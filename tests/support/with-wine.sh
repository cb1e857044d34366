#!/usr/bin/env bash
# with-wine.sh [--fresh] PREFIX_DIR COMMAND...: runs COMMAND with
# WINEPREFIX=PREFIX_DIR. No display is needed; Wine's debug output is off.
#
# A Wine prefix takes 1.3 GB, nearly all of it Wine's own DLLs and programs.
# One pristine prefix, base/ beside PREFIX_DIR, is created once by wineboot
# and never run in; every prefix is a clone of it whose binaries are hard
# links to the base's (Wine never writes them) and whose other files
# (registry, settings) are its own copies. The tests and the demo share
# PREFIX_DIR, created on first use. Creation runs under a lock, so parallel
# callers share one.
#
# --fresh: COMMAND runs in a new clone, next to PREFIX_DIR, that is removed
# afterwards (its wineserver stopped first): a machine on which nothing was
# ever installed or registered.
set -euo pipefail
fresh=0
if [ "${1:-}" = --fresh ]; then fresh=1; shift; fi
prefix=$(realpath -m "$1"); shift
parent=$(dirname "$prefix")
base=$parent/base
mkdir -p "$parent"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY || true

# clone DEST: DEST becomes a copy of the base, binaries linked.
clone() {
  local dest=$1 tmp
  tmp=$(mktemp -d "$dest.new.XXXXXX")
  # (A file system without hard links gets a whole copy.)
  cp -a --link "$base/." "$tmp/" 2>/dev/null || { rm -rf "$tmp"; mkdir "$tmp"; cp -a "$base/." "$tmp/"; }
  # Everything but the binaries becomes a file of its own: wineserver
  # rewrites the registry files in place.
  find "$tmp" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' -o -iname '*.sys' \
       -o -iname '*.ocx' -o -iname '*.acm' -o -iname '*.ax' -o -iname '*.cpl' -o -iname '*.tlb' \
       -o -iname '*.ttf' -o -iname '*.nls' \) -links +1 -print0 |
    while IFS= read -r -d '' f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f"; done
  rm -f "$tmp/.tarvik-ready"
  mv "$tmp" "$dest"
}

(
  flock 9
  if [ ! -f "$base/.tarvik-ready" ]; then
    rm -rf "$base"
    WINEPREFIX=$base WINEARCH=win64 wineboot --init >/dev/null 2>&1 || true
    WINEPREFIX=$base wineserver -w || true
    [ -f "$base/system.reg" ] || { echo "with-wine: could not create the Wine prefix $base" >&2; exit 1; }
    touch "$base/.tarvik-ready"
  fi
  if [ $fresh = 0 ] && [ ! -f "$prefix/.tarvik-ready" ]; then
    rm -rf "$prefix"
    clone "$prefix"
    touch "$prefix/.tarvik-ready"
  fi
) 9>"$parent/.lock"

if [ $fresh = 0 ]; then
  export WINEPREFIX=$prefix
  exec "$@"
fi

own=$(mktemp -u "$prefix.fresh.XXXXXX")
(flock -s 9; clone "$own") 9>"$parent/.lock"
cleanup() {
  WINEPREFIX=$own wineserver -k 2>/dev/null || true
  WINEPREFIX=$own wineserver -w 2>/dev/null || true
  rm -rf "$own"
}
trap cleanup EXIT
export WINEPREFIX=$own
set +e
"$@"
exit $?
