#!/usr/bin/env bash
# consumer_test.sh MODE SOURCE_DIR BUILD_DIR: builds tests/dist/consumer the
# way MODE says and runs it against the simulator (TARVIK_SIM_URL, from
# with-sim.sh); dist/ of SOURCE_DIR must be the same afterwards, file for file.
#   package       cmake --install BUILD_DIR into a staging folder, then
#                 find_package(TarvikWS) there
#   subdirectory  add_subdirectory(SOURCE_DIR), building the programs too
#                 (the targets that copy themselves into dist/ at home)
set -euo pipefail
mode=$1 src=$2 build=$3
: "${TARVIK_SIM_URL:?needs the simulator (with-sim.sh)}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${TARVIK_CONSUMER_JOBS:-2}

snapshot() { (cd "$src" && find dist -type f -exec sha256sum {} + 2>/dev/null | sort) || true; }
before=$(snapshot)

args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIK_CONSUMER_MODE="$mode")
targets=(consumer)
case $mode in
  package)
    cmake --install "$build" --prefix "$work/stage" >/dev/null
    for f in lib/libtarvikws.a lib/libtarvik_util.a lib/libtarvik_client.a lib/libtarvik_soap.a \
             lib/cmake/TarvikWS/TarvikWSConfig.cmake lib/pkgconfig/tarvikws.pc bin/tarvikws bin/tarvikws-sim \
             share/man/man1/tarvikws.1 lib/systemd/system/tarvikws-sync@.service; do
      [ -e "$work/stage/$f" ] || { echo "FAIL the install tree has no $f"; exit 1; }
    done
    # The include folder holds the public headers and nothing else.
    listed=$(grep -v '^#' "$src/tests/dist/installed_headers.txt")
    found=$(cd "$work/stage" && find include -type f -o -type l | LC_ALL=C sort)
    if [ "$listed" != "$found" ]; then
      echo "FAIL the installed include folder differs from tests/dist/installed_headers.txt:"
      diff <(printf '%s\n' "$listed") <(printf '%s\n' "$found") || true
      exit 1
    fi
    args+=(-DCMAKE_PREFIX_PATH="$work/stage")
    ;;
  subdirectory)
    args+=(-DTARVIK_SOURCE_DIR="$src")
    targets+=(engine-consumer tarvikws-sim)
    ;;
  *) echo "consumer_test: unknown mode $mode" >&2; exit 2 ;;
esac

cmake -S "$src/tests/dist/consumer" -B "$work/build" "${args[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; echo "FAIL configuring the consumer"; exit 1; }
cmake --build "$work/build" -j "$jobs" --target "${targets[@]}" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; echo "FAIL building the consumer"; exit 1; }
TARVIK_CONSUMER_PASSWORD=ana-sim-1 "$work/build/consumer" "$TARVIK_SIM_URL"
if [ "$mode" = subdirectory ]; then
  TARVIK_PASSWORD=ana-sim-1 "$work/build/engine-consumer" "$TARVIK_SIM_URL" ana A12345674 A12345674 >"$work/engine.log" ||
    { cat "$work/engine.log"; echo "FAIL the engine's example in a consumer project"; exit 1; }
  grep -q '^engine_session: done$' "$work/engine.log" || { cat "$work/engine.log"; echo "FAIL the engine's example"; exit 1; }
fi

if [ "$mode" = package ]; then
  # The same library through pkg-config, with nothing but its flags (they
  # carry the C++ standard); each public header compiles on its own, without
  # a warning.
  export PKG_CONFIG_PATH="$work/stage/lib/pkgconfig"
  cflags=$(pkg-config --cflags tarvikws) || { echo "FAIL pkg-config knows no tarvikws"; exit 1; }
  flags=$(pkg-config --cflags --libs tarvikws)
  for h in $listed; do
    echo "#include <${h#include/}>" | g++ -x c++ -fsyntax-only -Wall -Wextra -Wpedantic -Werror $cflags - ||
      { echo "FAIL ${h#include/} does not compile on its own with pkg-config's flags: $cflags"; exit 1; }
  done
  g++ -Wall -Wextra -Wpedantic -Werror -o "$work/consumer-pc" "$src/tests/dist/consumer/main.cpp" $flags ||
    { echo "FAIL building with pkg-config's flags: $flags"; exit 1; }
  TARVIK_CONSUMER_PASSWORD=ana-sim-1 "$work/consumer-pc" "$TARVIK_SIM_URL"
  [ "$(pkg-config --modversion tarvikws)" = "${TARVIK_EXPECTED_VERSION:-$(pkg-config --modversion tarvikws)}" ] ||
    { echo "FAIL pkg-config's version $(pkg-config --modversion tarvikws)"; exit 1; }
fi

after=$(snapshot)
if [ "$before" != "$after" ]; then
  echo "FAIL dist/ changed:"
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") || true
  exit 1
fi
echo "consumer ($mode): built, ran its call, and left dist/ alone"
