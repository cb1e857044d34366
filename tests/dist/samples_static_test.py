#!/usr/bin/env python3
"""samples_static_test.py IDL SAMPLES_DIR: what can be checked of the samples
without running them (samples_test.sh runs session.vbs and the module under
Wine; no .NET runs here):

  - samples/TarvikWS.cs compiles with Mono's C# compiler (mcs), warnings
    as errors, against Microsoft.CSharp (the late binder behind `dynamic`);
  - every member each sample calls on a TarvikWS object (ws.) or a Util
    object (u., util.) is a member of that interface in the type library's
    IDL, and a call that passes arguments passes as many as the member takes;
  - the VBA module is a module file VBA imports (its first line names it),
    and its VBA-only macro calls only the module's own functions.

Prints "samples: ..." last when all hold; "FAIL ..." for each that does not.
"""
import os
import re
import subprocess
import sys
import tempfile

failures = []


def fail(text):
    failures.append(text)
    print(f"FAIL {text}")


def idl_members(path):
    """{interface: {member: number of [in] parameters}}."""
    with open(path, encoding="utf-8") as f:
        idl = re.sub(r"//[^\n]*", "", f.read())
    members = {}
    for m in re.finditer(r"interface\s+(\w+)\s*:\s*IDispatch\s*\{(.*?)\};", idl, re.S):
        own = members.setdefault(m.group(1), {})
        for d in re.finditer(r"\]\s*HRESULT\s+(\w+)\s*\(([^)]*)\)", m.group(2)):
            params = [p for p in re.sub(r"\[([^\]]*)\]", lambda a: "[" + a.group(1).replace(",", " ") + "]",
                                        d.group(2)).split(",")
                      if p.strip() and "retval" not in p]
            own[d.group(1)] = max(own.get(d.group(1), 0), len(params))
    return members


def blank_strings(text, comment):
    """TEXT with the insides of its string literals blanked and its comments
    (COMMENT: "'" for Visual Basic, "//" for C#) removed, line by line."""
    out = []
    for line in text.splitlines():
        buf, in_str, i = [], False, 0
        while i < len(line):
            c = line[i]
            if in_str:
                if c == "\\" and comment == "//":
                    buf.append("  ")
                    i += 2
                    continue
                if c == '"':
                    in_str = False
                    buf.append(c)
                else:
                    buf.append(" ")
            elif c == '"':
                in_str = True
                buf.append(c)
            elif line.startswith(comment, i):
                break
            else:
                buf.append(c)
            i += 1
        out.append("".join(buf))
    return "\n".join(out)


def arguments(code, start):
    """The number of arguments of the call whose "(" is at START."""
    depth, count, empty = 0, 1, True
    for i in range(start, len(code)):
        c = code[i]
        if c in "([":
            depth += 1
            if depth == 1:
                continue
        elif c in ")]":
            depth -= 1
            if depth == 0:
                return 0 if empty else count
        elif c == "," and depth == 1:
            count += 1
        if not c.isspace():
            empty = False
    return None


def check_calls(name, code, members):
    objects = {"ws": "_TarvikWS", "u": "_Util", "util": "_Util"}
    used = 0
    for m in re.finditer(r"\b(ws|u|util)\.(\w+)(\s*\()?", code):
        interface, member = objects[m.group(1)], m.group(2)
        used += 1
        if member not in members.get(interface, {}):
            fail(f"{name}: {m.group(1)}.{member} is no member of {interface}")
            continue
        if m.group(3):
            n = arguments(code, m.end() - 1)
            if n is not None and n != members[interface][member]:
                fail(f"{name}: {m.group(1)}.{member} with {n} argument(s); it takes {members[interface][member]}")
    if used == 0:
        fail(f"{name}: calls no member")
    return used


def main():
    idl, samples = sys.argv[1], sys.argv[2]
    members = idl_members(idl)
    if "_TarvikWS" not in members or "_Util" not in members:
        fail(f"{idl}: no _TarvikWS or _Util")
        sys.exit(1)
    total = 0
    for name, comment in (("session.vbs", "'"), ("TarvikWS.bas", "'"), ("TarvikWS.cs", "//")):
        with open(os.path.join(samples, name), encoding="cp1252") as f:
            text = f.read()
        code = blank_strings(text, comment)
        if comment == "'":
            # Visual Basic calls without parentheses: "ws.Init wsdl, port".
            for m in re.finditer(r"^\s*(?:Call\s+)?(ws)\.(\w+)[ \t]+([^\n]*)$", code, re.M):
                n = len([a for a in m.group(3).split(",")])
                want = members["_TarvikWS"].get(m.group(2))
                if want is not None and "(" not in m.group(3) and n != want:
                    fail(f"{name}: ws.{m.group(2)} with {n} argument(s); it takes {want}")
        total += check_calls(name, code, members)

    with open(os.path.join(samples, "TarvikWS.bas"), encoding="cp1252") as f:
        bas = f.read()
    first = bas.splitlines()[0] if bas else ""
    if not re.fullmatch(r'Attribute VB_Name = "\w+"', first):
        fail(f"TarvikWS.bas: the first line is {first!r}, not the module's name")
    own = set(re.findall(r"^Public\s+(?:Function|Sub)\s+(\w+)", bas, re.M))
    example = re.search(r"^Public Sub TarvikExample\(\)\n(.*?)^End Sub", bas, re.M | re.S)
    if not example:
        fail("TarvikWS.bas: no macro TarvikExample")
    else:
        for called in re.findall(r"\b(Tarvik\w+)\s*\(", example.group(1)):
            if called not in own:
                fail(f"TarvikWS.bas: TarvikExample calls {called}, which the module does not have")

    with tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run(["mcs", "-r:Microsoft.CSharp.dll", "-warnaserror+", "-target:exe",
                            "-out:" + os.path.join(tmp, "TarvikWS.exe"), os.path.join(samples, "TarvikWS.cs")],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            fail("TarvikWS.cs does not compile")

    if failures:
        sys.exit(1)
    print(f"samples: TarvikWS.cs compiles; {total} member calls in the three samples agree with the type library")


if __name__ == "__main__":
    main()
