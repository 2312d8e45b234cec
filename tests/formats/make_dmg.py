#!/usr/bin/env python3
"""Writes a small DMG image with zero, stored and zlib chunks, its resource
fork and its XML block list, plus the raw disk it holds.

make_dmg.py OUT.dmg OUT.raw [fault]: a fault name builds the same image with
one crafted chunk table (stored-too-long, end-first, huge-count, gap)."""
import base64
import random
import struct
import sys
import zlib

SECTOR = 512
ZLIB, STORED, ZERO, COMMENT, END = 0x80000005, 1, 2, 0x7FFFFFFE, 0xFFFFFFFF


def main():
    out, raw_out = sys.argv[1], sys.argv[2]
    fault = sys.argv[3] if len(sys.argv) > 3 else ""
    rnd = random.Random(1)
    text = b"".join(b"line %05d of the zlib chunk\n" % i for i in range(1000))
    parts = [  # (type, sectors, payload)
        (ZERO, 8, b""),
        (STORED, 8, bytes(rnd.getrandbits(8) for _ in range(8 * SECTOR))),
        (ZLIB, 48, text[:48 * SECTOR].ljust(48 * SECTOR, b"z")),
        (ZLIB, 16, bytes(rnd.getrandbits(8) for _ in range(16 * SECTOR))),
    ]
    data = b""
    entries = []
    sector = 0
    raw = b""
    for kind, count, payload in parts:
        stored = zlib.compress(payload) if kind == ZLIB else payload
        length = len(stored)
        if fault == "stored-too-long" and kind == STORED:
            length += 4096
            stored += bytes(4096)
        entries.append((kind, sector, count, len(data), length))
        if kind == STORED:
            entries.append((COMMENT, 0, 0, 0, 0))
        data += stored
        raw += payload if kind != ZERO else bytes(count * SECTOR)
        sector += count
    if fault == "gap":
        entries[0] = (ZERO, 0, 4, 0, 0)  # sectors 4-7 are in no chunk
    if fault == "huge-count":
        entries[0] = (ZERO, 0, 1 << 40, 0, 0)
    entries.append((END, sector, 0, len(data), 0))
    if fault == "end-first":
        entries.insert(0, (END, 0, 0, 0, 0))

    mish = struct.pack(">4sIQQQII24x", b"mish", 1, 0, sector, 0, 0x208, 0)
    mish += struct.pack(">II128x", 0, 0)  # checksum type and size
    mish += struct.pack(">I", len(entries))
    for kind, first, count, offset, length in entries:
        mish += struct.pack(">IIQQQQ", kind, 0, first, count, offset, length)

    # Resource fork: header, the 'blkx' resource data, a minimal map.
    rsrc_data = struct.pack(">I", len(mish)) + mish
    rsrc_map = bytes(16) + struct.pack(">IHH", 0, 28, 28 + 10) + struct.pack(">H", 0)
    rsrc_map += struct.pack(">4sHH", b"blkx", 0, 10) + struct.pack(">hhI", 0, -1, 0) + bytes(4)
    rsrc = struct.pack(">IIII", 0x100, 0x100 + len(rsrc_data), len(rsrc_data), len(rsrc_map))
    rsrc = rsrc.ljust(0x100, b"\0") + rsrc_data + rsrc_map
    rsrc_offset = len(data)

    b64 = base64.b64encode(mish).decode()
    xml = ("""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>resource-fork</key>
\t<dict>
\t\t<key>blkx</key>
\t\t<array>
\t\t\t<dict>
\t\t\t\t<key>Attributes</key>
\t\t\t\t<string>0x0050</string>
\t\t\t\t<key>CFName</key>
\t\t\t\t<string>whole disk (Apple_HFS : 0)</string>
\t\t\t\t<key>Data</key>
\t\t\t\t<data>
\t\t\t\t%s
\t\t\t\t</data>
\t\t\t\t<key>ID</key>
\t\t\t\t<string>0</string>
\t\t\t\t<key>Name</key>
\t\t\t\t<string>whole disk (Apple_HFS : 0)</string>
\t\t\t</dict>
\t\t</array>
\t</dict>
</dict>
</plist>
""" % b64).encode()
    xml_offset = rsrc_offset + len(rsrc)

    koly = struct.pack(">4sIIIQQQQQII16s", b"koly", 4, 512, 1, 0, 0, len(data),
                       rsrc_offset, len(rsrc), 1, 1, bytes(16))
    koly += struct.pack(">II128x", 0, 0)
    koly += struct.pack(">QQ120x", xml_offset, len(xml))
    koly += struct.pack(">II128x", 0, 0)
    koly += struct.pack(">IQ12x", 1, sector)
    assert len(koly) == 512
    with open(out, "wb") as f:
        f.write(data + rsrc + xml + koly)
    with open(raw_out, "wb") as f:
        f.write(raw)


main()
