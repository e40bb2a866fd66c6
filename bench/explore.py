#!/usr/bin/env python3
"""What looking closely at a recording costs waveview: zooms, measurements and
spectra of windows of recordings of 1, 8 and 64 GiB, and following growing
recordings while a client zooms and takes spectra. Files in /dev/shm.

1. zoom: a recording of SIZE GiB with its min/max file, the samples a hole
   but for 1 MiB of a tone at the start of every GiB (a sparse file: the
   min/max file describes it whole, so the viewer never needs the samples
   beyond what a reply reads). Once the viewer has read the min/max file,
   GET /api/envelope of windows from 1000 samples to the whole file at
   random places: the time to the reply, median and worst, per size.
2. measurements and spectra: GET /api/stats and GET /api/spectrum (4096 and
   65536-point segments) of windows from 65536 samples to the whole file.
3. following: RECORDINGS recordings growing at RATE bytes/s each (bench/grow,
   as the receiver writes them) followed as the page follows them, while one
   client zooms (an envelope and the measurements of a random window) twice
   a second and takes a spectrum once a second: the viewer's share of one
   core (its own processor time, from /proc), beside the same without the
   client.

    python3 bench/explore.py [BIN_DIR] [--sizes 1,8,64] [--recordings N] [--rate BYTES_PER_S] [--seconds S]
"""
import argparse
import array
import http.client
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

# the viewer started, stopped and timed as the following benchmark does it
from waveview import cpu_seconds, viewer_start, viewer_stop

GiB = 1 << 30
BUCKET = 64  # sample words per min/max record


class Client:
    """One keep-alive connection; each GET timed from request to the whole reply."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)

    def get(self, path, **params):
        t0 = time.monotonic()
        self.conn.request("GET", path + "?" + urllib.parse.urlencode(params))
        r = self.conn.getresponse()
        body = r.read()
        dt = time.monotonic() - t0
        if r.status != 200:
            raise SystemExit(f"{path} {params}: {r.status} {body[:300]!r}")
        return dt, json.loads(body)


def sparse_recording(d, name, size):
    """NAME.bin of `size` bytes, a hole but for 1 MiB of a tone at the start of
    every GiB, and its whole min/max file, written after it."""
    chunk_words = (1 << 20) // 4
    a = array.array("h", (round(5000 * math.sin(2 * math.pi * i / 1000)) for i in range(chunk_words)))
    words = array.array("h", bytes(4 * chunk_words))
    words[0::2] = a
    words[1::2] = array.array("h", (-x // 2 for x in a))
    recs = array.array("h")
    for k in range(chunk_words // BUCKET):
        ra, rb = a[k * BUCKET:(k + 1) * BUCKET], words[1::2][k * BUCKET:(k + 1) * BUCKET]
        recs.extend((min(ra), max(ra), min(rb), max(rb)))
    if sys.byteorder != "little":
        words.byteswap()
        recs.byteswap()
    bin_path = os.path.join(d, name)
    with open(bin_path, "wb") as f:
        f.truncate(size)
        for g in range(size // GiB):
            f.seek(g * GiB)
            f.write(words.tobytes())
    with open(bin_path[:-4] + ".minmax", "wb") as f:
        f.write(b"WPMINMAX" + (1).to_bytes(4, "little") + (BUCKET).to_bytes(4, "little"))
        f.truncate(16 + size // (4 * BUCKET) * 8)
        for g in range(size // GiB):
            f.seek(16 + g * GiB // (4 * BUCKET) * 8)
            f.write(recs.tobytes())


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def windows(rng, n, spans, each):
    out = []
    for span in spans:
        span = min(span, n)
        for _ in range(each):
            a = rng.randrange(0, n - span + 1)
            out.append((a, a + span))
    return out


def big(a, work):
    print("-- zoom, measurements and spectra of recordings with their min/max file, the samples sparse")
    rows = []
    for gib in a.sizes:
        d = tempfile.mkdtemp(prefix="big-", dir=work)
        name = "2030-01-01_000000.bin"
        sparse_recording(d, name, gib * GiB)
        n = gib * GiB // 4
        v, url = viewer_start(a.bin, d)
        try:
            c = Client(url)
            t0 = time.monotonic()
            c0 = cpu_seconds(v.pid)
            while c.get("/api/envelope", name=name, points=10)[1]["samples"] < n:
                time.sleep(0.05)
            ready, ready_cpu = time.monotonic() - t0, cpu_seconds(v.pid) - c0
            rng = random.Random(gib)
            zoom = [c.get("/api/envelope", name=name, points=1100, **{"from": x, "to": y})[0]
                    for x, y in windows(rng, n, [1000, 10 ** 5, 10 ** 7, 10 ** 9, n], 20)]
            stats = [c.get("/api/stats", name=name, **{"from": x, "to": y})[0]
                     for x, y in windows(rng, n, [65536, 10 ** 7, 10 ** 9, n], 10)]
            spectra = {nfft: [c.get("/api/spectrum", name=name, nfft=nfft, **{"from": x, "to": y})[0]
                           for x, y in windows(rng, n, [65536, 10 ** 7, 10 ** 9, n], 10)] for nfft in (4096, 65536)}
            rows.append((gib, ready, ready_cpu, zoom, stats, spectra))
        finally:
            viewer_stop(v)
            shutil.rmtree(d, ignore_errors=True)

    def ms(v):
        return f"{1000 * median(v):.1f} / {1000 * max(v):.1f}"
    print("size | min/max file read (wall, cpu) | envelope of a window (median / worst ms, 100 windows) | "
          "stats (40) | spectrum, 4096 (40) | spectrum, 65536 (40)")
    for gib, ready, ready_cpu, zoom, stats, spectra in rows:
        print(f"{gib} GiB | {ready:.2f} s, {ready_cpu:.2f} s | {ms(zoom)} | {ms(stats)} | {ms(spectra[4096])} | "
              f"{ms(spectra[65536])}")


class Page:
    """Follows the viewer as the page does: the event stream, and on each
    listing one POST /api/envelopes of the last second of every recording
    that grew, one batch in flight at a time."""

    def __init__(self, url):
        self.url = url
        self.lock = threading.Lock()
        self.cv = threading.Condition(self.lock)
        self.want, self.shown, self.stop, self.replies = set(), {}, False, 0
        threading.Thread(target=self._events, daemon=True).start()
        threading.Thread(target=self._batches, daemon=True).start()

    def _events(self):
        try:
            for raw in urllib.request.urlopen(self.url + "/api/events?changes=1", timeout=120):
                line = raw.decode()
                if not line.startswith("data: "):
                    continue
                with self.lock:
                    for r in json.loads(line[6:])["recordings"]:
                        if r["live"] and self.shown.get(r["name"]) != r["bytes"]:
                            self.shown[r["name"]] = r["bytes"]
                            self.want.add(r["name"])
                    self.cv.notify()
        except OSError:
            pass

    def _batches(self):
        u = urllib.parse.urlsplit(self.url)
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
        while True:
            with self.lock:
                while not self.want and not self.stop:
                    self.cv.wait()
                if self.stop:
                    return
                names, self.want = sorted(self.want), set()
            body = json.dumps([{"name": n, "from": -1, "points": 1000} for n in names])
            try:
                conn.request("POST", "/api/envelopes", body, {"Content-Type": "application/json"})
                conn.getresponse().read()
                self.replies += len(names)
            except (OSError, http.client.HTTPException):
                conn.close()

    def close(self):
        with self.lock:
            self.stop = True
            self.cv.notify()


def explorer(url, names, rate, stop, counts):
    """One user: a zoom (envelope and measurements of a random window of the
    part already written) every 0.5 s, a spectrum every second."""
    c = Client(url)
    rng = random.Random(1)
    k = 0
    next_at = time.monotonic()
    while not stop.is_set():
        name = rng.choice(names)
        n = c.get("/api/envelope", name=name, points=10)[1]["samples"]
        if n > 1 << 20:
            span = min(n, 10 ** rng.uniform(3, math.log10(n)))
            x = rng.randrange(0, n - int(span) + 1)
            w = {"from": x, "to": x + int(span)}
            c.get("/api/envelope", name=name, points=1100, **{"from": x / rate, "to": (x + span) / rate})
            c.get("/api/stats", name=name, **w)
            counts["zooms"] += 1
            if k % 2 == 0 and span >= 4096:
                c.get("/api/spectrum", name=name, nfft=4096, **w)
                counts["spectra"] += 1
        k += 1
        next_at += 0.5
        stop.wait(max(0.0, next_at - time.monotonic()))


def following(a, work):
    print(f"-- following {a.recordings} recordings growing at {a.rate / 1e6:.0f} MB/s each ({a.seconds:.0f} s), "
          "followed as the page does, without and with one client zooming and taking spectra")
    d = tempfile.mkdtemp(prefix="live-", dir=work)
    names = [f"2030-01-01_000000-{i + 2}.bin" for i in range(a.recordings)]
    for name in names:
        open(os.path.join(d, name), "wb").close()
        with open(os.path.join(d, name[:-4] + ".sigmf-meta"), "w") as f:
            json.dump({"global": {"core:sample_rate": a.rate / 4, "wavepath:complete": False},
                       "captures": [{"core:sample_start": 0, "core:global_index": 0}]}, f)
    v, url = viewer_start(a.bin, d)
    w = subprocess.Popen([os.path.join(a.bin, "grow"), d, str(a.rate), "0"] + names, stdout=subprocess.DEVNULL)
    page = Page(url)
    try:
        out = {}
        for with_client in (False, True):
            stop, counts = threading.Event(), {"zooms": 0, "spectra": 0}
            t = None
            if with_client:
                t = threading.Thread(target=explorer, args=(url, names, a.rate / 4, stop, counts), daemon=True)
                t.start()
            time.sleep(1.0)
            sizes0 = sum(os.path.getsize(os.path.join(d, n)) for n in names)
            c0, t0, r0 = cpu_seconds(v.pid), time.monotonic(), page.replies
            z0 = dict(counts)
            time.sleep(a.seconds)
            c1, t1, r1 = cpu_seconds(v.pid), time.monotonic(), page.replies
            sizes1 = sum(os.path.getsize(os.path.join(d, n)) for n in names)
            stop.set()
            if t:
                t.join(timeout=120)
            wall = t1 - t0
            out[with_client] = ((c1 - c0) / wall, (sizes1 - sizes0) / wall, (r1 - r0) / wall,
                                (counts["zooms"] - z0["zooms"]) / wall, (counts["spectra"] - z0["spectra"]) / wall)
        for with_client, (cpu, rate, replies, zooms, spectra) in out.items():
            who = (f"with the client ({zooms:.1f} zooms/s with their measurements, {spectra:.1f} spectra/s)"
                   if with_client else "the page alone")
            print(f"{who}: waveview {100 * cpu:.1f} % of one core; written {rate / 1e6 / a.recordings:.1f} MB/s "
                  f"each ({rate / 1e9:.2f} GB/s in all), {replies:.0f} envelope replies/s")
    finally:
        page.close()
        w.terminate()
        w.wait(timeout=30)
        viewer_stop(v)
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--sizes", default="1,8,64", help="GiB, comma separated")
    ap.add_argument("--recordings", type=int, default=16)
    ap.add_argument("--rate", type=float, default=64e6, help="bytes/s each recording grows at")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--only", choices=["big", "following"])
    a = ap.parse_args()
    a.sizes = [int(x) for x in a.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="explore-bench-", dir="/dev/shm")
    try:
        if a.only != "following":
            big(a, work)
        if a.only != "big":
            following(a, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
