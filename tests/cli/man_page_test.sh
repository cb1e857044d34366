#!/usr/bin/env bash
# The man page and --help as a reader meets them: the page passes mandoc's
# lint and groff's warnings, reads within 80 columns in man and mandoc, has
# the sections a man page has and every command and option of --help; --help
# and each command's help fit 80 columns; the examples of both are the same
# and each command line of them is one the program accepts.
set -uo pipefail
tarvikws=$1
manpage=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# widest FILE: the widest line of a rendered page, in characters, with the
# overstrikes of bold and underline taken out.
widest() {
  python3 -c '
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
text = re.sub(".\b", "", text)
print(max((len(line) for line in text.split("\n")), default=0))' "$1"
}
# too_wide FILE: its lines past 80 characters, for the failure message.
too_wide() {
  python3 -c '
import re, sys
for line in open(sys.argv[1], encoding="utf-8"):
    line = re.sub(".\b", "", line.rstrip("\n"))
    if len(line) > 80: print(len(line), line)' "$1" | head -5
}

[ -s "$manpage" ] || { echo "FAIL: no man page at $manpage"; exit 1; }
for tool in mandoc man groff python3; do
  command -v $tool >/dev/null || fail "no $tool to check the man page with (scripts/ensure-deps.sh installs it)"
done
[ $failures = 0 ] || exit 1

# Nothing for mandoc to say, style included (source lines past 80 bytes,
# a missing date, misused macros), nor for groff at every warning level.
mandoc -T lint -W style "$manpage" >"$work/lint" 2>&1
[ $? = 0 ] && [ ! -s "$work/lint" ] || fail "mandoc -T lint: $(head -20 "$work/lint")"
groff -man -T utf8 -ww -z "$manpage" >"$work/groff" 2>&1
[ $? = 0 ] && [ ! -s "$work/groff" ] || fail "groff warnings: $(head -20 "$work/groff")"

# Rendered by man on an 80-column terminal, and by mandoc at 80 columns.
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$manpage" >"$work/man.txt" 2>"$work/man.err" ||
  fail "man -l: $(cat "$work/man.err")"
LC_ALL=C.UTF-8 mandoc -T utf8 -O width=80 "$manpage" >"$work/mandoc.txt" 2>&1 || fail "mandoc -T utf8 failed"
for page in man mandoc; do
  [ "$(wc -l <"$work/$page.txt")" -gt 200 ] || fail "$page rendered almost nothing: $(head "$work/$page.txt")"
  [ "$(widest "$work/$page.txt")" -le 80 ] || fail "$page renders past 80 columns: $(too_wide "$work/$page.txt")"
done
# The sections, in the order of man pages.
sections=$(grep -E '^[A-Z][A-Z ]+$' "$work/man.txt" | tr '\n' '/')
want="NAME/SYNOPSIS/DESCRIPTION/COMMANDS/OPTIONS/ENVIRONMENT/FILES/EXIT STATUS/EXAMPLES/ERRORS/SEE ALSO/"
[ "$sections" = "$want" ] || fail "the man page's sections are $sections, not $want"
# The page's name line is what whatis shows.
grep -A1 -x '\.SH NAME' "$manpage" >"$work/name"
grep -q '^tarvikws \\- ' "$work/name" ||
  fail "the man page's NAME is not \"tarvikws \\- ...\""

# Every command of --help is a subsection with its synopsis, and every
# option of --help and of every command is in OPTIONS.
"$tarvikws" --help >"$work/help" || fail "tarvikws --help failed"
sed -n '/^OPTIONS$/,/^ENVIRONMENT$/p' "$work/man.txt" >"$work/man-options"
commands=$(sed -n '/^Commands:/,/^$/p' "$work/help" | awk 'NR > 1 && NF {print $1}')
[ -n "$commands" ] || fail "--help lists no commands"
for cmd in $commands; do
  grep -qxF ".SS ${cmd//-/\\-}" "$manpage" || fail "the man page lacks the command $cmd"
  grep -qE "^   $cmd\$" "$work/man.txt" || fail "man shows no subsection for $cmd"
  grep -qE "^ +tarvikws \[OPTIONS\] $cmd( |\$)" "$work/man.txt" || fail "man shows no synopsis for $cmd"
  "$tarvikws" "$cmd" --help >"$work/cmd-help" || fail "tarvikws $cmd --help failed"
  [ "$(widest "$work/cmd-help")" -le 80 ] || fail "tarvikws $cmd --help runs past 80 columns: $(too_wide "$work/cmd-help")"
  for option in $(grep -oE '\[--[a-z-]+' "$work/cmd-help" | tr -d '['); do
    grep -qE "^       $option( |,|\$)" "$work/man-options" || fail "the man page's OPTIONS lack $option of $cmd"
  done
done
for option in $(sed -n '/^Options/,/^$/p' "$work/help" | grep -oE '^  --[a-z-]+'); do
  grep -qE "^       $option( |,|\$)" "$work/man-options" || fail "the man page's OPTIONS lack $option"
done
[ "$(widest "$work/help")" -le 80 ] || fail "tarvikws --help runs past 80 columns: $(too_wide "$work/help")"

# The examples: the same command lines in --help and in the page, each
# command line of tarvikws in them one the program takes (checked with
# --help after it, which ends the parse after every option and the command
# were read and nothing is called).
sed -n '/^Examples:$/,/^"tarvikws COMMAND --help"/p' "$work/help" | grep -v '^"tarvikws COMMAND' | grep -v -e '^Examples:$' -e '^  #' -e '^$' | sed 's/^  //' >"$work/help-examples"
sed -n '/^EXAMPLES$/,/^ERRORS$/p' "$work/man.txt" | grep -E '^           ' | sed 's/^           //' >"$work/man-examples"
[ "$(wc -l <"$work/help-examples")" -ge 3 ] || fail "--help has no examples: $(cat "$work/help")"
diff "$work/help-examples" "$work/man-examples" >"$work/diff" ||
  fail "the examples of --help and the man page differ: $(cat "$work/diff")"
python3 - "$work/help-examples" "$tarvikws" >"$work/examples.out" 2>&1 <<'EOF' || fail "examples: $(cat "$work/examples.out")"
import re, shlex, subprocess, sys
text = open(sys.argv[1]).read().replace("\\\n", " ")
word = r"""(?:[^|>)'" \t\n]|'[^']*'|"[^"]*")+"""
lines = re.findall(r"(?:^|\| |\$\()tarvikws((?:[ \t]+" + word + ")*)", text, re.M)
if len(lines) < 5:
    sys.exit("only %d tarvikws command lines in the examples" % len(lines))
bad = 0
for args in lines:
    run = subprocess.run([sys.argv[2]] + shlex.split(args) + ["--help"], capture_output=True, text=True)
    if run.returncode != 0:
        print("tarvikws%s: %s" % (args, run.stderr.strip()))
        bad += 1
sys.exit(1 if bad else 0)
EOF

if [ $failures = 0 ]; then echo "all man page and help checks passed"; else exit 1; fi
