#!/usr/bin/env python3
"""regkeys.py IDL EXPORT.reg...: the keys of our COM registration in registry
exports (regedit /E, UTF-16), one line per key and per value, sorted, key names in capitals:

    Classes\\CLSID\\{...}\\INPROCSERVER32|"ThreadingModel"="Apartment"

"Ours" is every key whose path names an identifier of the type library (its
LIBID, the classes, the interfaces, the alias identifiers) or one of its
ProgIDs. The root (HKLM\\Software\\Classes, HKCU\\Software\\Classes, their
Wow6432Node) reads "Classes", so that registrations of different roots
compare; HELPDIR is compared without a closing backslash.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import make_msi  # noqa: E402


def identifiers(idl_path):
    library, interfaces, classes = make_msi.read_idl(idl_path)
    with open(idl_path, encoding="utf-8") as f:
        aliases = re.findall(r"typedef\s*\[[^\]]*uuid\(([0-9a-fA-F-]{36})\)", f.read())
    guids = {library["libid"]} | {g for _, g in interfaces} | {g for _, g in classes}
    guids |= {make_msi.guid(a) for a in aliases}
    progids = {f"{library['name']}.{name}".upper() for name, _ in classes}
    return {g.upper() for g in guids}, progids, library["name"].upper() + "."


ROOT = re.compile(r"^HKEY_(LOCAL_MACHINE|CURRENT_USER)\\Software\\Classes(\\Wow6432Node)?", re.I)


def ours(path, guids, progids, prefix):
    rest = ROOT.sub("", path)
    parts = [p.upper() for p in rest.split("\\") if p]
    if not parts:
        return False
    if parts[0].startswith(prefix) or parts[0] in progids:
        return True
    return any(p in guids for p in parts)


def read_export(path):
    raw = open(path, "rb").read()
    text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8", "replace")
    text = text.replace("\r", "").replace("\\\n  ", "")
    key = None
    for line in text.split("\n"):
        if line.startswith("[") and line.endswith("]"):
            key = line[1:-1]
            yield key, None, None
        elif key and "=" in line:
            name, _, value = line.partition("=")
            yield key, name, value


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    guids, progids, prefix = identifiers(sys.argv[1])
    lines = set()
    for export in sys.argv[2:]:
        if not os.path.exists(export):
            continue
        for key, name, value in read_export(export):
            if not ours(key, guids, progids, prefix):
                continue
            # Key names are compared without case (the registry keeps the
            # case of whoever created a key first).
            shown = "Classes" + ROOT.sub("", key).upper()
            if name is None:
                lines.add(shown)
                continue
            if shown.upper().endswith("\\HELPDIR") and value.endswith('\\\\"'):
                value = value[:-3] + '"'
            lines.add(f"{shown}|{name}={value}")
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main()
