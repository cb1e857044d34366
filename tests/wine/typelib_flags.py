#!/usr/bin/env python3
"""typelib_flags.py DLL: checks the type library embedded in TarvikWS.dll.

Reads the TYPELIB resource 1 out of the DLL and the type information entries
out of the library, and checks that both dual interfaces are stored as
dispatch entries carrying hidden, dual, non-extensible, automation-compatible
and dispatchable together, and that the classes are creatable. The system's
type library runtime builds both views of a dual interface from that one
entry (the vtable view reports the automation flag from it), so the flags are
checked where the library keeps them, without any runtime in between.
Prints "typelib flags ok" when everything holds.
"""
import struct
import sys

TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS, TKIND_ALIAS = 3, 4, 5, 6
FCANCREATE, FHIDDEN, FDUAL, FNONEXTENSIBLE, FOLEAUTOMATION, FDISPATCHABLE = 0x2, 0x10, 0x40, 0x80, 0x100, 0x1000
INTERFACE = FHIDDEN | FDUAL | FNONEXTENSIBLE | FOLEAUTOMATION | FDISPATCHABLE

EXPECTED = [
    ("_TarvikWS", TKIND_DISPATCH, INTERFACE),
    ("TarvikWS", TKIND_COCLASS, FCANCREATE),
    ("TarvikWS___v0", TKIND_ALIAS, 0),
    ("TarvikWS___v1", TKIND_ALIAS, 0),
    ("_Util", TKIND_DISPATCH, INTERFACE),
    ("Util", TKIND_COCLASS, FCANCREATE),
]


class Bad(Exception):
    pass


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def typelib_resource(pe):
    """The bytes of resource TYPELIB / 1 (any language) of a PE image."""
    if pe[:2] != b"MZ":
        raise Bad("not a PE image")
    nt = u32(pe, 0x3C)
    if pe[nt:nt + 4] != b"PE\0\0":
        raise Bad("no PE signature")
    sections, optional_size = u16(pe, nt + 6), u16(pe, nt + 20)
    opt = nt + 24
    magic = u16(pe, opt)
    directories = opt + (96 if magic == 0x10B else 112)
    rsrc_rva = u32(pe, directories + 2 * 8)
    table = opt + optional_size
    spans = []
    for i in range(sections):
        s = table + 40 * i
        vsize, rva, raw_size, raw = u32(pe, s + 8), u32(pe, s + 12), u32(pe, s + 16), u32(pe, s + 20)
        spans.append((rva, max(vsize, raw_size), raw))

    def offset(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise Bad("address 0x%x lies in no section" % rva)

    root = offset(rsrc_rva)

    def entries(directory):
        named, ids = u16(pe, directory + 12), u16(pe, directory + 14)
        for i in range(named + ids):
            e = directory + 16 + 8 * i
            name, target = u32(pe, e), u32(pe, e + 4)
            if name & 0x80000000:
                s = root + (name & 0x7FFFFFFF)
                key = pe[s + 2:s + 2 + 2 * u16(pe, s)].decode("utf-16-le")
            else:
                key = name
            yield key, target

    def child(directory, key):
        for k, target in entries(directory):
            if k == key:
                if not target & 0x80000000:
                    raise Bad("resource %r is not a directory" % (key,))
                return root + (target & 0x7FFFFFFF)
        raise Bad("no resource %r" % (key,))

    languages = child(child(root, "TYPELIB"), 1)
    for _, target in entries(languages):
        data = root + target
        return pe[offset(u32(pe, data)):offset(u32(pe, data)) + u32(pe, data + 4)]
    raise Bad("resource TYPELIB 1 has no data")


def typeinfos(tlb):
    """(name, kind, flags) of each type information entry, in library order."""
    if tlb[:4] != b"MSFT":
        raise Bad("the type library is not in the MSFT format")
    varflags, count = u32(tlb, 20), u32(tlb, 32)
    segments = 0x54 + (4 if varflags & 0x100 else 0) + 4 * count
    info_seg, info_len = struct.unpack_from("<ii", tlb, segments)
    name_seg = struct.unpack_from("<i", tlb, segments + 16 * 7)[0]
    if info_len < 0x64 * count:
        raise Bad("the type information segment is shorter than its %d entries" % count)
    out = []
    for i in range(count):
        base = info_seg + 0x64 * i
        kind = u32(tlb, base) & 0xF
        flags = u32(tlb, base + 48)
        name_at = name_seg + u32(tlb, base + 52)
        name = tlb[name_at + 12:name_at + 12 + tlb[name_at + 8]].decode("ascii")
        out.append((name, kind, flags))
    return out


def main():
    dll = sys.argv[1]
    with open(dll, "rb") as f:
        found = typeinfos(typelib_resource(f.read()))
    problems = []
    if [n for n, _, _ in found] != [n for n, _, _ in EXPECTED]:
        problems.append("entries %s, expected %s" % ([n for n, _, _ in found], [n for n, _, _ in EXPECTED]))
    for (name, kind, flags), (_, want_kind, want_flags) in zip(found, EXPECTED):
        if kind != want_kind:
            problems.append("%s is of kind %d, expected %d" % (name, kind, want_kind))
        if flags & want_flags != want_flags:
            problems.append("%s has flags 0x%x, lacking 0x%x" % (name, flags, want_flags & ~flags))
    for p in problems:
        print("FAIL " + p)
    if problems:
        return 1
    for name, kind, flags in found:
        print("%-14s kind %d flags 0x%04x" % (name, kind, flags))
    print("typelib flags ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Bad, struct.error, IndexError, UnicodeDecodeError) as e:
        print("FAIL %s" % e)
        sys.exit(1)
