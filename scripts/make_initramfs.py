#!/usr/bin/env python3
"""Writes a tiny initramfs (cpio "newc") around a static busybox.

make_initramfs.py BUSYBOX OUT [MARKER]

The guest's /init prints MARKER on the console and powers the machine off;
without a marker it starts a shell on the console instead.
"""
import os
import stat
import sys


def entry(out, ino, name, mode, data=b"", nlink=1):
    name_b = name.encode() + b"\0"
    hdr = "070701" + "".join("%08X" % v for v in (
        ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name_b), 0))
    out.write(hdr.encode())
    out.write(name_b)
    out.write(b"\0" * ((4 - (110 + len(name_b)) % 4) % 4))
    out.write(data)
    out.write(b"\0" * ((4 - len(data) % 4) % 4))


def main():
    busybox, target = sys.argv[1], sys.argv[2]
    marker = sys.argv[3] if len(sys.argv) > 3 else None
    with open(busybox, "rb") as f:
        bb = f.read()
    if marker:
        init = ("#!/bin/busybox sh\n/bin/busybox echo %s\n"
                "/bin/busybox poweroff -f\n" % marker)
    else:
        init = ("#!/bin/busybox sh\n/bin/busybox --install -s /bin\n"
                "mkdir -p /proc /sys /dev\nmount -t proc proc /proc\n"
                "mount -t sysfs sys /sys\nmount -t devtmpfs dev /dev\n"
                "echo 'vexa: type poweroff -f to end'\n"
                "exec setsid cttyhack sh\n")
    d = stat.S_IFDIR | 0o755
    with open(target + ".tmp", "wb") as out:
        entry(out, 1, "bin", d, nlink=2)
        entry(out, 2, "bin/busybox", stat.S_IFREG | 0o755, bb)
        entry(out, 3, "bin/sh", stat.S_IFLNK | 0o777, b"busybox")
        entry(out, 4, "init", stat.S_IFREG | 0o755, init.encode())
        entry(out, 5, "TRAILER!!!", 0)
    os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()
