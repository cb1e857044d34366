#!/usr/bin/env python3
"""layout_test.py PACKAGES_DIR VERSION SOURCE_DIR: what `make dist` put in
the release archive and the two Windows Installer packages, read back with
cmake's tar, msiinfo and msiextract, against the tables below; then the
table checker of the packages (packaging/check_msi.py) against packages
broken on purpose, each of which it must refuse.

Prints "layout: ..." last when everything holds; "FAIL ..." otherwise.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

packages, version, src = (os.path.abspath(a) if i != 1 else a for i, a in enumerate(sys.argv[1:4]))
sys.path.insert(0, os.path.join(src, "packaging"))
import check_msi  # noqa: E402
import make_msi  # noqa: E402

failures = []


def fail(text):
    failures.append(text)
    print(f"FAIL {text}")


TEXTS = {  # file in the packages: its source (line ends become CRLF)
    "docs/com-reference.txt": "docs/com-reference.md",
    "docs/windows.txt": "docs/windows.md",
    "samples/session.vbs": "samples/session.vbs",
    "samples/TarvikWS.bas": "samples/TarvikWS.bas",
    "samples/TarvikWS.cs": "samples/TarvikWS.cs",
}
# The archive: everything below the one folder TarvikWS-VERSION/.
ARCHIVE = sorted([
    "README.txt", "docs/com-reference.txt", "docs/windows.txt",
    "samples/session.vbs", "samples/TarvikWS.bas", "samples/TarvikWS.cs",
    "win32/TarvikWS.dll", "win32/tarvikws.exe", "win32/LorvaneSetUP.exe",
    "win32/register.cmd", "win32/unregister.cmd",
    "win64/TarvikWS.dll", "win64/tarvikws.exe", "win64/register.cmd", "win64/unregister.cmd",
])
# The packages: path below INSTALLDIR -> the archive's file it is.
MSI_COMMON = {
    "TarvikWS.dll": None, "tarvikws.exe": None, "README.txt": "README.txt",
    "com-reference.txt": "docs/com-reference.txt", "windows.txt": "docs/windows.txt",
    "samples/session.vbs": "samples/session.vbs", "samples/TarvikWS.bas": "samples/TarvikWS.bas",
    "samples/TarvikWS.cs": "samples/TarvikWS.cs",
}
MSI = {
    "x86": dict(MSI_COMMON, **{"TarvikWS.dll": "win32/TarvikWS.dll", "tarvikws.exe": "win32/tarvikws.exe",
                               "LorvaneSetUP.exe": "win32/LorvaneSetUP.exe"}),
    "x64": dict(MSI_COMMON, **{"TarvikWS.dll": "win64/TarvikWS.dll", "tarvikws.exe": "win64/tarvikws.exe"}),
}
MSIDB_64BIT = 256  # msidbComponentAttributes64bit


def read(path):
    with open(path, "rb") as f:
        return f.read()


def crlf(data):
    return re.sub(rb"\r*\n", b"\r\n", data)


work = tempfile.mkdtemp()
try:
    # -- the archive
    zip_path = os.path.join(packages, f"TarvikWS-{version}-windows.zip")
    unpacked = os.path.join(work, "zip")
    os.makedirs(unpacked)
    subprocess.run(["cmake", "-E", "tar", "xf", zip_path], cwd=unpacked, check=True)
    tops = sorted(os.listdir(unpacked))
    if tops != [f"TarvikWS-{version}"]:
        fail(f"the archive's top level holds {tops}, not the one folder TarvikWS-{version}")
    top = os.path.join(unpacked, f"TarvikWS-{version}")
    got = sorted(os.path.relpath(os.path.join(d, f), top).replace(os.sep, "/")
                 for d, _, fs in os.walk(top) for f in fs)
    if got != ARCHIVE:
        fail(f"the archive holds {sorted(set(got) - set(ARCHIVE))} beyond the table "
             f"and lacks {sorted(set(ARCHIVE) - set(got))}")
    for name, source in TEXTS.items():
        if os.path.isfile(os.path.join(top, name)) and read(os.path.join(top, name)) != crlf(read(os.path.join(src, source))):
            fail(f"the archive's {name} is not {source} with CRLF line ends")
    readme = read(os.path.join(top, "README.txt")).decode("cp1252") if os.path.isfile(os.path.join(top, "README.txt")) else ""
    # (make dist builds unsigned packages; sign_test.sh looks at signed ones.)
    for needed in (f"TarvikWS {version}", "LorvaneSetUP.exe", "samples", "INSTALLDIR", "windows.txt",
                   "This build is UNSIGNED"):
        if needed not in readme:
            fail(f"README.txt does not mention {needed}")
    if read(os.path.join(top, "win32/TarvikWS.dll")) == read(os.path.join(top, "win64/TarvikWS.dll")):
        fail("win32/ and win64/ hold the same DLL")

    # -- the packages
    icon = os.path.join(work, "setup.ico")
    subprocess.run([sys.executable, os.path.join(src, "setup/make_icon.py"), icon], check=True)
    for arch, table in MSI.items():
        name = f"TarvikWS-{version}-{arch}.msi"
        msi = os.path.join(packages, name)
        problems, _ = check_msi.check(msi)
        for p in problems:
            fail(f"{name}: {p}")
        rows = {t: check_msi.table(msi, t) for t in ("Component", "File", "Directory", "Property", "Icon")}
        dirs = {d["Directory"]: d for d in rows["Directory"]}
        comps = {c["Component"]: c for c in rows["Component"]}

        def below_installdir(directory):
            parts = []
            while directory != "INSTALLDIR":
                if directory not in dirs:
                    return None
                parts.insert(0, dirs[directory]["DefaultDir"].split("|")[-1])
                directory = dirs[directory]["Directory_Parent"]
            return parts

        installed = {}
        for f in rows["File"]:
            c = comps[f["Component_"]]
            parts = below_installdir(c["Directory_"])
            if parts is None:
                fail(f"{name}: {f['File']} is not installed below INSTALLDIR")
                continue
            path = "/".join(parts + [f["FileName"].split("|")[-1]])
            installed[path] = f
            if c["KeyPath"] != f["File"]:
                fail(f"{name}: {path}: its component's key path is {c['KeyPath']}, not the file")
        if sorted(installed) != sorted(table):
            fail(f"{name} installs {sorted(installed)}; the table says {sorted(table)}")
        want64 = arch == "x64"
        for c in comps.values():
            if bool(int(c["Attributes"]) & MSIDB_64BIT) != want64:
                fail(f"{name}: component {c['Component']} is not {'64' if want64 else '32'}-bit")
        if "TarvikWS.dll" in installed and installed["TarvikWS.dll"]["Version"] != version:
            fail(f"{name}: TarvikWS.dll carries version {installed['TarvikWS.dll']['Version']!r} in the File table")
        props = {p["Property"]: p["Value"] for p in rows["Property"]}
        bits = "64-bit" if want64 else "32-bit"
        expected = {"Manufacturer": make_msi.MANUFACTURER, "ProductVersion": make_msi.msi_version(version),
                    "ProductName": f"TarvikWS ({bits})", "ARPPRODUCTICON": "TarvikWS.ico", "ALLUSERS": "2",
                    "ARPCOMMENTS": f"{make_msi.COMMENTS} ({bits})"}
        for key, value in expected.items():
            if props.get(key) != value:
                fail(f"{name}: property {key} is {props.get(key)!r}, expected {value!r}")
        stream = subprocess.run(["msiinfo", "extract", msi, "Icon.TarvikWS.ico"], capture_output=True).stdout
        if stream != read(icon):
            fail(f"{name}: the icon Add/Remove Programs shows is not the set-up's icon")
        # What the package installs is the archive's file, byte for byte.
        out = os.path.join(work, arch)
        subprocess.run(["msiextract", "-C", out, msi], check=True, capture_output=True)
        # (msiextract names ProgramFilesFolder, and ProgramFiles64Folder not at all)
        pf = os.path.join(out, "Program Files", "TarvikWS") if arch == "x86" else os.path.join(out, "TarvikWS")
        for path, archived in table.items():
            f = os.path.join(pf, path)
            if not os.path.isfile(f):
                fail(f"{name}: {path} cannot be extracted")
            elif read(f) != read(os.path.join(top, archived)):
                fail(f"{name}: {path} differs from the archive's {archived}")

    # -- the checker refuses broken tables
    x86 = os.path.join(packages, f"TarvikWS-{version}-x86.msi")
    broken = [
        ("a component without a key path",
         "UPDATE `Component` SET `KeyPath` = '' WHERE `Component` = 'README.txt'",
         "component README.txt has no key path"),
        ("a key path that is another component's file",
         "UPDATE `Component` SET `KeyPath` = 'tarvikws.exe' WHERE `Component` = 'README.txt'",
         "component README.txt: key path tarvikws.exe is no file of this component"),
        ("two files in one component",
         "UPDATE `File` SET `Component_` = 'TarvikWS.dll' WHERE `File` = 'tarvikws.exe'",
         "component TarvikWS.dll holds 2 files"),
        ("a registry row of no component",
         "UPDATE `Registry` SET `Component_` = 'Gone' WHERE `Component_` = 'SharedRegistration'",
         "names component Gone, which does not exist"),
        ("a registry key path in another component",
         "UPDATE `Component` SET `KeyPath` = (SELECT `KeyPath` FROM `Component` WHERE `Component` = 'Registration') "
         "WHERE `Component` = 'SharedRegistration'",
         None),
        ("a registry value naming a file of another component",
         "UPDATE `Registry` SET `Component_` = 'SharedRegistration' WHERE `Value` = '[#TarvikWS.dll]'",
         "of component SharedRegistration names file TarvikWS.dll of component TarvikWS.dll"),
        ("one file name in one folder from two components",
         "UPDATE `File` SET `FileName` = 'README.txt' WHERE `File` = 'windows.txt'",
         "readme.txt in INSTALLDIR is installed by components README.txt and windows.txt"),
        ("a component in no feature",
         "DELETE FROM `FeatureComponents` WHERE `Component_` = 'windows.txt'",
         "component windows.txt is in no feature"),
        ("a component identifier in lower case",
         "UPDATE `Component` SET `ComponentId` = '{f0467b50-49c4-5280-b241-47c5bc553685}' WHERE `Component` = 'TarvikWS.dll'",
         "is no GUID in upper case"),
        ("two components with one identifier",
         "UPDATE `Component` SET `ComponentId` = '{F0467B50-49C4-5280-B241-47C5BC553685}' WHERE `Component` = 'README.txt'",
         "share the identifier"),
        ("an upgrade code in lower case",
         "UPDATE `Property` SET `Value` = '{6f2d1a4c-93b8-4e57-a0c1-5b7e2d9f3a10}' WHERE `Property` = 'UpgradeCode'",
         "property UpgradeCode"),
        ("a folder outside TARGETDIR",
         "UPDATE `Directory` SET `Directory_Parent` = 'SAMPLESDIR' WHERE `Directory` = 'INSTALLDIR'",
         "does not reach TARGETDIR"),
        ("an icon that is not in the Icon table",
         "UPDATE `Property` SET `Value` = 'other.ico' WHERE `Property` = 'ARPPRODUCTICON'",
         "ARPPRODUCTICON other.ico is not in the Icon table"),
    ]
    reg_key = next(r["Registry"] for r in check_msi.table(x86, "Registry") if r["Component_"] == "TarvikWS.dll")
    for what, sql, expected in broken:
        if expected is None:  # (msibuild's SQL has no subqueries: spelled out)
            sql = f"UPDATE `Component` SET `KeyPath` = '{reg_key}' WHERE `Component` = 'SharedRegistration'"
            expected = f"component SharedRegistration: key path {reg_key} is no registry row of this component"
        copy = os.path.join(work, "broken.msi")
        shutil.copyfile(x86, copy)
        r = subprocess.run(["msibuild", copy, "-q", sql], capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"{what}: msibuild could not break the copy: {r.stderr.strip()}")
            continue
        problems, _ = check_msi.check(copy)
        if not any(expected in p for p in problems):
            fail(f"{what}: the checker said {problems}, not '{expected}'")
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    sys.exit(1)
print(f"layout: the archive's {len(ARCHIVE)} files under TarvikWS-{version}/ and both packages' tables as they should be; "
      f"the checker refuses {len(broken)} broken tables")
