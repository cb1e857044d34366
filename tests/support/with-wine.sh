#!/usr/bin/env bash
# with-wine.sh PREFIX_DIR COMMAND...: runs COMMAND with WINEPREFIX=PREFIX_DIR,
# creating the prefix first when it does not exist (under a lock, so parallel
# tests share one initialisation). No display is needed; Wine's debug output
# is off.
set -euo pipefail
prefix=$1; shift
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY || true
(
  flock 9
  if [ ! -f "$prefix/.tarvik-ready" ]; then
    WINEARCH=win64 wineboot --init >/dev/null 2>&1 || true
    wineserver -w || true
    [ -f "$prefix/system.reg" ] || { echo "with-wine: could not create the Wine prefix $prefix" >&2; exit 1; }
    touch "$prefix/.tarvik-ready"
  fi
) 9>"$prefix.lock"
exec "$@"
