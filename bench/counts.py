#!/usr/bin/env python3
"""Instructions counted, not time: figures that do not move with the machine.

1. wavepump: instructions per sample sent, streaming a fixed number of samples
   from boardsim (--stop-after-samples) at decimation 256, raw and framed, a
   quiet stream and one with faults. The PC build is counted by callgrind; the
   board build (armhf) by qemu-arm with bench/insn_count.cpp as its plugin,
   where both are there (else the line says why not). The whole process is
   counted, start-up included, over the samples it sent.
2. server: its connection's child, instructions per stored byte, for BYTES
   sent by bench/blast (callgrind follows the fork), and what each connection
   costs besides (see receiver_count). Counted from main on:
   the dynamic linker's work before main is the receiver's start, paid once
   by the process that later forks a child per connection, not by a child.

    python3 bench/counts.py BIN [--armhf ARMHF_BIN] [--samples N] [--bytes N]

ab.py imports it to compare two builds.
"""
import argparse
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

DEC = 256
# the faulty stream: each fault the streamer's rules are built to catch, in a
# run of 3,000,000 samples at decimation 256 (about 6 s from the first arm)
FAULTS = ["glitch@0.5", "backstep@1", "stuck-count@1.5", "stall@2.5", "foreign-arm@4"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    deadline = time.monotonic() + 120  # only bounds a hang: valgrind starts slowly on a busy machine
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("the receiver ended at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            time.sleep(0.2)  # the probe's own connection ends in its child
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the receiver did not listen")


class Receiver:
    """server in a folder of its own, on a free port."""

    def __init__(self, bin_dir, work, wrap=()):
        self.d = tempfile.mkdtemp(prefix="srv-", dir=work)
        self.port = free_port()
        self.p = subprocess.Popen([*wrap, os.path.join(bin_dir, "server")], cwd=self.d, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=dict(os.environ, SERVER_PORT=str(self.port)))
        try:
            wait_port(self.port, self.p)
        except BaseException:
            self.close()
            raise

    def close(self):
        self.p.terminate()
        try:
            self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def callgrind_total(text):
    m = re.search(r"^==\d+== Collected : (\d+)", text, re.M)
    return int(m.group(1)) if m else None


def qemu_counter(plugin):
    """Why the board build cannot be counted here, or None when it can."""
    if not shutil.which("qemu-arm"):
        return "no qemu-arm"
    if not os.path.exists(plugin):
        return f"no {plugin}"
    with tempfile.NamedTemporaryFile() as f:
        r = subprocess.run(["qemu-arm", "-plugin", f"{plugin},out={f.name}", "/bin/true"], capture_output=True,
                           text=True)
        # /bin/true is no ARM program: qemu refuses it after loading the plugin
        if "plugin" in r.stderr.lower():
            return "qemu-arm takes no plugins: " + r.stderr.strip().splitlines()[0]
    return None


def pump_count(bin_dir, work, rx, fmt, faults, samples, board_bin=None, plugin=None):
    """Instructions per sample of one wavepump run; board_bin: the armhf build's folder, under qemu-arm."""
    mem = os.path.join(work, "mem")
    out = os.path.join(work, "count.out")
    sim_args = [os.path.join(bin_dir, "boardsim"), "--mem", mem, "--dec", str(DEC), "--stop-after-samples",
                str(samples), "--times-from", "arm"]
    for f in FAULTS if faults else []:
        sim_args += ["--fault", f]
    sim = subprocess.Popen(sim_args, stdout=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        if board_bin:
            cmd = ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf", "-plugin", f"{plugin},out={out}",
                   os.path.join(board_bin, "wavepump")]
        else:
            cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", os.path.join(bin_dir, "wavepump")]
        r = subprocess.run(cmd + ["127.0.0.1", str(rx.port), "4096"], stderr=subprocess.PIPE, text=True, timeout=600,
                           env=dict(os.environ, BOARD_MEM=mem, STREAM_FORMAT=fmt))
        m = re.search(r"^\[\+ Finished sending\] samples=(\d+).* lost=(\d+) end_drop=(\d+)", r.stderr, re.M)
        if r.returncode != 0 or not m:
            raise SystemExit(f"wavepump did not finish:\n{r.stderr}")
        if board_bin:
            total = int(open(out).read().split()[1])
        else:
            total = callgrind_total(r.stderr)
        sent, lost = int(m.group(1)), int(m.group(2))
        return {"per": total / sent, "total": total, "sent": sent, "lost": lost}
    finally:
        sim.terminate()
        sim.wait(timeout=30)
        for f in glob.glob(os.path.join(work, "count.out*")):
            os.unlink(f)


def receiver_count(bin_dir, work, nbytes):
    """Instructions per stored byte of server's child, and its fixed cost per
    connection: counted over nbytes and over a quarter of it, the per byte the
    slope between the two, so that what a connection costs once (its files,
    its sidecars) is not spread over the bytes."""
    small = child_count(bin_dir, work, nbytes // 4)
    large = child_count(bin_dir, work, nbytes)
    per = (large - small) / (nbytes - nbytes // 4)
    return {"per": per, "total": large, "fixed": round(large - per * nbytes)}


def child_count(bin_dir, work, nbytes):
    """Instructions of server's child for one connection that sends nbytes."""
    cg = os.path.join(work, "rx-cg")
    os.makedirs(cg, exist_ok=True)
    rx = Receiver(bin_dir, work, ["valgrind", "--tool=callgrind", "--trace-children=yes", "--toggle-collect=main",
                                  f"--callgrind-out-file={cg}/out.%p"])
    try:
        subprocess.run([os.path.join(bin_dir, "blast"), str(rx.port), str(nbytes)], check=True, timeout=600,
                       stdout=subprocess.DEVNULL)
        # Two children: the probe's connection (nothing stored) and blast's.
        # Each writes its count as it exits, blast's after the close that
        # blast waited for.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            files = [f for f in glob.glob(os.path.join(cg, "out.*")) if not f.endswith(f".{rx.p.pid}")]
            if len(files) == 2 and all(re.search(r"^totals: \d+", open(f).read(), re.M) for f in files):
                break
            time.sleep(0.1)
        totals = [int(re.search(r"^totals: (\d+)", open(f).read(), re.M).group(1)) for f in files]
        stored = sum(os.path.getsize(os.path.join(rx.d, f)) for f in os.listdir(rx.d) if f.endswith(".bin"))
        if len(totals) != 2 or stored != nbytes:
            raise SystemExit(f"receiver: {len(totals)} children counted, {stored} of {nbytes} bytes stored")
        return max(totals)
    finally:
        rx.close()
        shutil.rmtree(cg, ignore_errors=True)


def all_counts(bin_dir, work, samples, nbytes, board_bin=None, plugin=None):
    """Every figure of one build: {name: result or a reason it is missing}."""
    res = {}
    bin_dir = os.path.abspath(bin_dir)
    board_bin = board_bin and os.path.abspath(board_bin)
    plugin = plugin and os.path.abspath(plugin)
    rx = Receiver(bin_dir, work)
    try:
        why_not = "no board build" if not board_bin else qemu_counter(plugin)
        for faults in (False, True):
            for fmt in ("raw", "framed"):
                key = f"{fmt}, {'with faults' if faults else 'quiet'}"
                res[f"wavepump {key}, PC (callgrind)"] = pump_count(bin_dir, work, rx, fmt, faults, samples)
                res[f"wavepump {key}, board (qemu-arm)"] = (
                    why_not or pump_count(bin_dir, work, rx, fmt, faults, samples, board_bin, plugin))
    finally:
        rx.close()
    res["server child, PC (callgrind), per stored byte"] = receiver_count(bin_dir, work, nbytes)
    res["server child, board"] = "a PC program: no board build"
    return res


def show(v):
    if isinstance(v, str):
        return f"not counted: {v}"
    s = f"{v['per']:.2f} instructions ({v['total']:,} in all"
    if "sent" in v:
        s += f", {v['sent']:,} samples sent, {v['lost']:,} lost"
    if "fixed" in v:
        s += f"; each connection {v['fixed']:,} besides"
    return s + ")"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--armhf", help="the board build's bin folder")
    ap.add_argument("--samples", type=int, default=3000000)
    ap.add_argument("--bytes", type=int, default=64 << 20)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="wavepath-counts-", dir="/dev/shm")
    try:
        plugin = os.path.join(a.bin, "libinsn_count.so")
        res = all_counts(a.bin, work, a.samples, a.bytes, a.armhf, plugin)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for k, v in res.items():
        print(f"{k}: {show(v)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
