#!/usr/bin/env python3
"""Reads a VM state stream ("VXVM", version 3) from a file and prints what it
holds: the count of each record kind, the live and full sections by name,
and whether the end record closes the stream.

The "ram" live parts are walked record by record. Full sections carry no
length, so the reader finds each next header (type 4, a higher section id,
a plausible name) and checks that the end byte is the last one."""
import re
import struct
import sys

NAME = re.compile(rb"[A-Za-z0-9_.:\-]+\Z")


def be32(d, p):
    return struct.unpack_from(">I", d, p)[0]


def ram_part(d, p):
    while True:
        v = struct.unpack_from(">Q", d, p)[0]
        p += 8
        flags = v & 0xFFF
        if flags & 0x01:
            raise ValueError("compressed image in a live part")
        if flags & 0x02:
            p += 1
        if flags & 0x08:
            p += 4096
        if flags & 0x10:
            return p
        if p > len(d):
            raise ValueError("ram part runs past the end")


def header(d, p):
    sid = be32(d, p)
    n = d[p + 4]
    name = d[p + 5:p + 5 + n]
    inst = be32(d, p + 5 + n)
    ver = be32(d, p + 9 + n)
    return sid, name, inst, ver, p + 13 + n


def plausible(d, p, after_id):
    try:
        sid, name, inst, ver, _ = header(d, p + 1)
    except (struct.error, IndexError):
        return False
    return after_id < sid <= after_id + 64 and len(name) > 0 and NAME.match(name) and inst < 256 and 0 < ver < 256


def main(path):
    d = open(path, "rb").read()
    if d[:4] != b"VXVM":
        print("bad magic")
        return 1
    print("version", be32(d, 4))
    p = 8
    kinds = {k: 0 for k in range(5)}
    names = {}
    live, full = [], []
    while True:
        t = d[p]
        p += 1
        kinds.setdefault(t, 0)
        kinds[t] += 1
        if t == 0:
            break
        if t == 1:
            sid, name, inst, ver, p = header(d, p)
            names[sid] = name.decode()
            live.append(names[sid])
            if names[sid] != "ram":
                raise ValueError("unexpected live section " + names[sid])
            p = ram_part(d, p)
        elif t in (2, 3):
            sid = be32(d, p)
            if names.get(sid) != "ram":
                raise ValueError("part of an unknown section %d" % sid)
            p = ram_part(d, p + 4)
        elif t == 4:
            sid, name, inst, ver, p = header(d, p)
            full.append("%s.%d" % (name.decode(), inst))
            nxt = p
            while nxt < len(d) - 1 and not (d[nxt] == 4 and plausible(d, nxt, sid)):
                nxt += 1
            p = nxt if nxt < len(d) - 1 else len(d) - 1
        else:
            raise ValueError("unknown record type %d" % t)
    print("kinds", " ".join("%d:%d" % (k, kinds[k]) for k in sorted(kinds)))
    print("live", " ".join(live))
    print("full", " ".join(full))
    print("end", "last" if p == len(d) else "at %d of %d" % (p, len(d)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
