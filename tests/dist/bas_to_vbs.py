#!/usr/bin/env python3
"""bas_to_vbs.py MODULE.bas DRIVER.vbs: a VBA module's code as a VBScript
program, on standard output: the module's procedures as VBScript reads them,
then the driver that calls them.

Where the two languages agree the code stays as written; what VBScript lacks
is taken out, line by line:
  - the module's attribute lines (Attribute VB_Name = ...);
  - the types of declarations (Dim x As Long, ByVal s As String, the
    function's As Object): VBScript's variables are all variants;
  - Public and Private before Sub and Function.
A procedure that uses what VBScript cannot run (On Error GoTo, labels,
Environ, MsgBox's host-only forms, Optional parameters) is left out and named
on standard error, so the driver cannot call it by mistake. Anything else of
VBA alone that is left in stops the conversion with an error, so that the
module's code is never changed beyond these rules without this script
saying so.
"""
import re
import sys

DECLARATION = re.compile(r"^\s*(Dim|ReDim|Static|Public|Private|Const|Function|Sub|Property)\b", re.I)
TYPE = re.compile(r"\s+As\s+(New\s+)?[A-Za-z_][\w.]*", re.I)
PROCEDURE = re.compile(r"^\s*(Public\s+|Private\s+)?(Sub|Function)\s+(\w+)", re.I)
END_PROCEDURE = re.compile(r"^\s*End\s+(Sub|Function)\b", re.I)
# What VBScript does not have; a procedure using it stays VBA only.
VBA_ONLY = re.compile(r"\bOn\s+Error\s+GoTo\s+(?!0\b)\w+|^\s*\w+:\s*$|\bEnviron\b|\bOptional\b|\bDebug\.Print\b"
                      r"|\bOpen\s+.*\bFor\s+(Input|Output|Append|Binary)\b|\bDoEvents\b", re.I)
# Left in anywhere, these mean the rules above missed something.
NEVER = re.compile(r"^\s*Attribute\s|\bAs\s+(String|Long|Integer|Boolean|Date|Double|Object|Variant|New)\b"
                   r"|\bDeclare\s+(PtrSafe\s+)?(Function|Sub)\b|\bType\s+\w+\s*$", re.I)


def strip_strings(line):
    """The line with its string literals and comment blanked out."""
    out, in_string = [], False
    i = 0
    while i < len(line):
        c = line[i]
        if in_string:
            if c == '"':
                if line[i + 1:i + 2] == '"':
                    i += 2
                    out.append("  ")
                    continue
                in_string = False
            out.append(" " if c != '"' else c)
        elif c == '"':
            in_string = True
            out.append(c)
        elif c == "'":
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


def convert(lines):
    # Continued lines (" _" at the end) are joined first, so that a
    # declaration is seen whole.
    joined, current = [], ""
    for raw in lines:
        line = raw.rstrip("\r\n")
        if current:
            line = line.lstrip()
        if strip_strings(line).rstrip().endswith(" _"):
            current += line.rstrip()[:-1]
            continue
        joined.append(current + line)
        current = ""
    if current:
        joined.append(current)

    chunks, procedures, current = [], [], None
    for line in joined:
        code = strip_strings(line)
        if re.match(r"^\s*Attribute\s", code, re.I):
            continue
        m = PROCEDURE.match(code)
        if m and current is None:
            current = {"name": m.group(3), "lines": [], "vba_only": False}
            chunks.append(current)
        if current is None:
            chunks.append(line)
            continue
        target = current["lines"]
        if VBA_ONLY.search(code):
            current["vba_only"] = True
        if DECLARATION.match(code):
            # The types found in the code, cut out of the line itself (the
            # code has the line's columns, strings blanked).
            for t in reversed(list(TYPE.finditer(code))):
                line = line[:t.start()] + line[t.end():]
            line = re.sub(r"^(\s*)(Public|Private)\s+(Sub|Function)\b", r"\1\3", line, flags=re.I)
        target.append(line)
        if END_PROCEDURE.match(code):
            procedures.append(current)
            current = None
    if current:
        sys.exit(f"procedure {current['name']} has no end")

    out, kept = [], []
    for chunk in chunks:
        if isinstance(chunk, str):
            out.append(chunk)
        elif chunk["vba_only"]:
            print(f"bas_to_vbs: {chunk['name']} uses VBA alone; left out", file=sys.stderr)
        else:
            kept.append(chunk["name"])
            out += chunk["lines"]
    for n, line in enumerate(out, 1):
        if NEVER.search(strip_strings(line)):
            sys.exit(f"bas_to_vbs: line {n} is still VBA alone: {line.strip()}")
    if not kept:
        sys.exit("bas_to_vbs: no procedure runs as VBScript")
    return out, kept


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="cp1252") as f:
        module, kept = convert(f.readlines())
    with open(sys.argv[2], encoding="cp1252") as f:
        driver = f.read()
    # The driver names the procedures it calls; each must have come through.
    for name in re.findall(r"^' calls: (.*)$", driver, re.M)[0].split() if "' calls:" in driver else []:
        if name not in kept:
            sys.exit(f"bas_to_vbs: the driver calls {name}, which is no VBScript procedure of the module")
    sys.stdout.write("\r\n".join(module) + "\r\n" + driver.replace("\r\n", "\n").replace("\n", "\r\n"))


if __name__ == "__main__":
    main()
