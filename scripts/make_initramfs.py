#!/usr/bin/env python3
"""Writes a tiny initramfs (cpio "newc") around a static busybox.

make_initramfs.py BUSYBOX OUT [MARKER] [--init SCRIPT] [--tree DIR]...

The guest's /init prints MARKER on the console and powers the machine off;
without a marker it starts a shell on the console instead. --init takes the
/init script from a file; each --tree adds the files under DIR at the same
paths, and a lib/modules/VERSION among them gets the modules.dep that the
guest's modprobe reads.
"""
import argparse
import os
import stat


def entry(out, ino, name, mode, data=b"", nlink=1):
    name_b = name.encode() + b"\0"
    hdr = "070701" + "".join("%08X" % v for v in (
        ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name_b), 0))
    out.write(hdr.encode())
    out.write(name_b)
    out.write(b"\0" * ((4 - (110 + len(name_b)) % 4) % 4))
    out.write(data)
    out.write(b"\0" * ((4 - len(data) % 4) % 4))


def tree_entries(root):
    """(name, mode, data) for every directory and file under root, parents first."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        if rel != ".":
            yield rel, stat.S_IFDIR | 0o755, b""
        for f in sorted(filenames):
            path = os.path.join(dirpath, f)
            name = os.path.normpath(os.path.join(rel, f))
            if os.path.islink(path):
                yield name, stat.S_IFLNK | 0o777, os.readlink(path).encode()
            else:
                with open(path, "rb") as fh:
                    yield name, stat.S_IFREG | (os.stat(path).st_mode & 0o777), fh.read()


def modinfo(data, key):
    """A key of a module's .modinfo strings ("depends", "name"), or None."""
    at = data.find(b"\0" + key.encode() + b"=")
    if at < 0:
        return None
    start = at + len(key) + 2
    return data[start:data.index(b"\0", start)].decode()


def add_modules_dep(files, release_dir):
    """modules.dep for the modules present (the package leaves it to depmod)."""
    mods = {n: d for n, m, d in files if n.endswith(".ko")}
    by_name = {}
    for n, d in mods.items():
        by_name[modinfo(d, "name") or os.path.basename(n)[:-3].replace("-", "_")] = n
    def deps_of(n):
        return [by_name[x.replace("-", "_")] for x in (modinfo(mods[n], "depends") or "").split(",")
                if x and x.replace("-", "_") in by_name]

    lines = []
    for n in sorted(mods):
        # Every module before the ones it needs: modprobe loads from the end.
        order, seen = [], set()

        def visit(m):
            if m in seen:
                return
            seen.add(m)
            for x in deps_of(m):
                visit(x)
            order.append(m)
        visit(n)
        deps = [os.path.relpath(m, release_dir) for m in reversed(order) if m != n]
        rel = os.path.relpath(n, release_dir)
        lines.append("%s: %s\n" % (rel, " ".join(deps)) if deps else "%s:\n" % rel)
    return ("%s/modules.dep" % release_dir, stat.S_IFREG | 0o644, "".join(lines).encode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("busybox")
    ap.add_argument("target")
    ap.add_argument("marker", nargs="?")
    ap.add_argument("--init")
    ap.add_argument("--tree", action="append", default=[])
    args = ap.parse_args()
    with open(args.busybox, "rb") as f:
        bb = f.read()
    if args.init:
        with open(args.init) as f:
            init = f.read()
    elif args.marker:
        init = ("#!/bin/busybox sh\n/bin/busybox echo %s\n"
                "/bin/busybox poweroff -f\n" % args.marker)
    else:
        init = ("#!/bin/busybox sh\n/bin/busybox --install -s /bin\n"
                "mkdir -p /proc /sys /dev\nmount -t proc proc /proc\n"
                "mount -t sysfs sys /sys\nmount -t devtmpfs dev /dev\n"
                "echo 'vexa: type poweroff -f to end'\n"
                "exec setsid cttyhack sh\n")
    d = stat.S_IFDIR | 0o755
    with open(args.target + ".tmp", "wb") as out:
        entry(out, 1, "bin", d, nlink=2)
        entry(out, 2, "bin/busybox", stat.S_IFREG | 0o755, bb)
        entry(out, 3, "bin/sh", stat.S_IFLNK | 0o777, b"busybox")
        entry(out, 4, "init", stat.S_IFREG | 0o755, init.encode())
        ino = 5
        for tree in args.tree:
            files = list(tree_entries(tree))
            for name, mode, data in files:
                if name.count("/") == 2 and mode & stat.S_IFDIR and name.startswith("lib/modules/"):
                    if not any(n == name + "/modules.dep" for n, _, _ in files):
                        files.append(add_modules_dep(files, name))
            for name, mode, data in files:
                entry(out, ino, name, mode, data)
                ino += 1
        entry(out, ino, "TRAILER!!!", 0)
    os.replace(args.target + ".tmp", args.target)


if __name__ == "__main__":
    main()
