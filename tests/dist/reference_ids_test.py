#!/usr/bin/env python3
"""reference_ids_test.py IDL REFERENCE.md: every identifier of the type
library (its LIBID, the classes, the interfaces and the alias entries) is in
the COM reference's table of identifiers, on the row of its own name, and the
table names no identifier the type library does not have."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import make_msi  # noqa: E402

idl_path, doc_path = sys.argv[1], sys.argv[2]
library, interfaces, classes = make_msi.read_idl(idl_path)
with open(idl_path, encoding="utf-8") as f:
    aliases = [(n, make_msi.guid(g)) for g, n in
               re.findall(r"typedef\s*\[[^\]]*uuid\(([0-9a-fA-F-]{36})\)[^\]]*\]\s*\w+\s+(\w+)\s*;", f.read())]
expected = {library["name"]: library["libid"]}
expected.update(dict(interfaces))
expected.update(dict(classes))
expected.update(dict(aliases))

with open(doc_path, encoding="utf-8") as f:
    doc = f.read()
m = re.search(r"^## Identifiers\n(.*?)^## ", doc, re.S | re.M)
if not m:
    sys.exit("FAIL the reference has no Identifiers section")
rows = {}
for line in m.group(1).splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) == 3 and cells[0].startswith("`"):
        name = cells[0].split("`")[1]
        found = re.findall(r"\{[0-9A-Fa-f-]{36}\}", cells[2])
        if found:
            rows[name] = found[0].upper()
failures = []
for name, g in expected.items():
    if rows.get(name) != g.upper():
        failures.append(f"{name}: the reference says {rows.get(name)}, the type library {g}")
for name in rows.keys() - expected.keys():
    failures.append(f"{name}: in the reference, not in the type library")
if len(aliases) != 2:
    failures.append(f"expected the two alias entries in the IDL, found {len(aliases)}")
for f in failures:
    print("FAIL " + f)
if failures:
    sys.exit(1)
print(f"reference identifiers: all {len(expected)} agree with the type library")
