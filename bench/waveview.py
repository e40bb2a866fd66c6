#!/usr/bin/env python3
"""What it costs waveview to follow recordings, and how soon the page's
envelope shows a sample after it was written. Files in /dev/shm, written by
bench/grow as the receiver writes them: NAME.bin and, through the receiver's
own writer, NAME.minmax. The processor time is the viewer's own (user +
system, from /proc), so it holds up on a busy machine better than wall time
does.

1. reading: the viewer reads a FILE_MIB MiB recording that is already written
   (too large to be in the processor's caches) to its end, with its min/max
   file and without: processor seconds per GiB of recording, beside the
   baseline of copying the same recording into a buffer.
2. serving: RECORDINGS recordings that each grow by 4 KiB every 10 ms,
   followed the way the page follows them (the event stream, and on each
   event the envelopes of the last second of every recording that changed,
   in one request, one at a time): the cost of following with almost nothing
   to read.
3. live: the same recordings growing at RATE bytes/s each, or as fast as the
   writer here manages: the viewer's share of one core, its processor time per
   GiB followed, and the time from writing a marked sample to the envelope
   reply that shows it; then again for recordings without a min/max file.

From these it extrapolates the cost at RECORDINGS x RATE: the serving cost
plus the reading cost per GiB times the rate, printed as an extrapolation.

4. a large folder: BIG recordings (with sidecars) that nothing changes, the
   viewer's share of one core with a page following the changes; then with
   one of them growing, and what the page's event stream carries per second.
5. many pages: STREAMS open event streams on a folder of live recordings, and
   the time other requests take meanwhile (the listing, an envelope batch),
   against the same requests with no stream open.

6. many losses: LOSSY recordings whose sidecars hold LOSSES loss annotations
   each (the receiver's bound), as the receiver writes them: the time from
   starting the viewer to its first page and to its first listing, its
   resident memory then, and again after a page has asked for an envelope
   (with its losses) of every one of them.

    python3 bench/waveview.py [BIN_DIR] [--recordings N] [--rate BYTES_PER_S] [--seconds S] [--file-mib M]
                              [--big N] [--streams N] [--lossy N] [--losses N] [--only folder|losses]
"""
import argparse
import collections
import http.client
import json
import os
import queue
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HZ = os.sysconf("SC_CLK_TCK")
MARK = 8000       # channel A of a marked sample (bench/grow's); everything else stays within +-100
TICK = 0.01       # bench/grow's period


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def thread_seconds(pid):
    """Processor seconds of the viewer's threads by part: scanning the folder,
    following in the background, and the rest (the replies)."""
    out = {"scan": 0.0, "follow": 0.0, "replies": 0.0}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
        except OSError:
            continue  # ended meanwhile
        comm, fields = head.split("(", 1)[1], rest.split()
        part = {"wv-scan": "scan", "wv-follow": "follow"}.get(comm, "replies")
        out[part] += (int(fields[11]) + int(fields[12])) / HZ
    return out


def grow_cmd(bin_dir, d, rate, mark_every, names, minmax=True, until=None):
    """bench/grow: writes the recordings as the receiver does."""
    cmd = [os.path.join(bin_dir, "grow")]
    if not minmax:
        cmd.append("--no-minmax")
    if until:
        cmd += ["--until", str(until)]
    return cmd + [d, str(rate), str(mark_every)] + names


class Page:
    """Follows the viewer as the page does: the event stream, and on each
    listing one POST /api/envelopes for the last second of every live
    recording whose size changed; one batch in flight at a time (those that
    change meanwhile go into the next, sent as soon as it returns). Marks
    written are checked against the replies."""

    def __init__(self, url, points=1000):
        self.url, self.points = url, points
        self.lock = threading.Lock()
        self.marks = collections.defaultdict(collections.deque)  # name -> (index, time written)
        self.lat, self.missed, self.replies, self.errors = [], 0, 0, []
        self.shown, self.busy, self.again = {}, False, set()
        self.todo = queue.Queue()
        self.threads = [threading.Thread(target=self._events, daemon=True),
                        threading.Thread(target=self._requests, daemon=True)]
        for t in self.threads:
            t.start()

    def mark(self, name, index, t):
        with self.lock:
            self.marks[name].append((index, t))

    def reset(self):
        with self.lock:
            self.lat, self.missed, self.replies, self.errors = [], 0, 0, []

    def _events(self):
        try:
            es = urllib.request.urlopen(self.url + "/api/events?changes=1", timeout=60)
            for raw in es:
                line = raw.decode()
                if line.startswith("data: "):
                    self._listing(json.loads(line[6:]))
        except OSError:
            pass  # the viewer stopped at the end

    def _listing(self, listing):
        with self.lock:
            for r in listing["recordings"]:
                name = r["name"]
                if r["live"] and self.shown.get(name) != r["bytes"]:
                    self.shown[name] = r["bytes"]
                    self.again.add(name)
            self._send()

    def _send(self):
        """With the lock held: the recordings asked for so far, in one batch,
        unless one is in flight."""
        if not self.busy and self.again:
            self.busy = True
            self.todo.put(sorted(self.again))
            self.again = set()

    def _requests(self):
        host = urllib.parse.urlsplit(self.url)
        conn = http.client.HTTPConnection(host.hostname, host.port, timeout=60)
        while True:
            names = self.todo.get()
            if names is None:
                return
            body = json.dumps([{"name": name, "from": -1, "points": self.points} for name in names])
            try:
                conn.request("POST", "/api/envelopes", body, {"Content-Type": "application/json"})
                resp = conn.getresponse()
                data = resp.read()
                t = time.monotonic()
                if resp.status == 200:
                    for name, env in zip(names, json.loads(data)["envelopes"], strict=True):
                        if "error" in env:
                            self.errors.append(f"{name}: {env['status']} {env['error']}")
                        else:
                            self._check(name, env, t)
                else:
                    self.errors.append(f"{resp.status} {data[:200]!r}")
            except (OSError, http.client.HTTPException) as e:
                self.errors.append(str(e))
                conn.close()
            with self.lock:
                self.busy = False
                self._send()

    def _check(self, name, env, t):
        with self.lock:
            self.replies += 1
            q = self.marks[name]
            while q and q[0][0] < env["samples"]:
                index, written = q.popleft()
                i = (index - env["start"]) // env["step"]
                if index >= env["start"] and env["a_max"][i] == MARK:
                    self.lat.append(t - written)
                else:
                    self.missed += 1  # out of the window by the time a reply covered it, or not shown

    def close(self):
        self.todo.put(None)


def viewer_start(bin_dir, d):
    v = subprocess.Popen([os.path.join(bin_dir, "waveview"), "--port", "0", d], stdout=subprocess.PIPE, text=True)
    line = v.stdout.readline()
    if " at " not in line:
        raise SystemExit(f"waveview did not start: {line!r}")
    return v, line.split(" at ")[1].strip().rstrip("/")


def viewer_stop(v):
    v.send_signal(signal.SIGTERM)
    v.wait(timeout=60)


def median(v):
    v = sorted(v)
    return v[len(v) // 2]


def copy_seconds(path):
    """Processor seconds of this process to copy a file into a 256 KiB buffer
    and do nothing else, as the viewer reads: the baseline of reading."""
    buf = bytearray(256 << 10)
    fd = os.open(path, os.O_RDONLY)
    c0, at = time.process_time(), 0
    while True:
        got = os.preadv(fd, [buf], at)
        if got <= 0:
            break
        at += got
    c1 = time.process_time()
    os.close(fd)
    return c1 - c0


def reading(bin_dir, work, mib, runs=3):
    """Processor seconds per GiB of recording for reading already-written
    recordings to their end, with their min/max file and without, and for
    copying them into a buffer (the baseline)."""
    d = os.path.join(work, "reading")
    os.mkdir(d)
    v, url = viewer_start(bin_dir, d)
    out, base = {True: [], False: []}, []
    try:
        for run in range(runs):
            for minmax in (True, False):
                name = f"2030-01-01_000000-{2 * run + minmax + 2}.bin"
                path = os.path.join(d, name)
                subprocess.run(grow_cmd(bin_dir, d, 1e12, 1e9, [name], minmax, mib << 20), check=True,
                               stdout=subprocess.DEVNULL)
                gib = os.path.getsize(path) / (1 << 30)
                if minmax:
                    base.append(copy_seconds(path) / gib)
                c0 = cpu_seconds(v.pid)
                while True:
                    with urllib.request.urlopen(f"{url}/api/envelope?name={name}&points=1000", timeout=60) as r:
                        env = json.loads(r.read())
                    if env["samples"] == env["file_samples"]:
                        break
                    time.sleep(0.05)
                out[minmax].append((cpu_seconds(v.pid) - c0) / gib)
                if not minmax:
                    base.append(copy_seconds(path) / gib)  # once before the viewer and once after: the order is fair
                for f in (path, path[:-4] + ".minmax"):
                    if os.path.exists(f):
                        os.unlink(f)
    finally:
        viewer_stop(v)
    return out, base


class Load:
    """RECORDINGS files in one folder, a writer growing them, the viewer, and a page."""

    def __init__(self, bin_dir, work, n, minmax=True):
        self.bin_dir, self.minmax = bin_dir, minmax
        self.d = tempfile.mkdtemp(prefix="live-", dir=work)
        self.names = [f"2030-01-01_000000-{i + 2}.bin" for i in range(n)]
        for name in self.names:
            open(os.path.join(self.d, name), "wb").close()
        self.viewer, url = viewer_start(bin_dir, self.d)
        self.page = Page(url)
        self.w = None

    def sidecars(self, rate):
        for name in self.names:
            path = os.path.join(self.d, name[:-4] + ".sigmf-meta")
            with open(path + ".tmp", "w") as f:
                json.dump({"global": {"core:datatype": "ri16_le", "core:version": "1.2.5",
                                      "core:sample_rate": rate / 4, "wavepath:complete": False},
                           "captures": [], "annotations": []}, f)
            os.rename(path + ".tmp", path)

    def grow(self, rate, mark_every):
        """Starts the writer at `rate` bytes/s each."""
        self.halt()
        self.sidecars(rate)
        self.w = subprocess.Popen(grow_cmd(self.bin_dir, self.d, rate, mark_every, self.names, self.minmax),
                                  stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._marks, args=(self.w,), daemon=True).start()

    def _marks(self, w):
        for line in w.stdout:
            name, index, t = line.split()
            self.page.mark(name, int(index), float(t))

    def halt(self):
        if self.w:
            self.w.terminate()
            self.w.wait(timeout=30)
            self.w = None

    def size(self):
        return sum(os.path.getsize(os.path.join(self.d, n)) for n in self.names)

    def measure(self, seconds):
        """The viewer's and the writer's processor time, the bytes written and
        the wall time over `seconds`, with the page's figures over it."""
        time.sleep(1.0)  # settle
        self.page.reset()
        p = (cpu_seconds(self.viewer.pid), cpu_seconds(self.w.pid), self.size(), time.monotonic(),
             thread_seconds(self.viewer.pid))
        time.sleep(seconds)
        q = (cpu_seconds(self.viewer.pid), cpu_seconds(self.w.pid), self.size(), time.monotonic(),
             thread_seconds(self.viewer.pid))
        with self.page.lock:
            lat, missed, replies = list(self.page.lat), self.page.missed, self.page.replies
            errors = list(self.page.errors)
        wall = q[3] - p[3]
        parts = {k: (q[4][k] - p[4][k]) / wall for k in q[4]}
        return {"viewer": (q[0] - p[0]) / wall, "writer": (q[1] - p[1]) / wall, "rate": (q[2] - p[2]) / wall,
                "lat": sorted(lat), "missed": missed, "replies": replies / wall, "parts": parts,
                "errors": errors}

    def close(self):
        self.halt()
        self.page.close()
        viewer_stop(self.viewer)


def cpu_text(m):
    p = m["parts"]
    return (f"{100 * m['viewer']:.1f} % of one core (scanning {100 * p['scan']:.1f}, following "
            f"{100 * p['follow']:.1f}, replies {100 * p['replies']:.1f}), {m['replies']:.0f} envelope replies/s")


def latency_text(m):
    if m["errors"]:
        print(f"({len(m['errors'])} requests failed, the first: {m['errors'][0]})")
    if not m["lat"]:
        return f"no marked sample shown ({m['missed']} missed)"
    lat = m["lat"]
    text = (f"{len(lat)} marked samples, median {1000 * median(lat):.0f} ms, "
            f"worst {1000 * lat[-1]:.0f} ms")
    return text + (f", {m['missed']} not shown in a reply that covered them" if m["missed"] else "")


def live(a, work, minmax, serving):
    """The live part for recordings with or without their min/max file;
    prints its figures and the extrapolation from them."""
    kind = "with" if minmax else "without"
    print(f"-- live, {kind} min/max files: {a.recordings} recordings, asked to grow at "
          f"{a.rate / 1e6:.1f} MB/s each ({a.seconds:.0f} s)")
    load = Load(a.bin, work, a.recordings, minmax)
    try:
        load.grow(a.rate, 0.3)
        m = load.measure(a.seconds)
    finally:
        load.close()
    s = serving
    gib = m["rate"] / (1 << 30)
    print(f"written: {m['rate'] / 1e6 / a.recordings:.1f} MB/s each, {m['rate'] / 1e9:.3f} GB/s in all "
          f"(the writer: {100 * m['writer']:.0f} % of one core)")
    print(f"waveview: {cpu_text(m)}: {m['viewer'] / gib:.3f} s per GiB followed, everything included")
    # what serving costs at the live reply rate, from the serving part
    per_reply = s["parts"]["replies"] / s["replies"] if s["replies"] else 0.0
    cost = s["parts"]["scan"] + s["parts"]["follow"] + per_reply * m["replies"]
    live_read = max(0.0, m["viewer"] - cost) / gib
    print(f"reading alone (live minus the serving cost at its reply rate): {live_read:.3f} s per GiB")
    print(f"write to envelope under this load: {latency_text(m)}")
    goal = a.recordings * a.rate / (1 << 30)
    if m["rate"] >= 0.95 * a.recordings * a.rate:
        print(f"-- measured at {a.recordings} x {a.rate / 1e6:.1f} MB/s ({goal:.2f} GiB/s), {kind} min/max files: "
              f"{100 * m['viewer']:.1f} % of one core")
    else:
        print(f"-- extrapolated to {a.recordings} x {a.rate / 1e6:.1f} MB/s ({goal:.2f} GiB/s), {kind} min/max "
              f"files, not measured: the serving cost + reading alone x {goal:.2f} GiB/s = "
              f"{100 * (s['viewer'] + live_read * goal):.1f} % of one core")


class StreamReader:
    """Event streams held open as pages hold them, their data read and
    counted in one thread, so that none of them ever makes the viewer wait."""

    def __init__(self, url, n, path):
        host = urllib.parse.urlsplit(url)
        self.sel = selectors.DefaultSelector()
        self.bytes, self.refused, self.socks = 0, 0, []
        for _ in range(n):
            s = socket.create_connection((host.hostname, host.port), timeout=60)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host.hostname}:{host.port}\r\n\r\n".encode())
            s.setblocking(False)
            self.socks.append(s)
            self.sel.register(s, selectors.EVENT_READ)
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stop:
            for key, _ in self.sel.select(timeout=0.1):
                try:
                    got = key.fileobj.recv(1 << 20)
                except OSError:
                    got = b""
                if got.startswith(b"HTTP/1.1 503"):
                    self.refused += 1
                if got:
                    self.bytes += len(got)
                else:
                    self.sel.unregister(key.fileobj)

    def close(self):
        self.stop = True
        self.t.join()
        for s in self.socks:
            s.close()


def request_times(url, count=200):
    """Seconds each of `count` requests takes, alternating the listing and an
    envelope batch, on one connection as a page's."""
    host = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(host.hostname, host.port, timeout=60)
    out = []
    for i in range(count):
        t = time.monotonic()
        if i % 2:
            conn.request("GET", "/api/recordings")
        else:
            conn.request("POST", "/api/envelopes", json.dumps([{"name": "2030-01-01_000000-2.bin", "from": -1}]),
                         {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        out.append(time.monotonic() - t)
        if r.status != 200:
            raise SystemExit(f"request {i}: {r.status}")
    conn.close()
    return sorted(out)


def big_folder(a, work):
    """Part 4: a large folder, idle and with one recording growing."""
    d = tempfile.mkdtemp(prefix="big-", dir=work)
    meta = json.dumps({"global": {"core:datatype": "ri16_le", "core:sample_rate": 1e6, "wavepath:complete": True},
                       "captures": [], "annotations": []})
    names = [f"2029-{1 + k // 31 // 24 % 12:02d}-{1 + k // 24 % 31:02d}_{k % 24:02d}0000-{2 + k // 8928}.bin"
             for k in range(a.big)]
    for name in names:
        with open(os.path.join(d, name), "wb") as f:
            f.write(b"\0" * 4096)
        with open(os.path.join(d, name[:-4] + ".sigmf-meta"), "w") as f:
            f.write(meta)
        os.utime(os.path.join(d, name), (1e9, 1e9))
    v, url = viewer_start(a.bin, d)
    try:
        with urllib.request.urlopen(url + "/api/recordings", timeout=60) as r:
            listing = r.read()
        shown = len(json.loads(listing)["recordings"])
        print(f"-- a folder of {shown} recordings with their sidecars ({len(listing) / 1e6:.1f} MB of listing), "
              f"one page following its changes ({a.seconds:.0f} s each)")
        page = StreamReader(url, 1, "/api/events?changes=1")
        time.sleep(1.0)
        c0, b0, t0 = cpu_seconds(v.pid), page.bytes, time.monotonic()
        time.sleep(a.seconds)
        c1, b1, t1 = cpu_seconds(v.pid), page.bytes, time.monotonic()
        print(f"nothing changes: waveview {100 * (c1 - c0) / (t1 - t0):.2f} % of one core (goal: under 2 %); "
              f"the page receives {(b1 - b0) / (t1 - t0) / 1e3:.2f} kB/s")
        w = subprocess.Popen(grow_cmd(a.bin, d, 4096 / TICK, 0, [names[0]]), stdout=subprocess.DEVNULL)
        try:
            time.sleep(1.0)
            c0, b0, t0 = cpu_seconds(v.pid), page.bytes, time.monotonic()
            time.sleep(a.seconds)
            c1, b1, t1 = cpu_seconds(v.pid), page.bytes, time.monotonic()
        finally:
            w.terminate()
            w.wait(timeout=30)
        print(f"one recording growing (400 kB/s): waveview {100 * (c1 - c0) / (t1 - t0):.2f} % of one core; "
              f"the page receives {(b1 - b0) / (t1 - t0) / 1e3:.2f} kB/s (the whole listing would be "
              f"{len(listing) / 1e6:.1f} MB a change)")
        page.close()
    finally:
        viewer_stop(v)
        shutil.rmtree(d, ignore_errors=True)


def many_pages(a, work):
    """Part 5: other requests while STREAMS event streams are open."""
    load = Load(a.bin, work, a.recordings)
    try:
        load.grow(4096 / TICK, 0)
        time.sleep(1.0)
        quiet = request_times(load.page.url)
        streams = StreamReader(load.page.url, a.streams, "/api/events?changes=1")
        time.sleep(2.0)
        busy = request_times(load.page.url)
        print(f"-- {a.streams} open event streams ({streams.refused} refused) on {a.recordings} growing recordings: "
              f"a request (listing or envelope batch, 200 of them) takes median {1000 * median(busy):.1f} ms, "
              f"worst {1000 * busy[-1]:.1f} ms (goal: 100 ms at most); with no stream open: median "
              f"{1000 * median(quiet):.1f} ms, worst {1000 * quiet[-1]:.1f} ms")
        streams.close()
    finally:
        load.close()


def lossy_sidecar(name, losses, rate=1e6):
    """A sidecar as the receiver writes it for a framed stream that lost
    samples `losses` times (json.dumps with indent 1, as its writer dumps)."""
    causes = ["overrun", "stall", "external arm", "pointer glitch"]
    anns = []
    for k in range(losses):
        lost = 1000 + k
        cause = causes[k % len(causes)]
        anns.append({"core:sample_start": 8 * (k + 1), "core:sample_count": 0, "core:label": "loss",
                     "core:comment": f"{lost} samples lost ({cause})", "wavepath:lost": lost,
                     "wavepath:exact": True, "wavepath:cause": cause})
    doc = {"global": {"core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2,
                      "core:dataset": name, "core:recorder": "server bench", "core:sample_rate": rate,
                      "core:extensions": [{"name": "wavepath", "version": "1.0.0", "optional": True}],
                      "wavepath:stream": "framed", "wavepath:complete": True, "wavepath:decimation": 125},
           "captures": [{"core:sample_start": 0, "core:global_index": 0,
                         "core:datetime": "2029-01-01T00:00:00.000000000Z", "wavepath:time": 0.0,
                         "wavepath:time_source": "samples"}],
           "annotations": anns}
    return json.dumps(doc, indent=1) + "\n"


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def many_losses(a, work):
    """Part 6: a folder whose sidecars hold many losses each."""
    d = tempfile.mkdtemp(prefix="lossy-", dir=work)
    names = [f"2030-01-{1 + k // 24 % 28:02d}_{k % 24:02d}{k // 672 % 60:02d}00.bin" for k in range(a.lossy)]
    samples = 8 * (a.losses + 1)
    for k, name in enumerate(names):
        with open(os.path.join(d, name), "wb") as f:
            f.truncate(4 * samples)
        text = lossy_sidecar(name, a.losses)
        with open(os.path.join(d, name[:-4] + ".sigmf-meta"), "w") as f:
            f.write(text)
        os.utime(os.path.join(d, name), (1e9, 1e9))
    print(f"-- a folder of {a.lossy} recordings with {a.losses} losses each "
          f"({len(text) * a.lossy / 1e6:.0f} MB of sidecars)")
    t0 = time.monotonic()
    v, url = viewer_start(a.bin, d)
    try:
        def first(path):
            while True:
                try:
                    with urllib.request.urlopen(url + path, timeout=120) as r:
                        body = r.read()
                        return time.monotonic() - t0, body
                except OSError:
                    time.sleep(0.005)
        t_page, _ = first("/")
        t_list, listing = first("/api/recordings")
        rss_start = rss_kib(v.pid)
        shown = json.loads(listing)["recordings"]
        read = [r for r in shown if r["sidecar"] is not None]
        got = 0
        for k in range(0, len(names), 16):
            part = [{"name": n, "from": 0, "to": samples / 1e6, "points": 100} for n in names[k:k + 16]]
            req = urllib.request.Request(url + "/api/envelopes", data=json.dumps(part).encode(),
                                         headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=120) as r:
                got += r.read().count(b'"lost":')
        rss_after = rss_kib(v.pid)
        print(f"first page after {t_page:.2f} s, first listing after {t_list:.2f} s (goal: 1 s at most), "
              f"listing {len(shown)} recordings, the sidecars of {len(read)} of them read by then "
              f"({sum(r['losses'] for r in read)} losses); resident then {rss_start / 1024:.0f} MB "
              f"(goal: under 50 MB)")
        print(f"after an envelope of each ({got} losses sent): resident {rss_after / 1024:.0f} MB")
        while True:
            with urllib.request.urlopen(url + "/api/recordings", timeout=120) as r:
                shown = json.loads(r.read())["recordings"]
            if all(r["sidecar"] is not None for r in shown):
                break
            time.sleep(0.05)
        t_all = time.monotonic() - t0
        print(f"every sidecar read after {t_all:.2f} s ({sum(r['losses'] for r in shown)} losses listed); "
              f"resident {rss_kib(v.pid) / 1024:.0f} MB, at most {rss_kib(v.pid, 'VmHWM') / 1024:.0f} MB")
    finally:
        viewer_stop(v)
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--recordings", type=int, default=16)
    ap.add_argument("--rate", type=float, default=64e6, help="bytes/s each recording grows at (asked)")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--file-mib", type=int, default=1024, help="size of the recording read in the first part")
    ap.add_argument("--big", type=int, default=10000, help="recordings in the large folder")
    ap.add_argument("--streams", type=int, default=500, help="event streams held open")
    ap.add_argument("--lossy", type=int, default=300, help="recordings in the folder of many losses")
    ap.add_argument("--losses", type=int, default=8192, help="losses in each of their sidecars")
    ap.add_argument("--only", choices=["folder", "losses"],
                    help="folder: the large folder and the many pages alone; losses: the folder of many losses alone")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="waveview-bench-", dir="/dev/shm")
    try:
        many_losses(a, work)
        if a.only == "losses":
            return 0
        big_folder(a, work)
        many_pages(a, work)
        if a.only:
            return 0
        print(f"-- reading: a {a.file_mib} MiB recording already written, read to its end (3 runs each)")
        runs, base = reading(a.bin, work, a.file_mib)
        for minmax in (True, False):
            print(f"waveview, {'with' if minmax else 'without'} its min/max file: {median(runs[minmax]):.3f} s of "
                  f"processor time per GiB of recording (median; runs: "
                  + ", ".join(f"{x:.3f}" for x in runs[minmax]) + ")")
        print(f"baseline, copying the recording into a 256 KiB buffer and nothing else: {median(base):.3f} s per GiB")

        load = Load(a.bin, work, a.recordings)
        try:
            trickle = 4096 / TICK
            print(f"-- serving: {a.recordings} recordings, each growing by 4 KiB every {1000 * TICK:.0f} ms, "
                  f"followed as the page does ({a.seconds:.0f} s)")
            load.grow(trickle, 0.3)
            s = load.measure(a.seconds)
            print(f"waveview: {cpu_text(s)}; write to envelope: {latency_text(s)}")
        finally:
            load.close()
        live(a, work, True, s)
        live(a, work, False, s)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
