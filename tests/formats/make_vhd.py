#!/usr/bin/env python3
"""Writes a raw disk as a VHD image following the published VHD layout, so
tests have images that no part of vexa wrote.

make_vhd.py RAW OUT.vhd fixed|dynamic: a fixed image is the disk followed by
the footer; a dynamic one has the footer, the dynamic-disk header, the block
allocation table, a bitmap and 2 MiB of data for each block that holds a
non-zero byte, and the footer again at the end. The geometry is the one the
layout's own algorithm gives, so its product may be less than the disk."""
import struct
import sys
import time

SECTOR = 512
BLOCK = 2 * 1024 * 1024


def checksum(buf, field):
    data = bytearray(buf)
    data[field:field + 4] = b"\0\0\0\0"
    return ~sum(data) & 0xFFFFFFFF


def geometry(total):
    total = min(total, 65535 * 16 * 255)
    if total >= 65535 * 16 * 63:
        spt, heads = 255, 16
        cth = total // spt
    else:
        spt = 17
        cth = total // spt
        heads = max((cth + 1023) // 1024, 4)
        if cth >= heads * 1024 or heads > 16:
            spt, heads = 31, 16
            cth = total // spt
        if cth >= heads * 1024:
            spt, heads = 63, 16
            cth = total // spt
    return cth // heads, heads, spt


def footer(size, disk_type, data_offset):
    cyls, heads, spt = geometry(size // SECTOR)
    f = bytearray(512)
    struct.pack_into(">8sIIQI4sHH4sQQHBBI", f, 0, b"conectix", 2, 0x00010000, data_offset,
                     int(time.time()) - 946684800, b"tvhd", 1, 0, b"Wi2k", size, size,
                     cyls, heads, spt, disk_type)
    f[68:84] = bytes(range(1, 17))   # unique id
    struct.pack_into(">I", f, 64, checksum(f, 64))
    return bytes(f)


def main():
    raw_path, out, kind = sys.argv[1], sys.argv[2], sys.argv[3]
    raw = open(raw_path, "rb").read()
    size = len(raw)
    if kind == "fixed":
        with open(out, "wb") as o:
            o.write(raw + footer(size, 2, 0xFFFFFFFFFFFFFFFF))
        return
    entries = (size + BLOCK - 1) // BLOCK
    bat_offset = 512 + 1024
    bat_bytes = (entries * 4 + SECTOR - 1) // SECTOR * SECTOR
    h = bytearray(1024)
    struct.pack_into(">8sQQIII", h, 0, b"cxsparse", 0xFFFFFFFFFFFFFFFF, bat_offset, 0x00010000,
                     entries, BLOCK)
    struct.pack_into(">I", h, 36, checksum(h, 36))
    bitmap_bytes = (BLOCK // SECTOR // 8 + SECTOR - 1) // SECTOR * SECTOR
    bat = [0xFFFFFFFF] * entries
    blocks = []
    at = bat_offset + bat_bytes
    for i in range(entries):
        data = raw[i * BLOCK:(i + 1) * BLOCK]
        if not data.strip(b"\0"):
            continue
        data = data.ljust(BLOCK, b"\0")
        bat[i] = at // SECTOR
        blocks.append(b"\xff" * bitmap_bytes + data)
        at += bitmap_bytes + BLOCK
    f = footer(size, 3, 512)
    with open(out, "wb") as o:
        o.write(f + bytes(h))
        o.write(struct.pack(">%dI" % entries, *bat).ljust(bat_bytes, b"\xff"))
        for b in blocks:
            o.write(b)
        o.write(f)


if __name__ == "__main__":
    main()
