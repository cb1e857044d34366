#!/usr/bin/env bash
# reference_test.sh DOXYGEN DOXYFILE: the run of make docs, its pages written
# to a temporary folder; every warning (an undocumented declaration, a parameter left out, a
# broken command) fails it.
set -uo pipefail
doxygen=$1 doxyfile=$2
[ -x "$doxygen" ] || { echo "FAIL doxygen is missing: scripts/ensure-deps.sh installs it"; exit 1; }
[ -f "$doxyfile" ] || { echo "FAIL no $doxyfile"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{ cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $work"; echo "WARN_AS_ERROR = NO"; } |
  (cd "$work" && "$doxygen" - >"$work/out.log" 2>"$work/warnings.log")
rc=$?
if [ $rc -ne 0 ] || [ -s "$work/warnings.log" ]; then
  cat "$work/out.log" "$work/warnings.log"
  echo "FAIL the public headers' reference has warnings (doxygen exit status $rc)"
  exit 1
fi
echo "reference: every public declaration is documented"
