#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing, and
# unpacks Debian's pugixml source package for the MinGW builds.
# As root it installs with apt-get; otherwise it prints the one command to run.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake ninja-build g++ make pkg-config git
  libcurl4-openssl-dev libpugixml-dev libcpp-httplib-dev libssl-dev openssl ca-certificates
  libgtest-dev googletest libbenchmark-dev
  python3 python3-zeep python3-spyne python3-requests
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools libwine-dev
  wine wine64 wine32:i386
  dpkg-dev
  zlib1g-dev libsqlite3-dev chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

src_list=/etc/apt/sources.list.d/tarvikws-src.sources
need_src=0
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  need_src=1
fi
need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1

if [ ${#missing[@]} -gt 0 ] || [ $need_src = 1 ] || [ $need_i386 = 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "Missing packages or package sources. Run as root:" >&2
    echo "  sudo $0" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  [ $need_i386 = 1 ] && dpkg --add-architecture i386
  if [ $need_src = 1 ]; then
    # Debian's source packages, for pugixml on MinGW: the same archive as the
    # binary packages, read off the system's own list.
    uris=$(grep -h '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 | sed 's/^URIs: *//')
    [ -n "$uris" ] || uris=$(grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | head -1 | awk '{print $2}')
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
  [ ${#missing[@]} -gt 0 ] && apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# pugixml for MinGW, from Debian's source package.
deps="$top/build/deps"
if [ ! -f "$deps/pugixml/src/pugixml.cpp" ]; then
  mkdir -p "$deps"
  tmp=$(mktemp -d "$deps/src.XXXXXX")
  (cd "$tmp" && apt-get source -q pugixml >/dev/null 2>&1) || {
    [ "$(id -u)" = 0 ] && apt-get update -q >/dev/null && (cd "$tmp" && apt-get source -q pugixml >/dev/null)
  }
  dir=$(find "$tmp" -maxdepth 1 -type d -name 'pugixml-*' | head -1)
  [ -n "$dir" ] && [ -f "$dir/src/pugixml.cpp" ] || { echo "could not unpack the pugixml source package" >&2; exit 1; }
  rm -rf "$deps/pugixml"
  mv "$dir" "$deps/pugixml"
  rm -rf "$tmp"
fi
