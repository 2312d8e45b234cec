#!/usr/bin/env python3
"""Debugs Debian's kernel in vexa with Debian's gdb, as a user would.

linux_session.py PROGRAM KERNEL INITRD CPUS

The guest starts stopped with CPUS CPUs, COM1 on a loopback socket this
script drives, the GDB stub on another loopback port. gdb (through pexpect)
stops at the decompressed kernel's entry, steps, compares registers and
memory with the monitor, interrupts the running guest, breaks in ksys_sync
when the shell runs sync, writes a register and a word, lists the threads,
detaches, reconnects and kills the program. Prints each failed check and
exits 1 when any failed.
"""
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pexpect

PROMPT = r"\(gdb\) "
failures = []


def check(cond, what, detail=""):
    if not cond:
        failures.append(what)
        print("FAILED: %s\n%s" % (what, detail), flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Console:
    """COM1 of the guest: everything it printed, and a way to type."""

    def __init__(self, port):
        deadline = time.time() + 20
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        self.text = ""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.text += data.decode("latin-1")

    def wait_for(self, pattern, timeout, start=0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                m = re.compile(pattern).search(self.text, start)
            if m:
                return m
            time.sleep(0.1)
        return None

    def mark(self):
        with self.lock:
            return len(self.text)

    def send(self, text):
        self.sock.sendall(text.encode())


def main():
    prog, kernel, initrd, cpus = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    is64 = prog.endswith("pc64")
    gport, sport = free_port(), free_port()
    vm = subprocess.Popen(
        [prog, "-S", "-gdb", "tcp:127.0.0.1:%d" % gport, "-smp", str(cpus), "-nographic",
         "-monitor", "none", "-kernel", kernel, "-initrd", initrd,
         "-append", "console=ttyS0 nokaslr",
         "-serial", "tcp:127.0.0.1:%d,server,nowait" % sport],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        console = Console(sport)
        gdb = pexpect.spawn("/usr/bin/gdb", ["-nx", "-q"], encoding="utf-8", timeout=60,
                            env=dict(os.environ, TERM="dumb"))

        def cmd(line, timeout=60):
            gdb.sendline(line)
            gdb.expect(PROMPT, timeout=timeout)
            return gdb.before

        gdb.expect(PROMPT)
        cmd("set pagination off")
        cmd("set confirm off")
        cmd("set osabi none")
        cmd("set architecture " + ("i386:x86-64" if is64 else "i386"))
        cmd("target remote 127.0.0.1:%d" % gport)
        pc, sp, ax = ("$rip", "$rsp", "$rax") if is64 else ("$eip", "$esp", "$eax")

        # The decompressed kernel's entry, then one step.
        cmd("hbreak *0x1000000")
        out = cmd("continue", timeout=400)
        check(re.search(r"Breakpoint 1, 0x0*1000000 in", out), "hbreak stops at the kernel entry", out)
        cmd("delete")
        cmd("stepi")
        out = cmd("p/x " + pc)
        check(not re.search(r"= 0x1000000\b", out), "stepi moves the pc", out)
        gdb_sp = re.search(r"= (0x[0-9a-f]+)", cmd("p/x " + sp))
        mon_sp = re.search(r"(0x[0-9a-f]+)", cmd("monitor p/x $sp"))
        check(gdb_sp and mon_sp and int(gdb_sp.group(1), 16) == int(mon_sp.group(1), 16),
              "gdb and the monitor agree on the stack pointer")
        gdb_bytes = re.findall(r"\t0x([0-9a-f]{2})", cmd("x/8xb $sp"))
        mon_bytes = re.findall(r" 0x([0-9a-f]{2})", cmd("monitor x/8xb $sp"))
        check(len(gdb_bytes) == 8 and gdb_bytes == mon_bytes, "x/8xb $sp agrees with the monitor",
              "%s %s" % (gdb_bytes, mon_bytes))
        gdb_regs = cmd("info registers")
        mon_regs = cmd("monitor info registers")
        for gdb_name, mon_name in (("[re]ip", "[ER]IP"), ("[re]sp", "[ER]SP"), ("[re]ax", "[ER]AX")):
            g = re.search(r"\n%s +0x([0-9a-f]+)" % gdb_name, gdb_regs)
            m = re.search(r"\b%s=([0-9a-f]+)" % mon_name, mon_regs)
            check(g and m and int(g.group(1), 16) == int(m.group(1), 16),
                  "info registers agrees with the monitor on " + gdb_name, gdb_regs + mon_regs)
        out = cmd("monitor info status")
        check("VM status: paused" in out, "the monitor sees the VM paused", out)
        if is64:
            out = cmd("info registers fs_base gs_base")
            check(out.count("<unavailable>") == 2, "fs_base and gs_base are unavailable", out)

        # To the shell.
        gdb.sendline("continue")
        gdb.expect("Continuing.")
        check(console.wait_for(r"type poweroff -f to end", 400), "the shell starts", console.text[-2000:])
        time.sleep(1)
        at = console.mark()
        console.send("grep -w ksys_sync /proc/kallsyms\n")
        m = console.wait_for(r"([0-9a-f]{8,16}) [Tt] ksys_sync", 60, at)
        check(m, "kallsyms names ksys_sync", console.text[-500:])
        addr = int(m.group(1), 16) if m else 0

        # Ctrl-C stops the running guest.
        gdb.sendintr()
        gdb.expect(PROMPT, timeout=60)
        check("SIGINT" in gdb.before, "Ctrl-C stops with SIGINT", gdb.before)

        # sync reaches the breakpoint (on the first CPU, which the monitor reads).
        cmd("break *0x%x" % addr)
        gdb.sendline("continue")
        gdb.expect("Continuing.")
        console.send("taskset 1 sync\n")
        gdb.expect(PROMPT, timeout=120)
        check(re.search(r"Breakpoint 2, 0x0*%x in" % addr, gdb.before), "the breakpoint in ksys_sync",
              gdb.before)
        cmd("set %s = 0x1234abcd" % ax)
        out = cmd("monitor p/x $eax")
        check("0x1234abcd" in out, "a register set from gdb reads back in the monitor", out)
        cmd("set var *(unsigned int *)(%s - 64) = 0x55aa66bb" % sp)
        out = cmd("monitor x/1xw $sp-64")
        check("0x55aa66bb" in out, "a word set from gdb reads back in the monitor", out)
        out = cmd("info threads")
        threads = re.findall(r"Thread (\d+) \(CPU#(\d+)", out)
        check(threads == [(str(i + 1), str(i)) for i in range(cpus)], "each CPU is a thread", out)

        # Detached, the shell answers; a new session kills the program.
        cmd("delete")
        cmd("detach")
        at = console.mark()
        console.send("echo still-$((6*7))\n")
        check(console.wait_for(r"still-42", 60, at), "the shell answers after detach", console.text[-500:])
        cmd("target remote 127.0.0.1:%d" % gport)
        gdb.sendline("kill")
        gdb.expect(PROMPT)
        try:
            code = vm.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "kill ends the program with exit code 0", "exit %s" % code)
        gdb.sendline("quit")
    finally:
        if vm.poll() is None:
            vm.kill()
            vm.wait()
    if failures:
        print("%d check(s) failed; the program's stderr:\n%s" % (len(failures), vm.stderr.read().decode()))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
