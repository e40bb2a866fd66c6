#!/usr/bin/env python3
"""waveview under load: RECORDINGS files growing at RATE bytes/s each in
/dev/shm, followed the way the page follows them (the event stream, and on
each event the envelope of the last second of every live recording).

Prints the viewer's processor time as a share of one core, beside the writer's
own (the baseline: what it costs just to put the bytes there), and the time
from writing a sample to the moment an envelope shows it.

    python3 waveview/bench.py [BIN_DIR] [--recordings N] [--rate BYTES_PER_S] [--seconds S]
"""
import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--recordings", type=int, default=16)
    ap.add_argument("--rate", type=float, default=64e6)
    ap.add_argument("--seconds", type=float, default=5.0)
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="waveview-bench-", dir="/dev/shm")
    names = [f"2030-01-01_000000-{i + 2}.bin" for i in range(a.recordings)]
    rate_samples = a.rate / 4
    for n in names:
        open(os.path.join(work, n), "wb").close()
        with open(os.path.join(work, n[:-4] + ".sigmf-meta"), "w") as f:
            json.dump({"global": {"core:datatype": "ri16_le", "core:version": "1.2.5",
                                  "core:sample_rate": rate_samples, "wavepath:complete": False},
                       "captures": [], "annotations": []}, f)
    viewer = subprocess.Popen([os.path.join(a.bin, "waveview"), "--port", "0", work], stdout=subprocess.PIPE,
                              text=True)
    url = viewer.stdout.readline().split(" at ")[1].strip().rstrip("/")
    stop = threading.Event()
    # quiet samples, and now and then a marked one whose arrival is timed
    chunk = 1 << 20
    quiet = struct.pack("<2h", 100, -100) * (chunk // 4)
    marks = {}  # file -> (write time, total samples after it)
    lat = []
    lock = threading.Lock()

    def writer():
        fds = [os.open(os.path.join(work, n), os.O_WRONLY | os.O_APPEND) for n in names]
        sizes = [0] * len(fds)
        t0 = time.monotonic()
        k = 0
        while not stop.is_set():
            due = (time.monotonic() - t0) * a.rate
            behind = [i for i in range(len(fds)) if sizes[i] + chunk <= due]
            if not behind:
                time.sleep(0.001)
                continue
            for i in behind:
                buf = quiet
                k += 1
                mark = k % 97 == 0 and names[i] not in marks
                if mark:
                    buf = quiet[:-4] + struct.pack("<2h", 8000, -100)
                os.write(fds[i], buf)
                sizes[i] += chunk
                if mark:
                    with lock:
                        marks[names[i]] = (time.monotonic(), sizes[i] // 4)
        for fd in fds:
            os.close(fd)

    def follower():
        try:
            follow()
        except OSError:
            pass  # the viewer stopped at the end

    def follow():
        # the page: on each event, the last second of each live recording
        es = urllib.request.urlopen(url + "/api/events", timeout=30)
        for raw in es:
            if stop.is_set():
                break
            line = raw.decode()
            if not line.startswith("data: "):
                continue
            for r in json.loads(line[6:])["recordings"]:
                if not r["live"]:
                    continue
                q = f"/api/envelope?name={r['name']}&from=-1&points=1000"
                with urllib.request.urlopen(url + q, timeout=30) as resp:
                    env = json.loads(resp.read())
                with lock:
                    m = marks.get(r["name"])
                if m and env["samples"] >= m[1] and max(env["a_max"], default=0) == 8000:
                    lat.append(time.monotonic() - m[0])
                    with lock:
                        del marks[r["name"]]
        es.close()

    threads = [threading.Thread(target=writer), threading.Thread(target=follower, daemon=True)]
    for t in threads:
        t.start()
    time.sleep(1.0)  # settle
    v0, w0, t0 = cpu_seconds(viewer.pid), time.process_time(), time.monotonic()
    size0 = sum(os.path.getsize(os.path.join(work, n)) for n in names)
    time.sleep(a.seconds)
    v1, w1, t1 = cpu_seconds(viewer.pid), time.process_time(), time.monotonic()
    size1 = sum(os.path.getsize(os.path.join(work, n)) for n in names)
    stop.set()
    threads[0].join()
    viewer.send_signal(signal.SIGTERM)
    viewer.wait(timeout=30)
    shutil.rmtree(work, ignore_errors=True)

    wall = t1 - t0
    got = (size1 - size0) / wall
    print(f"{a.recordings} recordings, {got / 1e6 / a.recordings:.1f} MB/s each ({got / 1e9:.2f} GB/s in all; "
          f"asked for {a.rate / 1e6:.0f} MB/s each)")
    print(f"waveview: {100 * (v1 - v0) / wall:.1f} % of one core; writer+client (baseline, this process): "
          f"{100 * (w1 - w0) / wall:.1f} %")
    if lat:
        lat.sort()
        print(f"write to envelope: {len(lat)} marked samples, median {1000 * lat[len(lat) // 2]:.0f} ms, "
              f"worst {1000 * lat[-1]:.0f} ms")
    else:
        print("write to envelope: no marked sample seen")
    return 0


if __name__ == "__main__":
    sys.exit(main())
