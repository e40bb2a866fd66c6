#!/usr/bin/env python3
"""Whether clients that ask waveview for spectra without pause leave the
others their share: the viewer's other users, and the receiver on the same
machine. Files in /dev/shm.

A recording of RECORDING_MIB MiB (a tone, with its sidecar's rate) in a
folder that waveview shows. CLIENTS clients each ask GET /api/spectrum of the
whole recording (SPECTRUM_NFFT-point segments) again as soon as each reply
comes (a 429 included), while

1. another client asks for the recording's envelope (1000 points) over and
   over for SECONDS: the time to each reply, median and worst, against the
   same with no spectrum asked;
2. a 1 GiB stream goes into `server` (bench/blast): the median time of RUNS,
   against the same with no spectrum asked (the viewer idle).

The runs alone and beside the spectra alternate.

It also prints the spectra answered and refused (429) per second, and the
viewer's processor time over the measurement (its share of one core).

    python3 bench/share.py [BIN_DIR] [--clients 8] [--seconds 10] [--runs 5] [--recording-mib 256] [--nfft 16]
"""
import argparse
import array
import http.client
import math
import multiprocessing as mp
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from waveview import cpu_seconds, viewer_start, viewer_stop

NAME = "2030-01-01_000000.bin"
GiB = 1 << 30


def recording(d, mib):
    n = (mib << 20) // 4
    period = 1000
    one = array.array("h")
    for i in range(period):
        a = round(5000 * math.sin(2 * math.pi * i / period))
        one.extend((a, -a // 2))
    if sys.byteorder != "little":
        one.byteswap()
    block = one.tobytes() * 256
    with open(os.path.join(d, NAME), "wb") as f:
        left = n * 4
        while left > 0:
            f.write(block[:left])
            left -= len(block)
    with open(os.path.join(d, NAME[:-4] + ".sigmf-meta"), "w") as f:
        f.write('{"global": {"core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2, '
                '"core:sample_rate": 1000000, "wavepath:complete": true}, "captures": [{"core:sample_start": 0}], '
                '"annotations": []}')
    return n


class Client:
    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.host, self.port = u.hostname, u.port
        self.conn = None

    def get(self, path, **params):
        for _ in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=120)
            try:
                t0 = time.monotonic()
                self.conn.request("GET", path + "?" + urllib.parse.urlencode(params))
                r = self.conn.getresponse()
                r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return time.monotonic() - t0, r.status
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
        raise SystemExit(f"{path}: no reply")


def asker(url, n, nfft, asking, stop, counts, active):
    s = Client(url)
    while not stop.is_set():
        if not asking.wait(0.1):
            continue
        with active.get_lock():
            active.value += 1
        _, st = s.get("/api/spectrum", name=NAME, nfft=nfft, **{"from": 0, "to": n})
        with counts.get_lock():
            counts[0 if st == 200 else 1 if st == 429 else 2] += 1
        with active.get_lock():
            active.value -= 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def blast(bin_dir, port):
    out = subprocess.run([os.path.join(bin_dir, "blast"), str(port), str(GiB)], capture_output=True, text=True,
                         check=True).stdout
    return float(out.split()[0])


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--recording-mib", type=int, default=256)
    ap.add_argument("--nfft", type=int, default=16)
    a = ap.parse_args()
    a.bin = os.path.abspath(a.bin)
    work = tempfile.mkdtemp(prefix="wavepath-share-", dir="/dev/shm")
    procs = []
    try:
        view_dir, rx_dir = os.path.join(work, "view"), os.path.join(work, "rx")
        os.mkdir(view_dir)
        os.mkdir(rx_dir)
        n = recording(view_dir, a.recording_mib)
        port = free_port()
        rx = subprocess.Popen([os.path.join(a.bin, "server")], cwd=rx_dir, env=dict(os.environ, SERVER_PORT=str(port)),
                              stdout=subprocess.DEVNULL)
        procs.append(rx)
        v, url = viewer_start(a.bin, view_dir)
        procs.append(v)
        c = Client(url)
        while True:  # read to its end
            dt, st = c.get("/api/envelope", name=NAME, points=10)
            if st == 200:
                break
            time.sleep(0.05)
        time.sleep(0.3)

        def envelopes(seconds):
            times = []
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                dt, st = c.get("/api/envelope", name=NAME, points=1000)
                assert st == 200, st
                times.append(dt)
            return times

        def streams():
            t = blast(a.bin, port)
            for f in os.listdir(rx_dir):
                os.unlink(os.path.join(rx_dir, f))
            return t

        # the runs alone and beside the spectra alternate, so that what else
        # the machine does meanwhile weighs on both alike
        # the askers in processes of their own: in this one they would hold
        # up the measuring client for the interpreter's lock
        asking, stop = mp.Event(), mp.Event()
        counts, active = mp.Array("l", 3), mp.Value("l", 0)
        askers = [mp.Process(target=asker, args=(url, n, a.nfft, asking, stop, counts, active), daemon=True)
                  for _ in range(a.clients)]
        for p in askers:
            p.start()

        def spectra(on):
            if on:
                asking.set()
                time.sleep(0.5)
            else:
                asking.clear()
                while active.value:
                    time.sleep(0.05)

        alone_env, busy_env, alone_rx, busy_rx = [], [], [], []
        wall = cpu = 0.0
        for _ in range(a.runs):
            alone_env += envelopes(a.seconds / a.runs)
            alone_rx.append(streams())
            spectra(True)
            cpu0, t0 = cpu_seconds(v.pid), time.monotonic()
            busy_env += envelopes(a.seconds / a.runs)
            busy_rx.append(streams())
            wall += time.monotonic() - t0
            cpu += cpu_seconds(v.pid) - cpu0
            spectra(False)
        stop.set()
        for p in askers:
            p.join(timeout=120)
        counts = {"ok": counts[0], "429": counts[1], "other": counts[2]}

        def ms(v):
            # the 99.9th percentile beside the worst: on a virtual machine that
            # pauses whole when its processors are busy, one pause is the worst
            w = sorted(v)
            p999 = w[min(len(w) - 1, int(len(w) * 0.999))]
            return (f"median {1000 * median(v):.1f} ms, 99.9% within {1000 * p999:.1f} ms, worst {1000 * max(v):.1f} ms "
                    f"({len(v)} replies)")
        print(f"{a.clients} clients asking spectra of {n} samples (nfft {a.nfft}) without pause: "
              f"{counts['ok'] / wall:.1f} answered/s, {counts['429'] / wall:.1f} refused (429)/s, "
              f"{counts['other']} other; the viewer at {100 * cpu / wall:.0f}% of one core")
        print(f"another client's envelope: alone {ms(alone_env)}; beside the spectra {ms(busy_env)} "
              f"(goal: worst 50 ms)")
        ra, rb = median(alone_rx), median(busy_rx)
        print(f"1 GiB into server: alone {ra:.2f} s, beside the spectra {rb:.2f} s (median of {a.runs}): "
              f"{rb / ra:.2f} x (goal: 1.3 x at most)")
    finally:
        for p in procs:
            if p.poll() is None:
                if p is procs[-1] and len(procs) > 1:
                    viewer_stop(p)
                else:
                    p.terminate()
                    p.wait(timeout=60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
