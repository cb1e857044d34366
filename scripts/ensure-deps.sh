#!/usr/bin/env bash
# ensure-deps.sh [--linux-only]: installs the Debian packages the build and the
# tests need, when missing, and unpacks Debian's pugixml and sqlite3 source
# packages for the MinGW builds (SQLite made into its single-file form).
#
# Only packages that are not installed are installed, without the packages
# they merely recommend, and no installed package is upgraded for them
# (unless a missing one needs a newer version of it). For
# the Windows builds and the Wine tests it also enables the i386 architecture
# (for 32-bit Wine) and, when the system has no source-package entry, adds
# one (/etc/apt/sources.list.d/tarvikws-src.sources, the system's own archive).
# --linux-only: the native build alone (the command, the simulator, the
# libraries and their tests): no MinGW, no Wine, no i386, no source packages.
#
# As root it installs with apt-get; otherwise it prints the one command to run.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# Where apt's lists are and where the sources are unpacked (tests point these
# elsewhere).
apt_etc=${TARVIK_APT_ETC:-/etc/apt}
deps=${TARVIK_DEPS_DIR:-$top/build/deps}
linux_only=0
case "${1:-}" in
  --linux-only) linux_only=1 ;;
  "") ;;
  *) echo "usage: $0 [--linux-only]" >&2; exit 2 ;;
esac

# The native build and its tests.
packages=(
  cmake ninja-build g++ make pkg-config git
  libcurl4-openssl-dev libpugixml-dev libcpp-httplib-dev libssl-dev openssl ca-certificates
  libgtest-dev googletest libbenchmark-dev
  python3 python3-zeep python3-spyne python3-requests
  zlib1g-dev libsqlite3-dev chromium chromium-driver python3-selenium
  php-cli php-soap libsoap-lite-perl
  doxygen zsh fish mandoc man-db groff-base
)

# The Windows builds, their packages and the tests under Wine.
windows_packages=(
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools libwine-dev
  wine wine64 wine32:i386
  dpkg-dev
  msitools wixl osslsigncode mono-mcs
  tcl
)

wanted=("${packages[@]}")
[ $linux_only = 1 ] || wanted+=("${windows_packages[@]}")

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

src_list=$apt_etc/sources.list.d/tarvikws-src.sources
need_src=0
need_i386=0
if [ $linux_only = 0 ]; then
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' "$apt_etc/sources.list" "$apt_etc/sources.list.d/"; then
    need_src=1
  fi
  dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $need_src = 1 ] || [ $need_i386 = 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "Missing packages or package sources: ${missing[*]:-}" >&2
    [ $need_i386 = 1 ] && echo "  (and the i386 architecture, for 32-bit Wine)" >&2
    [ $need_src = 1 ] && echo "  (and a source-package entry, for pugixml's sources)" >&2
    echo "Run as root:" >&2
    echo "  sudo $0${1:+ $1}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  [ $need_i386 = 1 ] && dpkg --add-architecture i386
  if [ $need_src = 1 ]; then
    # Debian's source packages, for pugixml on MinGW: the same archive as the
    # binary packages, read off the system's own list.
    # (A system may have either list; a missing one is no error.)
    uris=$(grep -h '^URIs:' "$apt_etc/sources.list.d/debian.sources" 2>/dev/null | head -1 | sed 's/^URIs: *//' || true)
    [ -n "$uris" ] || uris=$(grep -h '^deb ' "$apt_etc/sources.list" 2>/dev/null | head -1 | awk '{print $2}' || true)
    [ -n "$uris" ] || { echo "ensure-deps: no Debian archive found in $apt_etc to take source packages from" >&2; exit 1; }
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    cat > "$src_list" <<SRC
Types: deb-src
URIs: $uris
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  echo "Installing: ${missing[*]:-(package lists only)}"
  apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends --no-upgrade "${missing[@]}"
  fi
fi

[ $linux_only = 1 ] && exit 0

# Unpacks Debian's source package $1 into a new folder under $deps and
# prints the tree's path (the caller removes its parent folder); fails
# unless the tree holds the file $2.
unpack_source() {
  local tmp dir
  mkdir -p "$deps"
  tmp=$(mktemp -d "$deps/src.XXXXXX")
  (cd "$tmp" && apt-get source -q "$1" >/dev/null 2>&1) || {
    [ "$(id -u)" = 0 ] && apt-get update -q >/dev/null && (cd "$tmp" && apt-get source -q "$1" >/dev/null)
  }
  dir=$(find "$tmp" -maxdepth 1 -type d -name "$1-*" | head -1)
  [ -n "$dir" ] && [ -f "$dir/$2" ] || { echo "could not unpack the $1 source package" >&2; return 1; }
  printf '%s\n' "$dir"
}

# pugixml for MinGW (and the native SOAP client's header-only copy), from
# Debian's source package.
if [ ! -f "$deps/pugixml/src/pugixml.cpp" ]; then
  dir=$(unpack_source pugixml src/pugixml.cpp) || exit 1
  rm -rf "$deps/pugixml"
  mv "$dir" "$deps/pugixml"
  rm -rf "$(dirname "$dir")"
fi

# SQLite for MinGW (the journal of tarvikws sync), from Debian's source
# package: its single-file form, sqlite3.c and sqlite3.h, made by its own build
# (which needs tclsh and the native compiler), into $deps/sqlite3.
if [ ! -f "$deps/sqlite3/sqlite3.c" ]; then
  dir=$(unpack_source sqlite3 tool/mksqlite3c.tcl) || exit 1
  tmp=$(dirname "$dir")
  (cd "$dir" && ./configure --quiet --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null) ||
    { echo "could not make sqlite3.c from the sqlite3 source package" >&2; exit 1; }
  rm -rf "$deps/sqlite3"
  mkdir -p "$deps/sqlite3"
  cp "$dir/sqlite3.c" "$dir/sqlite3.h" "$deps/sqlite3/"
  rm -rf "$tmp"
fi
