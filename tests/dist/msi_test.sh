#!/usr/bin/env bash
# msi_test.sh ARCH SCENARIO: the Windows Installer packages under Wine, in a
# prefix of their own on which nothing was ever installed (with-wine.sh
# --fresh). ARCH is x86 or x64. The environment names what is tested:
#   TARVIK_MSI_DIR     the folder with TarvikWS-VERSION-ARCH.msi
#   TARVIK_VERSION     VERSION
#   TARVIK_WIN_DIST    the folder with win32/ and win64/ (the DLLs)
#   TARVIK_SOURCE_DIR  the source tree (IDL, scripts, the package builder)
#   TARVIK_SIM_URL     the simulator's WSDL (scenario install, from with-sim.sh)
#
#   install     msiexec /i /qn: the session script creates both classes by
#               ProgID and calls the simulator; the package's registry entries
#               are those the DLL's own registration writes; msiexec /x: the
#               classes are gone (429), no key of ours and no file is left
#   upgrade     a package of a lower version, then this one: one product, the
#               new version's files and registration; the older package then
#               refuses to install; removal leaves nothing
#   peruser     the per-user installation: keys only in the user's classes,
#               none in the machine's; removal leaves nothing
#   sidebyside  both packages installed; removing either leaves the other's
#               classes working, also when they are installed and removed
#               again in turn, in either order
#
# The last line is the scenario's success line; any check that fails prints
# "FAIL ..." and the script ends with status 1.
set -euo pipefail
arch=$1 scenario=$2
: "${WINEPREFIX:?msi_test.sh runs inside with-wine.sh --fresh}"
src=${TARVIK_SOURCE_DIR:?} version=${TARVIK_VERSION:?} msidir=${TARVIK_MSI_DIR:?} windist=${TARVIK_WIN_DIST:?}
idl=$src/com/TarvikWS.idl
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

winpath() { printf 'Z:%s' "${1//\//\\}"; }
fail() { echo "FAIL $*"; exit 1; }

# The tools of an architecture: its loader and system folder (as run.sh).
tools() {
  loader=wine
  case $1 in
    x86) sys='C:\windows\syswow64' pf="Program Files (x86)" build=win32 ;;
    x64) sys='C:\windows\system32' pf="Program Files" build=win64
         for l in "${WINE64:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
           if [ -n "$l" ] && [ -x "$l" ]; then loader=$l; break; fi
         done ;;
    *) echo "msi_test.sh: unknown architecture $1" >&2; exit 2 ;;
  esac
  msi=$msidir/TarvikWS-$version-$1.msi
  [ -f "$msi" ] || fail "$msi is missing: make dist builds it"
}

msiexec() {
  local rc=0
  "$loader" "$sys\\msiexec.exe" "$@" /qn >/dev/null 2>&1 || rc=$?
  [ $rc = 0 ] || fail "msiexec $* ended with $rc"
}

script() {  # script FILE ARGS...: cscript of the architecture; the success line last
  local file=$1 out last; shift
  out=$("$loader" "$sys\\cscript.exe" //nologo "$(winpath "$file")" "$@" 2>&1 | tr -d '\r') || true
  last=$(printf '%s\n' "$out" | sed '/^[[:space:]]*$/d' | tail -n 1)
  if [ "$last" != "ALL CHECKS PASSED" ]; then
    printf '%s\n' "$out"
    fail "$(basename "$file") $* did not finish with its success line"
  fi
}

# ours NAME: our keys in the machine's and the user's classes, both views, as
# regkeys.py lists them, into $work/NAME.{machine,user}.
ours() {
  local name=$1 l
  local -a loaders=(wine)
  for l in "${WINE64:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
    if [ -n "$l" ] && [ -x "$l" ]; then loaders+=("$l"); break; fi
  done
  local i=0
  for l in "${loaders[@]}"; do
    for root in HKEY_LOCAL_MACHINE HKEY_CURRENT_USER; do
      rm -f "$work/$name.$i.$root.reg"
      "$l" regedit /E "$(winpath "$work/$name.$i.$root.reg")" "$root\\Software\\Classes" \
        >"$work/$name.$i.$root.out" 2>&1 &
    done
    i=$((i + 1))
  done
  wait
  i=0
  for l in "${loaders[@]}"; do
    for root in HKEY_LOCAL_MACHINE HKEY_CURRENT_USER; do
      # (A new user has no classes of its own yet: no file then.)
      if ! [ -s "$work/$name.$i.$root.reg" ] && [ $root != HKEY_CURRENT_USER ]; then
        cat "$work/$name.$i.$root.out"
        fail "regedit (${loaders[$i]}) could not export $root\\Software\\Classes"
      fi
    done
    i=$((i + 1))
  done
  python3 "$src/tests/dist/regkeys.py" "$idl" "$work/$name".*.HKEY_LOCAL_MACHINE.reg >"$work/$name.machine"
  python3 "$src/tests/dist/regkeys.py" "$idl" "$work/$name".*.HKEY_CURRENT_USER.reg >"$work/$name.user"
}

nothing_of_ours() {  # nothing_of_ours WHEN
  ours "$1"
  if [ -s "$work/$1.machine" ] || [ -s "$work/$1.user" ]; then
    cat "$work/$1.machine" "$work/$1.user" | head -n 20
    fail "$1: keys of ours are in the registry"
  fi
}

no_files() {  # no_files ARCH: nothing left in the installation folder
  tools "$1"
  if [ -e "$WINEPREFIX/drive_c/$pf/TarvikWS" ]; then
    find "$WINEPREFIX/drive_c/$pf/TarvikWS" | head
    fail "files left in C:\\$pf\\TarvikWS"
  fi
}

# products: the installed products named TarvikWS, from the uninstall list.
products() {
  "$loader" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | grep -c 'DisplayName.*REG_SZ.*TarvikWS' || true
}

tools "$arch"
probe=$src/tests/wine/probe.vbs
case $scenario in
  install)
    : "${TARVIK_SIM_URL:?needs the simulator (with-sim.sh)}"
    script "$probe" unregistered
    nothing_of_ours before
    msiexec /i "$(winpath "$msi")"
    for f in TarvikWS.dll tarvikws.exe README.txt com-reference.txt windows.txt samples/session.vbs; do
      [ -f "$WINEPREFIX/drive_c/$pf/TarvikWS/$f" ] || fail "C:\\$pf\\TarvikWS\\$f not installed"
    done
    # What Add/Remove Programs shows.
    arp=$("$loader" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r')
    for want in "Publisher.*REG_SZ.*TarvikWS Project" "Comments.*REG_SZ.*COM component TarvikWS.dll" \
                "DisplayVersion.*REG_SZ.*[0-9]+\.[0-9]+\.[0-9]+\$"; do
      grep -Eq "$want" <<<"$arp" || { printf '%s\n' "$arp" | grep -i -A12 tarvik; fail "the uninstall entry has no $want"; }
    done
    # Its icon: the product's, which Windows Installer keeps in its own folder.
    icon=$("$loader" reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null | tr -d '\r' |
           sed -n 's/^ *ProductIcon *REG_SZ *C:\\\(.*TarvikWS\.ico\)$/\1/p' | head -n 1)
    [ -n "$icon" ] && [ -s "$WINEPREFIX/drive_c/${icon//\\//}" ] || fail "no product icon registered and kept ($icon)"
    echo "-- installed; the session through the installed classes"
    script "$src/tests/wine/session.vbs" "$TARVIK_SIM_URL"
    ours installed
    [ -s "$work/installed.machine" ] || fail "no keys of ours in the machine's classes"
    [ -s "$work/installed.user" ] && fail "the per-machine installation wrote into the user's classes"

    msiexec /x "$(winpath "$msi")"
    script "$probe" unregistered
    nothing_of_ours removed
    no_files "$arch"
    echo "-- removed; the DLL's own registration of the same file, for comparison"
    dir="$WINEPREFIX/drive_c/$pf/TarvikWS"
    mkdir -p "$dir"
    cp "$windist/$build/TarvikWS.dll" "$dir/TarvikWS.dll"
    dllw="C:\\$pf\\TarvikWS\\TarvikWS.dll"
    # Under heavy load Wine's regsvr32 has ended non-zero once, and not again
    # when the test was run anew; its output and status are shown, and since
    # registering is idempotent, a second failure in a row fails the test.
    rc=0
    "$loader" "$sys\\regsvr32.exe" /s "$dllw" >"$work/regsvr32.out" 2>&1 || rc=$?
    if [ $rc != 0 ]; then
      echo "-- regsvr32 ended with $rc; once more:"
      tail -n 20 "$work/regsvr32.out"
      rc=0
      "$loader" "$sys\\regsvr32.exe" /s "$dllw" >"$work/regsvr32.out" 2>&1 || rc=$?
      [ $rc = 0 ] || { tail -n 20 "$work/regsvr32.out"; fail "regsvr32 of the installed file failed twice ($rc)"; }
    fi
    ours regsvr32
    "$loader" "$sys\\regsvr32.exe" /s /u "$dllw" >/dev/null 2>&1 || true
    rm -rf "$dir"
    if ! diff "$work/regsvr32.machine" "$work/installed.machine" >"$work/diff"; then
      cat "$work/diff"
      fail "the package's registry entries (>) differ from the DLL's registration (<)"
    fi
    echo "msi install ($arch): installed, used, removed without a trace, registration as the DLL's"
    ;;
  upgrade)
    # The same package at a lower version, built here from this build's DLL.
    old_version=$(echo "$version" | awk -F. '{ if ($4 > 0) print $1"."$2".0."$4-1; else print $1"."$2-1".0.9999" }')
    old=$work/TarvikWS-$old_version-$arch.msi
    python3 "$src/packaging/make_msi.py" --arch "$arch" --version "$old_version" --idl "$idl" \
      --file "TarvikWS.dll=$windist/$build/TarvikWS.dll" --output "$old" >/dev/null
    msiexec /i "$(winpath "$old")"
    [ "$(products)" = 1 ] || fail "the older package is not installed once"
    script "$probe" registered
    ours old
    msiexec /i "$(winpath "$msi")"
    [ "$(products)" = 1 ] || fail "after the upgrade $(products) products are installed"
    "$loader" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
      grep -q "DisplayVersion.*REG_SZ.*$(python3 -c "import sys; sys.path.insert(0, '$src/packaging'); import make_msi; print(make_msi.msi_version('$version'))")" ||
      fail "the installed version is not the new one"
    [ -f "$WINEPREFIX/drive_c/$pf/TarvikWS/tarvikws.exe" ] || fail "the new package's files are not installed"
    script "$probe" registered
    ours upgraded
    diff "$work/old.machine" "$work/upgraded.machine" >/dev/null || fail "the registration changed with the upgrade"
    # The older package refuses to replace the newer one.
    rc=0
    "$loader" "$sys\\msiexec.exe" /i "$(winpath "$old")" /qn >/dev/null 2>&1 || rc=$?
    [ $rc != 0 ] || fail "the older package installed over the newer one"
    [ "$(products)" = 1 ] && [ -f "$WINEPREFIX/drive_c/$pf/TarvikWS/tarvikws.exe" ] ||
      fail "the refused downgrade changed what is installed"
    script "$probe" registered
    msiexec /x "$(winpath "$msi")"
    [ "$(products)" = 0 ] || fail "a product is left after removal"
    script "$probe" unregistered
    nothing_of_ours removed
    no_files "$arch"
    echo "msi upgrade ($arch): one product after the upgrade, nothing left after removal"
    ;;
  peruser)
    # Windows Installer takes ALLUSERS=2 MSIINSTALLPERUSER=1 for a per-user
    # installation of this dual-purpose package. Wine 8 does not know
    # MSIINSTALLPERUSER (it installs per machine), so here the per-user
    # context is asked for by its older form, ALLUSERS empty, which Windows
    # reads the same way.
    nothing_of_ours before
    msiexec /i "$(winpath "$msi")" ALLUSERS=""
    ours installed
    [ -s "$work/installed.user" ] || fail "no keys of ours in the user's classes"
    if [ -s "$work/installed.machine" ]; then
      cat "$work/installed.machine" | head
      fail "the per-user installation wrote into the machine's classes"
    fi
    grep -qi 'InprocServer32|@=.*TarvikWS.dll' "$work/installed.user" || fail "no in-process server in the user's classes"
    grep -qi "^Classes\\\\TarvikWebServices.TarvikWS\\\\CLSID|@=" "$work/installed.user" || fail "no ProgID in the user's classes"
    msiexec /x "$(winpath "$msi")" ALLUSERS=""
    nothing_of_ours removed
    echo "msi peruser ($arch): only the user's classes written, all removed again"
    ;;
  sidebyside)
    other=x64; [ "$arch" = x64 ] && other=x86
    for gone in "$arch" "$other"; do
      kept=$other; [ "$gone" = "$other" ] && kept=$arch
      for a in "$arch" "$other"; do tools "$a"; msiexec /i "$(winpath "$msi")"; done
      echo "-- both installed, $gone removed"
      tools "$gone"; msiexec /x "$(winpath "$msi")"
      script "$probe" unregistered
      no_files "$gone"
      tools "$kept"; script "$probe" registered
      msiexec /x "$(winpath "$msi")"
      script "$probe" unregistered
      nothing_of_ours "after-$gone"
    done
    # Installed and removed in turn: the package that stays keeps working,
    # whichever came first, and the registry holds what it holds installed
    # alone.
    # (The type library's help folder is one value both packages write; it
    # names the folder of either.)
    same_as_alone() {  # same_as_alone ARCH WHEN
      ours "$2"
      local f
      for f in "alone-$1" "$2"; do
        sed 's/^\(Classes\\TYPELIB\\.*\\HELPDIR|@=\).*/\1(a folder)/' "$work/$f.machine" >"$work/$f.cmp"
      done
      if ! diff "$work/alone-$1.cmp" "$work/$2.cmp" >"$work/diff"; then
        cat "$work/diff"
        fail "$2: the registry differs (>) from the $1 package installed alone (<)"
      fi
    }
    for a in "$arch" "$other"; do
      tools "$a"; msiexec /i "$(winpath "$msi")"
      ours "alone-$a"
      msiexec /x "$(winpath "$msi")"
    done
    for first in "$arch" "$other"; do
      second=$other; [ "$first" = "$other" ] && second=$arch
      echo "-- $first, $second, $second removed, $second again, $first removed"
      for a in "$first" "$second"; do tools "$a"; msiexec /i "$(winpath "$msi")"; done
      tools "$second"; msiexec /x "$(winpath "$msi")"
      script "$probe" unregistered
      tools "$first"; script "$probe" registered
      same_as_alone "$first" "cycle-$first-without-$second"
      tools "$second"; msiexec /i "$(winpath "$msi")"
      tools "$first"; msiexec /x "$(winpath "$msi")"
      script "$probe" unregistered
      no_files "$first"
      tools "$second"; script "$probe" registered
      same_as_alone "$second" "cycle-$first-then-$second"
      msiexec /x "$(winpath "$msi")"
      script "$probe" unregistered
      nothing_of_ours "cycle-$first"
    done
    echo "msi sidebyside: each package keeps working when the other is removed"
    ;;
  *) echo "msi_test.sh: unknown scenario $scenario" >&2; exit 2 ;;
esac
