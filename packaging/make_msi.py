#!/usr/bin/env python3
"""make_msi.py: the Windows Installer package of one build of TarvikWS.dll.

    make_msi.py --arch x86|x64 --version 1.1.0.4 --idl com/TarvikWS.idl
                --file NAME=PATH ... --output TarvikWS-1.1.0.4-x86.msi

The first --file is the DLL. The COM registration is written by the package's
Registry table, never by calling the DLL. Its identifiers come from the type
library's IDL, and its keys are those the DLL's own registration writes
(com/registration.cpp); the Wine tests compare the two registrations.

Per machine by default (ALLUSERS=2 without MSIINSTALLPERUSER, the dual-purpose
form), per user with ALLUSERS=2 MSIINSTALLPERUSER=1: every registry row is
HKMU, the classes of the installation's context. A fixed upgrade code per
architecture with major upgrades: a newer package replaces an older one, and
the 32-bit and 64-bit packages install side by side.

Keys of one registry view (class and interface keys, and this build's file
entry of the type library) belong to the DLL's component; the keys
both views share (the ProgIDs, the type library's name, flags and help
folder) belong to one component with the same identifier in both packages,
which Windows Installer counts: they stay while either package is installed.
That
component writes in the package's own view, like the rest: the keys are the
same in both views, and a 64-bit installer writing into the 32-bit view
does not reach them everywhere (Wine).
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid
from xml.sax.saxutils import quoteattr

# Fixed for ever: the packages' upgrade codes, and the namespace of the other
# identifiers (product codes per version, component identifiers).
UPGRADE_CODES = {"x86": "6f2d1a4c-93b8-4e57-a0c1-5b7e2d9f3a10", "x64": "6f2d1a4c-93b8-4e57-a0c1-5b7e2d9f3a11"}
NAMESPACE = uuid.UUID("0d6b5e2a-7c41-4f93-8e1d-2a9c4b7f6e35")
AUTOMATION_MARSHALLER = "{00020424-0000-0000-C000-000000000046}"
MANUFACTURER = "TarvikWS Project"
COMMENTS = "COM component TarvikWS.dll for the port community platform's SOAP web service, with the tarvikws command"


def guid(text):
    return "{" + text.upper() + "}"


def read_idl(path):
    """The library (name, GUID, version), its interfaces and classes."""
    with open(path, encoding="utf-8") as f:
        idl = re.sub(r"//[^\n]*", "", f.read())
    lib = re.search(r"\[([^\]]*)\]\s*library\s+(\w+)", idl)
    if not lib:
        sys.exit(f"{path}: no library")
    attrs = lib.group(1)
    lib_uuid = re.search(r"uuid\(([0-9a-fA-F-]{36})\)", attrs)
    lib_version = re.search(r"version\((\d+)\.(\d+)\)", attrs)
    if not lib_uuid or not lib_version:
        sys.exit(f"{path}: the library has no uuid or version")

    def entries(kind, after):
        # after: what follows the name in a definition (not in a reference
        # such as a class's "[default] interface _Util;")
        found = []
        for m in re.finditer(r"\[([^\]]*)\]\s*" + kind + r"\s+(\w+)\s*" + after, idl):
            u = re.search(r"uuid\(([0-9a-fA-F-]{36})\)", m.group(1))
            if not u:
                sys.exit(f"{path}: {kind} {m.group(2)} has no uuid")
            found.append((m.group(2), guid(u.group(1))))
        return found

    library = {
        "name": lib.group(2),
        "libid": guid(lib_uuid.group(1)),
        "version": f"{int(lib_version.group(1))}.{int(lib_version.group(2))}",
    }
    interfaces, classes = entries("interface", ":"), entries("coclass", r"\{")
    if not interfaces or not classes:
        sys.exit(f"{path}: no interface or no class")
    return library, interfaces, classes


def msi_version(version):
    m = re.fullmatch(r"(\d+)\.(\d+)\.0\.(\d+)", version)
    if not m:
        sys.exit(f"version {version}: major.minor.0.revision expected")
    return f"{int(m.group(1))}.{int(m.group(2))}.{int(m.group(3))}"


def registry_rows(library, interfaces, classes, arch):
    """(component, key below Software\\Classes, name or None, value) rows.
    A value of None with the name "-" deletes the key's tree on removal."""
    libid, ver = library["libid"], library["version"]
    platform = "win64" if arch == "x64" else "win32"
    own, shared = "Registration", "SharedRegistration"
    rows = []
    for name, clsid in classes:
        progid = f"{library['name']}.{name}"
        base = f"CLSID\\{clsid}"
        rows += [
            (own, base, None, progid),
            (own, base + "\\InprocServer32", None, "[#TarvikWS.dll]"),
            (own, base + "\\InprocServer32", "ThreadingModel", "Apartment"),
            (own, base + "\\ProgID", None, progid),
            (own, base + "\\VersionIndependentProgID", None, progid),
            (own, base + "\\TypeLib", None, libid),
            (own, base + "\\Version", None, ver),
            (own, base + "\\Programmable", None, ""),
            (own, base, "-", None),
            (shared, progid, None, progid),
            (shared, progid + "\\CLSID", None, clsid),
            (shared, progid, "-", None),
        ]
    for name, iid in interfaces:
        base = f"Interface\\{iid}"
        rows += [
            (own, base, None, name),
            (own, base + "\\ProxyStubClsid", None, AUTOMATION_MARSHALLER),
            (own, base + "\\ProxyStubClsid32", None, AUTOMATION_MARSHALLER),
            (own, base + "\\TypeLib", None, libid),
            (own, base + "\\TypeLib", "Version", ver),
            (own, base, "-", None),
        ]
    tl = f"TypeLib\\{libid}\\{ver}"
    rows += [
        (own, tl + f"\\0\\{platform}", None, "[#TarvikWS.dll]"),
        # The folder of the library, as the DLL's registration writes it
        # (here with the folder's closing backslash). One value for both
        # packages, so it stays while either is installed (naming the folder
        # of one of them) instead of going with whichever is removed first.
        (shared, tl + "\\HELPDIR", None, "[INSTALLDIR]"),
        (shared, tl, None, library["name"]),
        (shared, tl + "\\FLAGS", None, "0"),
        (shared, f"TypeLib\\{libid}", "-", None),
    ]
    return rows


def pe_version(path):
    """The file version of a PE file's version block ("1.1.0.4"), or None."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        return None
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


def component_id(name):
    """The identifier of the component (and file) that installs NAME, a path
    below the installation folder such as "samples/session.vbs"."""
    return name.replace("/", ".")


def wxs(arch, version, library, interfaces, classes, files, icon=None):
    upgrade = UPGRADE_CODES[arch].upper()
    product = str(uuid.uuid5(NAMESPACE, f"product {arch} {version}")).upper()
    win64 = "yes" if arch == "x64" else "no"
    bits = "64-bit" if arch == "x64" else "32-bit"
    pf = "ProgramFiles64Folder" if arch == "x64" else "ProgramFilesFolder"

    def cid(name):
        return str(uuid.uuid5(NAMESPACE, f"component {name}")).upper()

    out = []
    w = out.append
    w('<?xml version="1.0" encoding="utf-8"?>')
    w('<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">')
    w(f'  <Product Id="{product}" Name={quoteattr("TarvikWS (" + bits + ")")} Language="1033"'
      f' Version="{msi_version(version)}" Manufacturer={quoteattr(MANUFACTURER)} UpgradeCode="{upgrade}">')
    w(f'    <Package InstallerVersion="500" Compressed="yes" Description={quoteattr("TarvikWS " + version + " (" + bits + ")")}'
      f' Comments={quoteattr(COMMENTS)} Manufacturer={quoteattr(MANUFACTURER)}/>')
    w('    <MajorUpgrade DowngradeErrorMessage="A newer version of TarvikWS is already installed."/>')
    w('    <Media Id="1" Cabinet="tarvikws.cab" EmbedCab="yes"/>')
    w('    <Property Id="ALLUSERS" Value="2"/>')
    w('    <Property Id="ARPNOMODIFY" Value="1"/>')
    # What Add/Remove Programs shows beside the name, the publisher
    # (Manufacturer) and the version.
    w(f'    <Property Id="ARPCOMMENTS" Value={quoteattr(COMMENTS + " (" + bits + ")")}/>')
    if icon:
        w('    <Icon Id="TarvikWS.ico" SourceFile="TarvikWS.ico"/>')
        w('    <Property Id="ARPPRODUCTICON" Value="TarvikWS.ico"/>')
    w('    <Directory Id="TARGETDIR" Name="SourceDir">')
    w(f'      <Directory Id="{pf}">')
    w('        <Directory Id="INSTALLDIR" Name="TarvikWS">')
    # One component per file, the file its key path: Windows Installer
    # repairs and patches component by component. The DLL's component also
    # holds the registry entries of this build's view, which name the file
    # ([#TarvikWS.dll]): they are written, repaired and removed with it.
    rows = registry_rows(library, interfaces, classes, arch)

    def registry_values(comp, indent, key_path):
        for c, key, name, value in rows:
            if c != comp or value is None:
                continue
            full_key = "Software\\Classes\\" + key
            attrs = f'Root="HKMU" Key={quoteattr(full_key)}'
            if name:
                attrs += f" Name={quoteattr(name)}"
            kp = ' KeyPath="yes"' if key_path else ""
            key_path = False
            w(f'{indent}<RegistryValue {attrs} Type="string" Value={quoteattr(value)}{kp}/>')

    components = []
    folders = {}
    for name, _ in files:
        folder, _, _ = name.rpartition("/")
        folders.setdefault(folder, []).append(name)
    for folder in sorted(folders):
        indent = "          "
        if folder:
            w(f'          <Directory Id={quoteattr(folder.upper() + "DIR")} Name={quoteattr(folder)}>')
            indent += "  "
        for name in folders[folder]:
            ident = component_id(name)
            components.append(ident)
            w(f'{indent}<Component Id={quoteattr(ident)} Guid="{cid("file " + arch + " " + name)}" Win64="{win64}">')
            w(f'{indent}  <File Id={quoteattr(ident)} Name={quoteattr(name.rpartition("/")[2])}'
              f' Source={quoteattr(ident)} KeyPath="yes"/>')
            if name == "TarvikWS.dll":
                registry_values("Registration", indent + "  ", False)
            w(f'{indent}</Component>')
        if folder:
            w('          </Directory>')
    components.append("SharedRegistration")
    w(f'          <Component Id="SharedRegistration" Guid="{cid("shared registration")}" Win64="{win64}">')
    registry_values("SharedRegistration", "            ", True)
    w('          </Component>')
    w('        </Directory>')
    w('      </Directory>')
    w('    </Directory>')
    w('    <Feature Id="TarvikWS" Title="TarvikWS" Level="1">')
    for comp in components:
        w(f'      <ComponentRef Id={quoteattr(comp)}/>')
    w('    </Feature>')
    w('  </Product>')
    w('</Wix>')
    return "\n".join(out) + "\n", rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--arch", choices=("x86", "x64"), required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--idl", required=True)
    ap.add_argument("--file", action="append", required=True, metavar="NAME=PATH",
                    help="a file installed as NAME below the installation folder (NAME may be FOLDER/NAME)")
    ap.add_argument("--icon", metavar="PATH", help="the icon Add/Remove Programs shows")
    ap.add_argument("--output", required=True)
    ap.add_argument("--wixl", default="wixl")
    ap.add_argument("--msibuild", default="msibuild")
    ap.add_argument("--keep-wxs", metavar="PATH", help="also write the package's source here")
    a = ap.parse_args()

    files = []
    for file_arg in a.file:
        name, sep, path = file_arg.partition("=")
        parts = name.split("/")
        if (not sep or not name or len(parts) > 2 or "\\" in name
                or any(not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._-]*", part) for part in parts)):
            sys.exit(f"--file {file_arg}: NAME=PATH or FOLDER/NAME=PATH expected")
        if not os.path.isfile(path):
            sys.exit(f"{path}: missing (build the Windows deliverables first)")
        files.append((name, path))
    if files[0][0] != "TarvikWS.dll":
        sys.exit("the first --file is TarvikWS.dll")

    library, interfaces, classes = read_idl(a.idl)
    if a.icon and not os.path.isfile(a.icon):
        sys.exit(f"{a.icon}: missing")
    source, rows = wxs(a.arch, a.version, library, interfaces, classes, files, a.icon)
    with tempfile.TemporaryDirectory() as stage:
        for name, path in files:
            shutil.copyfile(path, os.path.join(stage, component_id(name)))
        if a.icon:
            shutil.copyfile(a.icon, os.path.join(stage, "TarvikWS.ico"))
        with open(os.path.join(stage, "TarvikWS.wxs"), "w", encoding="utf-8") as f:
            f.write(source)
        if a.keep_wxs:
            shutil.copyfile(os.path.join(stage, "TarvikWS.wxs"), a.keep_wxs)
        out = os.path.join(stage, os.path.basename(a.output))
        subprocess.run([a.wixl, "-a", a.arch, "-o", out, "TarvikWS.wxs"], cwd=stage, check=True)
        # wixl writes HKMU as root 4, which Windows Installer does not know;
        # -1 is the classes of the installation's context.
        subprocess.run([a.msibuild, out, "-q", "UPDATE `Registry` SET `Root` = -1 WHERE `Root` = 4"],
                       check=True)
        check = subprocess.run(["msiinfo", "export", out, "Registry"], capture_output=True, text=True, check=True)
        roots = {line.split("\t")[1] for line in check.stdout.splitlines()[3:] if line}
        if roots != {"-1"}:
            sys.exit(f"registry rows with roots {sorted(roots)}; all should be -1")
        # The versions of the programs, which wixl leaves out: Windows
        # Installer compares a versioned file by its version when it repairs
        # or replaces it.
        for name, path in files:
            v = pe_version(path)
            if v:
                subprocess.run([a.msibuild, out, "-q", f"UPDATE `File` SET `Version` = '{v}', `Language` = '1033' "
                                f"WHERE `File` = '{component_id(name)}'"], check=True)
        # The tables' own rules, before the package leaves the build.
        subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_msi.py"), out],
                       check=True)
        os.makedirs(os.path.dirname(os.path.abspath(a.output)), exist_ok=True)
        tmp = a.output + ".tmp"
        shutil.copyfile(out, tmp)
        os.replace(tmp, a.output)


if __name__ == "__main__":
    main()
