#!/usr/bin/env bash
# pe-check.sh OBJDUMP DLL: TarvikWS.dll needs nothing but Windows' own DLLs
# (the C++ runtime is linked in) and exports exactly the five entry points by
# name at their fixed ordinals.
set -euo pipefail
objdump=$1 dll=$2
[ -f "$dll" ] || { echo "pe-check: $dll is missing" >&2; exit 1; }
dump=$("$objdump" -p "$dll")
status=0

allowed='^(advapi32|crypt32|kernel32|msvcrt|ole32|oleaut32|user32|version|winhttp|ws2_32|bcrypt|shell32|shlwapi)\.dll$'
while read -r name; do
  lower=$(printf '%s' "$name" | tr 'A-Z' 'a-z')
  if ! [[ $lower =~ $allowed ]]; then
    echo "pe-check: imports $name, which is not a Windows DLL" >&2
    status=1
  fi
done < <(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')

# "[Ordinal/Name Pointer] Table" lines read "[   i] Name", ordinal = base + i.
base=$(printf '%s\n' "$dump" | sed -n 's/^Ordinal Base[[:space:]]*//p' | head -n 1)
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\([A-Za-z_]*\)$/\2 \1/p' |
          while read -r n i; do echo "$n $((base + i))"; done | sort)
expected=$(printf '%s\n' "DllCanUnloadNow 1" "DllGetClassObject 2" "DllInstall 5" \
           "DllRegisterServer 3" "DllUnregisterServer 4" | sort)
if [ "$exports" != "$expected" ]; then
  echo "pe-check: exports differ; found:" >&2
  printf '%s\n' "$exports" >&2
  status=1
fi
[ $status = 0 ] && echo "pe-check: $(basename "$dll") imports only Windows DLLs and exports the five entry points"
exit $status
