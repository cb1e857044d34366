#!/usr/bin/env python3
"""architecture_map.py ROOT: docs/architecture.md against the tree at ROOT.

Fails (exit 1, one line per finding) when
- a path the page names (folder/name, folder/name.* or folder/) does not exist;
- a source file of the component (.cpp .hpp .h .c .idl .rc .def under client/
  util/ soap/ com/ setup/ cli/ sim/ api/ include/) is named nowhere on it,
  neither by its path nor by folder/name.*;
- a file of bench/ includes a header from tests/.
"""
import fnmatch
import os
import re
import sys

COMPONENT = ("client", "util", "soap", "com", "setup", "cli", "sim", "api", "include")
SOURCE_EXTENSIONS = (".cpp", ".hpp", ".h", ".c", ".idl", ".rc", ".def")
# Top folders whose paths the page may name; a word such as "and/or" is no path.
TOP = COMPONENT + ("bench", "tests", "examples", "cmake", "scripts", "docs", "packaging", "samples")
PATH = re.compile(r"(?<![\w./-])((?:%s)/[\w.*/-]*)" % "|".join(TOP))


def named_paths(text):
    """Every path the text names, without the punctuation that ends a sentence."""
    paths = set()
    for m in PATH.finditer(text):
        p = m.group(1).rstrip(".,;:")
        if not p.endswith(".*"):
            p = p.rstrip("*")  # markdown's bold, as in **util/**
        if p.endswith(".*") or not p.endswith("."):
            paths.add(p)
    return paths


def source_files(root):
    files = []
    for top in COMPONENT:
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(SOURCE_EXTENSIONS):
                    files.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return files


def check(root):
    findings = []
    with open(os.path.join(root, "docs", "architecture.md"), encoding="utf-8") as f:
        text = f.read()
    paths = named_paths(text)

    for p in sorted(paths):
        if "*" in p:
            folder, pattern = os.path.split(p)
            full = os.path.join(root, folder)
            if not os.path.isdir(full) or not fnmatch.filter(os.listdir(full), pattern):
                findings.append("named but matching no file: %s" % p)
        elif not os.path.exists(os.path.join(root, p)):
            findings.append("named but missing: %s" % p)

    globs = [p for p in paths if "*" in p]
    for f in source_files(root):
        if f not in paths and not any(fnmatch.fnmatchcase(f, g) for g in globs):
            findings.append("source file not named on the page: %s" % f)

    bench = os.path.join(root, "bench")
    include = re.compile(r'^\s*#\s*include\s*[<"](tests/[^">]+)[">]', re.M)
    for name in sorted(os.listdir(bench)) if os.path.isdir(bench) else []:
        if name.endswith(SOURCE_EXTENSIONS):
            with open(os.path.join(bench, name), encoding="utf-8") as f:
                for header in include.findall(f.read()):
                    findings.append("bench/%s includes the test header %s" % (name, header))
    return findings


def main():
    if len(sys.argv) != 2:
        print("usage: architecture_map.py ROOT", file=sys.stderr)
        return 2
    findings = check(sys.argv[1])
    for line in findings:
        print("FAIL " + line)
    if findings:
        print("docs/architecture.md: %d finding(s); name each source file by its path or folder/name.*" % len(findings))
        return 1
    print("architecture map: every named path exists and every source file is named")
    return 0


if __name__ == "__main__":
    sys.exit(main())
