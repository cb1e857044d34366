#!/usr/bin/env python3
"""check_msi.py PACKAGE.msi ...: the rules of a Windows Installer package's
tables that Windows Installer's own validation (its ICE rules) checks and
that msitools does not, read back with msiinfo:

  - every table of the package can be read;
  - every component has a key path, and the key path is a file or a
    registry row of that very component (registry when its attributes say
    so);
  - a component holds one file at most, and a file's component has that
    file as its key path;
  - no two components install a file of the same name into one folder;
  - a file a registry value names ([#file]) is a file of the row's own
    component;
  - every file, registry row and feature-component row names a component
    that exists, every component is in a feature, every component's folder
    is in the Directory table and every folder reaches TARGETDIR;
  - component identifiers are unique, and they, the product code and the
    upgrade codes are GUIDs in upper case;
  - the product version has three fields within Windows Installer's limits,
    and the icon Add/Remove Programs shows is in the Icon table.

Prints "check_msi: NAME: ..., tables hold" per package, or one "FAIL NAME:
..." line per broken rule and ends with status 1.
"""
import os
import re
import subprocess
import sys
import tempfile

GUID = re.compile(r"\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}")
REGISTRY_KEY_PATH = 4  # msidbComponentAttributesRegistryKeyPath


def table(msi, name, msiinfo="msiinfo"):
    """The rows of a table as dictionaries of its columns (empty when the
    package has no such table)."""
    # (msiinfo writes a table's binary streams into a folder of the table's
    # name in the working directory: a throw-away one.)
    with tempfile.TemporaryDirectory() as cwd:
        r = subprocess.run([msiinfo, "export", os.path.abspath(msi), name], capture_output=True, text=True, cwd=cwd)
    if r.returncode != 0:
        return None
    lines = r.stdout.replace("\r\n", "\n").split("\n")
    if len(lines) < 3:
        return []
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def check(msi, msiinfo="msiinfo"):
    problems = []
    bad = problems.append
    names = subprocess.run([msiinfo, "tables", msi], capture_output=True, text=True)
    if names.returncode != 0:
        return [f"msiinfo cannot read the package: {names.stderr.strip()}"], {}
    tables = {}
    for name in names.stdout.split():
        rows = table(msi, name, msiinfo)
        if rows is None and not name.startswith("_"):
            bad(f"table {name} cannot be exported")
        tables[name] = rows or []

    components = {c["Component"]: c for c in tables.get("Component", [])}
    files = tables.get("File", [])
    registry = tables.get("Registry", [])
    directories = {d["Directory"]: d for d in tables.get("Directory", [])}
    features = {f["Feature"] for f in tables.get("Feature", [])}
    properties = {p["Property"]: p["Value"] for p in tables.get("Property", [])}
    files_of = {}
    for f in files:
        files_of.setdefault(f["Component_"], []).append(f)
        if f["Component_"] not in components:
            bad(f"file {f['File']} names component {f['Component_']}, which does not exist")
    registry_ids = {r["Registry"]: r for r in registry}
    file_component = {f["File"]: f["Component_"] for f in files}
    for r in registry:
        if r["Component_"] not in components:
            bad(f"registry row {r['Registry']} ({r['Key']}) names component {r['Component_']}, which does not exist")
        # A file named in a value ([#file], [!file]) belongs to the row's own
        # component, so that the value is written and removed with the file.
        for ref in re.findall(r"\[[#!]([^\]]+)\]", r.get("Value", "")):
            if ref not in file_component:
                bad(f"registry row {r['Registry']} ({r['Key']}) names file {ref}, which does not exist")
            elif file_component[ref] != r["Component_"]:
                bad(f"registry row {r['Registry']} ({r['Key']}) of component {r['Component_']} names file {ref} "
                    f"of component {file_component[ref]}")

    seen_guids = {}
    for name, c in components.items():
        guid = c.get("ComponentId", "")
        if not GUID.fullmatch(guid):
            bad(f"component {name}: identifier {guid!r} is no GUID in upper case")
        elif guid in seen_guids:
            bad(f"components {seen_guids[guid]} and {name} share the identifier {guid}")
        seen_guids.setdefault(guid, name)
        key = c.get("KeyPath", "")
        attributes = int(c.get("Attributes") or 0)
        own = files_of.get(name, [])
        if not key:
            bad(f"component {name} has no key path")
        elif attributes & REGISTRY_KEY_PATH:
            row = registry_ids.get(key)
            if row is None or row["Component_"] != name:
                bad(f"component {name}: key path {key} is no registry row of this component")
        elif key not in {f["File"] for f in own}:
            bad(f"component {name}: key path {key} is no file of this component")
        if len(own) > 1:
            bad(f"component {name} holds {len(own)} files ({', '.join(f['File'] for f in own)}): one file per component")
        if own and key != own[0]["File"]:
            bad(f"component {name}: its file {own[0]['File']} is not its key path")
        if c.get("Directory_") not in directories:
            bad(f"component {name}: folder {c.get('Directory_')} is not in the Directory table")

    # The same name in one folder from two components.
    where = {}
    for f in files:
        c = components.get(f["Component_"])
        if c is None:
            continue
        long_name = f["FileName"].split("|")[-1].lower()
        place = (c["Directory_"], long_name)
        if place in where and where[place] != f["Component_"]:
            bad(f"{long_name} in {c['Directory_']} is installed by components {where[place]} and {f['Component_']}")
        where.setdefault(place, f["Component_"])

    in_features = {}
    for fc in tables.get("FeatureComponents", []):
        if fc["Feature_"] not in features:
            bad(f"feature-component row names feature {fc['Feature_']}, which does not exist")
        if fc["Component_"] not in components:
            bad(f"feature {fc['Feature_']} names component {fc['Component_']}, which does not exist")
        in_features.setdefault(fc["Component_"], fc["Feature_"])
    for name in components:
        if name not in in_features:
            bad(f"component {name} is in no feature")

    for name in directories:
        seen, d = set(), name
        while d and d != "TARGETDIR":
            if d in seen or d not in directories:
                bad(f"folder {name} does not reach TARGETDIR")
                break
            seen.add(d)
            d = directories[d]["Directory_Parent"]

    for prop in ("ProductCode", "UpgradeCode"):
        if not GUID.fullmatch(properties.get(prop, "")):
            bad(f"property {prop} {properties.get(prop)!r} is no GUID in upper case")
    for u in tables.get("Upgrade", []):
        if not GUID.fullmatch(u["UpgradeCode"]):
            bad(f"upgrade code {u['UpgradeCode']!r} is no GUID in upper case")
    version = properties.get("ProductVersion", "")
    m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", version)
    if not m or int(m.group(1)) > 255 or int(m.group(2)) > 255 or int(m.group(3)) > 65535:
        bad(f"product version {version!r}: major.minor.build, at most 255.255.65535")
    if not properties.get("Manufacturer"):
        bad("no Manufacturer (the publisher Add/Remove Programs shows)")
    icon = properties.get("ARPPRODUCTICON")
    if icon is not None and icon not in {i["Name"] for i in tables.get("Icon", [])}:
        bad(f"ARPPRODUCTICON {icon} is not in the Icon table")
    summary = {"components": len(components), "files": len(files), "registry": len(registry)}
    return problems, summary


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    failed = False
    for msi in sys.argv[1:]:
        problems, summary = check(msi)
        name = os.path.basename(msi)
        for p in problems:
            print(f"FAIL {name}: {p}")
        if problems:
            failed = True
        else:
            print(f"check_msi: {name}: {summary['components']} components, {summary['files']} files, "
                  f"{summary['registry']} registry rows, tables hold")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
