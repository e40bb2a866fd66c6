#!/usr/bin/env python3
"""Old against new in one run. First the instruction counts of bench/counts.py
for both builds (wavepump per sample, PC and board builds; server's child per
stored byte): they do not move with the machine, so one run of each tells.
Then three timed figures, their runs interleaved so that whatever else the
machine does falls on both alike:

1. wavepump: processor time per sample streaming boardsim at decimation 32,
   raw and framed (user + system of the streamer, over the samples it sent);
2. ingest: server receiving 1 GiB over loopback (bench/blast), seconds from
   connect to the receiver's close;
3. waveview: its share of one core following RECORDINGS recordings that grow
   at RATE bytes/s each (bench/grow writing as the receiver does).

    python3 bench/ab.py OLD_BIN NEW_BIN [--old-armhf BIN --new-armhf BIN] [--counts-only] [--runs N] [--seconds S]

scripts/bench_ab.sh REV builds REV beside this tree and calls it.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import counts  # bench/counts.py: instructions counted per sample and per stored byte
import waveview as wv  # bench/waveview.py: its Load follows recordings as the page does


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


class Receiver:
    def __init__(self, bin_dir, work):
        self.d = tempfile.mkdtemp(prefix="srv-", dir=work)
        self.port = free_port()
        self.p = subprocess.Popen([os.path.join(bin_dir, "server")], cwd=self.d, stdout=subprocess.DEVNULL,
                                  env=dict(os.environ, SERVER_PORT=str(self.port)))
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.2)  # the probe's own connection ends in its child
        self.clear()

    def clear(self):
        for f in os.listdir(self.d):
            os.unlink(os.path.join(self.d, f))

    def close(self):
        self.p.terminate()
        self.p.wait(timeout=30)


def pump_ns(bin_dir, rx, work, fmt):
    mem = os.path.join(work, "mem")
    sim = subprocess.Popen([os.path.join(bin_dir, "boardsim"), "--mem", mem, "--dec", "32", "--stop-after", "3",
                            "--times-from", "arm"], stdout=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        t = subprocess.run(["/usr/bin/time", "-f", "%U %S", os.path.join(bin_dir, "wavepump"), "127.0.0.1",
                            str(rx.port), "4096"], env=dict(os.environ, BOARD_MEM=mem, STREAM_FORMAT=fmt),
                           stderr=subprocess.PIPE, text=True, timeout=120)
        m = re.search(r"^\[\+ Finished sending\] samples=(\d+)", t.stderr, re.M)
        if not m:
            raise SystemExit(f"wavepump did not finish:\n{t.stderr}")
        u, s = t.stderr.strip().splitlines()[-1].split()[-2:]
        return (float(u) + float(s)) * 1e9 / int(m.group(1))
    finally:
        sim.terminate()
        sim.wait(timeout=30)
        rx.clear()


def ingest_s(bin_dir, rx):
    out = subprocess.run([os.path.join(bin_dir, "blast"), str(rx.port), str(1 << 30)], capture_output=True,
                         text=True, timeout=300, check=True).stdout
    rx.clear()
    return float(out.split()[0])


def follow_share(wv, bin_dir, work, n, rate, seconds):
    load = wv.Load(bin_dir, work, n)
    try:
        load.grow(rate, 0.3)
        m = load.measure(seconds)
    finally:
        load.close()
    return 100 * m["viewer"], m["rate"] / n / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5.0, help="of each waveview run")
    ap.add_argument("--recordings", type=int, default=16)
    ap.add_argument("--rate", type=float, default=64e6)
    ap.add_argument("--old-armhf", help="the old board build's bin folder")
    ap.add_argument("--new-armhf", help="the new board build's bin folder")
    ap.add_argument("--samples", type=int, default=3000000, help="of each counted wavepump run")
    ap.add_argument("--bytes", type=int, default=64 << 20, help="sent to each counted receiver")
    ap.add_argument("--counts-only", action="store_true", help="no timed figures")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="wavepath-ab-", dir="/dev/shm")
    # the new tree's plugin counts both board builds
    plugin = os.path.join(os.path.abspath(a.new), "libinsn_count.so")
    try:
        cnt = {k: counts.all_counts(b, work, a.samples, a.bytes, arm, plugin)
               for k, b, arm in (("old", a.old, a.old_armhf), ("new", a.new, a.new_armhf))}
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"== old {a.old} against new {a.new}: instructions counted ==")
    for key, o in cnt["old"].items():
        n = cnt["new"][key]
        if isinstance(o, str) or isinstance(n, str):
            print(f"{key}: old {counts.show(o)}; new {counts.show(n)}")
        else:
            print(f"{key}: old {o['per']:.2f}, new {n['per']:.2f}, new/old {n['per'] / o['per']:.3f} "
                  f"(old {counts.show(o)}; new {counts.show(n)})")
    if a.counts_only:
        return 0

    work = tempfile.mkdtemp(prefix="wavepath-ab-", dir="/dev/shm")
    sides = {"old": a.old, "new": a.new}
    res = {k: {"raw": [], "framed": [], "ingest": [], "follow": [], "written": []} for k in sides}
    rx = {k: Receiver(b, work) for k, b in sides.items()}
    try:
        for i in range(a.runs):
            order = list(sides) if i % 2 == 0 else list(reversed(list(sides)))
            for k in order:
                for fmt in ("raw", "framed"):
                    res[k][fmt].append(pump_ns(sides[k], rx[k], work, fmt))
                res[k]["ingest"].append(ingest_s(sides[k], rx[k]))
                share, written = follow_share(wv, sides[k], work, a.recordings, a.rate, a.seconds)
                res[k]["follow"].append(share)
                res[k]["written"].append(written)
            print(f"run {i + 1}/{a.runs} done", file=sys.stderr)
    finally:
        for r in rx.values():
            r.close()
        shutil.rmtree(work, ignore_errors=True)

    def line(label, key, fmt, lower_better=True):
        o, n = median(res["old"][key]), median(res["new"][key])
        runs = lambda k: " ".join(fmt.format(x) for x in res[k][key])
        print(f"{label}: old {fmt.format(o)}, new {fmt.format(n)}, new/old {n / o:.3f} "
              f"(runs old: {runs('old')}; new: {runs('new')})")

    print(f"== old {a.old} against new {a.new}, {a.runs} interleaved runs, medians ==")
    line("wavepump raw, ns of CPU per sample", "raw", "{:.2f}")
    line("wavepump framed, ns of CPU per sample", "framed", "{:.2f}")
    line("server ingest of 1 GiB over loopback, s", "ingest", "{:.3f}")
    line(f"waveview following {a.recordings} recordings, % of one core", "follow", "{:.1f}")
    line("  (each recording written at, MB/s)", "written", "{:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
