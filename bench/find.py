#!/usr/bin/env python3
"""wavetool find and GET /api/find over recordings of 1, 8 and 64 GiB with one
planted crossing, and the export of a range (wavetool cut, GET /api/export)
from the page cache. Files in /dev/shm.

1. find: NAME.bin a hole but for one sample of channel A at 500, 1000 samples
   before the end, and its min/max file as the receiver would write it (the
   records of the holes are zeros: a sparse file too; for 1 GiB it is checked
   byte for byte against `wavetool summary`). The time of `wavetool find --ch
   a --above 100` from the start and --prev from the end (a whole process,
   median of 5), and of the same GET /api/find (median of 5), per size; and a
   level nothing crosses (the whole summary looked at).
2. the same on a dense 1 GiB recording (noise of +-100 everywhere, its summary
   written by `wavetool summary`): what the summary costs when it has no holes,
   in GiB of recording per second.
3. export: a dense 1 GiB recording: `wavetool cut` of all of it, and GET
   /api/export?format=sigmf of all of it read by curl, in GB/s, beside reading
   the file in 1 MiB pieces; the viewer's peak memory before and after. Then
   the same download and the file sent whole by sendfile(2) read by a client
   that takes 4 MiB at a time (curl reads 16 KiB at a time, and on a loaded
   2-core machine its reading is what bounds the rate), alternating, 5 of
   each, with the viewer's processor time per GiB sent.

    python3 bench/find.py [BIN_DIR] [--sizes 1,8,64] [--work /dev/shm]
"""
import argparse
import array
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from waveview import cpu_seconds, viewer_start, viewer_stop

GiB = 1 << 30
BUCKET = 64
NAME = "2030-01-01_000000.bin"


def header():
    return b"WPMINMAX" + (1).to_bytes(4, "little") + (BUCKET).to_bytes(4, "little")


def planted(d, size):
    """The sparse recording and its summary; the index of the crossing."""
    n = size // 4
    at = n - 1000
    path = os.path.join(d, NAME)
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(4 * at)
        f.write((500).to_bytes(2, "little", signed=True))
    with open(path[:-4] + ".minmax", "wb") as f:
        f.write(header())
        f.truncate(16 + n // BUCKET * 8)
        f.seek(16 + at // BUCKET * 8)
        f.write(array.array("h", (0, 500, 0, 0)).tobytes())
    return path, at


def dense(d, size):
    rng = random.Random(1)
    block = array.array("h", (rng.randint(-100, 100) for _ in range(1 << 19))).tobytes()  # 1 MiB
    path = os.path.join(d, NAME)
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
    subprocess.run([os.path.join(BIN, "wavetool"), "summary", path], check=True, stdout=subprocess.DEVNULL)
    return path


def sendfile_download(path, client=None):
    """Seconds for curl (or `client(url)`) to read the file from a server that sends it whole with
    sendfile(2): the baseline of a download over loopback."""
    import socket
    import threading
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    size = os.path.getsize(path)

    def serve():
        c, _ = s.accept()
        c.recv(65536)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        with open(path, "rb") as f:
            c.sendfile(f)
        c.close()
    th = threading.Thread(target=serve)
    th.start()
    url = f"http://127.0.0.1:{s.getsockname()[1]}/"
    if client:
        t = client(url)[0]
    else:
        r = subprocess.run(["curl", "-sf", "-o", "/dev/null", "-w", "%{time_total}", url],
                           check=True, capture_output=True, text=True)
        t = float(r.stdout)
    th.join()
    s.close()
    return t


def big_reads(url):
    """(seconds, bytes) of one GET of `url` read to its end 4 MiB at a time, headers included."""
    import socket
    import urllib.parse
    u = urllib.parse.urlsplit(url)
    target = u.path + ("?" + u.query if u.query else "")
    c = socket.create_connection((u.hostname, u.port))
    buf = bytearray(4 << 20)
    n = 0
    t = time.monotonic()
    c.sendall(f"GET {target} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nConnection: close\r\n\r\n".encode())
    while True:
        k = c.recv_into(buf)
        if not k:
            break
        n += k
    t = time.monotonic() - t
    c.close()
    return t, n


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def timed(cmd, want_status=0):
    t = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True)
    dt = time.monotonic() - t
    if r.returncode != want_status:
        raise SystemExit(f"{cmd}: status {r.returncode}: {r.stderr}")
    return dt, r.stdout.strip()


def tool_find(path, *args, status=0):
    runs = [timed([os.path.join(BIN, "wavetool"), "find", *args, path], status) for _ in range(5)]
    return median([t for t, _ in runs]), runs[0][1]


def api_find(url, **q):
    times = []
    for _ in range(5):
        t = time.monotonic()
        with urllib.request.urlopen(url + "/api/find?" + urllib.parse.urlencode(q), timeout=600) as r:
            body = r.read()
        times.append(time.monotonic() - t)
    import json
    return median(times), json.loads(body)


def ms(t):
    return f"{1000 * t:.1f} ms"


def find_bench(a):
    print("-- find over sparse recordings with one planted crossing (median of 5)")
    for gib in a.sizes:
        d = tempfile.mkdtemp(prefix="find-", dir=a.work)
        try:
            path, at = planted(d, gib * GiB)
            if gib == 1:
                mine = open(path[:-4] + ".minmax", "rb").read()
                subprocess.run([os.path.join(BIN, "wavetool"), "summary", path], check=True, stdout=subprocess.DEVNULL)
                if open(path[:-4] + ".minmax", "rb").read() != mine:
                    raise SystemExit("the planted summary is not what wavetool summary writes")
                os.unlink(path[:-4] + ".minmax")
                planted(d, gib * GiB)
            t_next, got = tool_find(path, "--ch", "a", "--above", "100")
            t_prev, got_prev = tool_find(path, "--ch", "a", "--above", "100", "--prev")
            t_none, _ = tool_find(path, "--ch", "a", "--below", "-100", status=1)
            if got != str(at) or got_prev != str(at):
                raise SystemExit(f"find said {got} / {got_prev}, the crossing is at {at}")
            v, url = viewer_start(BIN, d)
            try:
                a_next, body = api_find(url, name=NAME, ch="a", above=100)
                a_prev, body_prev = api_find(url, name=NAME, ch="a", above=100, dir="prev")
                if body.get("index") != at or body_prev.get("index") != at:
                    raise SystemExit(f"/api/find said {body} / {body_prev}")
            finally:
                viewer_stop(v)
            print(f"{gib:3d} GiB: wavetool find next {ms(t_next)}, prev {ms(t_prev)}, none {ms(t_none)}; "
                  f"/api/find next {ms(a_next)}, prev {ms(a_prev)}")
        finally:
            shutil.rmtree(d, ignore_errors=True)


def dense_and_export(a):
    d = tempfile.mkdtemp(prefix="find-dense-", dir=a.work)
    try:
        size = GiB
        path = dense(d, size)
        t_none, _ = tool_find(path, "--ch", "a", "--above", "1000", status=1)
        print(f"-- a dense 1 GiB recording (summary without holes): find of a level nothing crosses {ms(t_none)} "
              f"= {1 / t_none:.1f} GiB of recording per second")
        # export, from the page cache
        buf = bytearray(1 << 20)
        t = time.monotonic()
        with open(path, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass
        t_read = time.monotonic() - t
        cuts = []
        for i in range(3):
            out = os.path.join(d, f"cut{i}")
            cuts.append(timed([os.path.join(BIN, "wavetool"), "cut", path, out])[0])
            os.unlink(out + ".sigmf-data")
            os.unlink(out + ".sigmf-meta")
        cps = []
        for _ in range(3):
            cps.append(timed(["cp", path, os.path.join(d, "copy")])[0])
            os.unlink(os.path.join(d, "copy"))
        t_sendfile = median([sendfile_download(path) for _ in range(3)])
        v, url = viewer_start(BIN, d)
        try:
            def hwm():
                with open(f"/proc/{v.pid}/status") as f:
                    return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) / 1024
            subprocess.run(["curl", "-sf", "-o", "/dev/null", f"{url}/api/export?name={NAME}&to=1024"], check=True)
            before = hwm()
            gets = []
            for _ in range(3):
                r = subprocess.run(["curl", "-sf", "-o", "/dev/null", "-w", "%{time_total} %{size_download}",
                                    f"{url}/api/export?name={NAME}"], check=True, capture_output=True, text=True)
                t, n = r.stdout.split()
                if int(n) < size:
                    raise SystemExit(f"the download was {n} bytes")
                gets.append(float(t))
            after = hwm()
            big, sent, cpu = [], [], []
            for i in range(10):
                if i % 2 == 0:
                    c0 = cpu_seconds(v.pid)
                    t, n = big_reads(f"{url}/api/export?name={NAME}")
                    cpu.append(cpu_seconds(v.pid) - c0)
                    if n < size:
                        raise SystemExit(f"the download was {n} bytes")
                    big.append(t)
                else:
                    sent.append(sendfile_download(path, big_reads))
        finally:
            viewer_stop(v)
        gb = lambda t: f"{size / t / 1e9:.2f} GB/s"
        print(f"-- export of 1 GiB from the page cache (median of 3): wavetool cut {gb(median(cuts))} against cp of "
              f"the file {gb(median(cps))} ({median(cps) / median(cuts):.2f} x); GET /api/export read by curl "
              f"{gb(median(gets))} against the file sent whole by sendfile(2) to curl {gb(t_sendfile)} "
              f"({t_sendfile / median(gets):.2f} x); reading the file in 1 MiB pieces {gb(t_read)}; the viewer's "
              f"peak memory {before:.1f} MiB before the downloads, {after:.1f} MiB after three of 1 GiB")
        spread = lambda v: f"{gb(median(v))} ({gb(max(v))[:-5]}-{gb(min(v))})"
        print(f"-- the same read 4 MiB at a time (median and spread of 5, alternating): GET /api/export "
              f"{spread(big)}, the viewer's processor time {median(cpu) / (size / GiB):.2f} s per GiB; the file "
              f"sent whole by sendfile(2) {spread(sent)}")
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    global BIN
    ap = argparse.ArgumentParser()
    ap.add_argument("bin", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--sizes", default="1,8,64")
    ap.add_argument("--work", default="/dev/shm")
    a = ap.parse_args()
    a.sizes = [int(x) for x in a.sizes.split(",")]
    BIN = a.bin
    find_bench(a)
    dense_and_export(a)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(__file__))
    import urllib.parse  # noqa: F401
    main()
