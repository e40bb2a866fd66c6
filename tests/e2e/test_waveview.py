"""waveview on real files: its command line, the JSON API against a reduction
computed here, files that grow, shrink, vanish or are replaced while they are
followed, names and parameters it must refuse, and the event stream."""
import json
import math
import os
import queue
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zlib

from common import HOST_BIN, ROOT, host_cmd, main, processes, read, wait_for

NAME = "2024-03-05_070809.bin"
OTHER = "2024-03-05_070809-2.bin"


def words(pairs):
    """Stream file bytes of (a, b) sample pairs."""
    flat = [v for p in pairs for v in p]
    return struct.pack(f"<{len(flat)}h", *flat)


def random_pairs(n, seed, lo=-8192, hi=8191):
    rng = random.Random(seed)
    return [(rng.randint(lo, hi), rng.randint(lo, hi)) for _ in range(n)]


def reference(data, start, end, step):
    """Min/max of each channel per point of the grid a reply names, from the bytes."""
    n = len(data) // 4
    flat = struct.unpack(f"<{2 * n}h", data[:4 * n])
    a, b = flat[0::2], flat[1::2]
    out = {"a_min": [], "a_max": [], "b_min": [], "b_max": []}
    for s in range(start, end, step):
        e = min(s + step, end)
        out["a_min"].append(min(a[s:e]))
        out["a_max"].append(max(a[s:e]))
        out["b_min"].append(min(b[s:e]))
        out["b_max"].append(max(b[s:e]))
    return out


def sidecar(name, rate=None, complete=True, losses=()):
    """A NAME.sigmf-meta as server writes it (recording-format), losses as (sample, lost, cause)."""
    g = {"core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2, "core:dataset": name,
         "core:recorder": "server 1.1.0",
         "core:extensions": [{"name": "wavepath", "version": "1.0.0", "optional": True}],
         "wavepath:stream": "framed" if rate else "raw", "wavepath:complete": complete}
    seg = {"core:sample_start": 0, "core:global_index": 0, "core:datetime": "2024-03-05T07:08:09.000000Z"}
    if rate:
        g["core:sample_rate"] = rate
        seg["wavepath:sample_rate"] = rate
    anns = []
    for sample, lost, cause in losses:
        anns.append({"core:sample_start": sample, "core:sample_count": 0, "core:label": "loss",
                     "core:comment": f"{lost} samples lost ({cause})", "wavepath:lost": lost,
                     "wavepath:exact": True, "wavepath:cause": cause})
    return json.dumps({"global": g, "captures": [seg], "annotations": anns})


def write_sidecar(d, name, **kw):
    # replaced atomically, as server does
    path = os.path.join(d, name[:-4] + ".sigmf-meta")
    with open(path + ".tmp", "w") as f:
        f.write(sidecar(name, **kw))
    os.rename(path + ".tmp", path)


def log_text(path):
    """A log, whose lines may name a folder that is not UTF-8."""
    return read(path, "rb").decode("utf-8", "replace")


class Viewer:
    """A real waveview process on a free port."""

    def __init__(self, d, *args, env=None):
        self.log = tempfile.NamedTemporaryFile(prefix="waveview-", suffix=".out", delete=False).name
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(host_cmd("waveview", "--port", "0", *args, d), stdout=out,
                                         stderr=subprocess.STDOUT, env=env)
        line = wait_for(lambda: self._line() or self.proc.poll() is not None, timeout=30, what="waveview ready")
        if line is True:
            raise AssertionError("waveview ended: " + log_text(self.log))
        self.url = line.rsplit(" at ", 1)[1].rstrip("/")

    def _line(self):
        for l in log_text(self.log).splitlines():
            if l.startswith("waveview: serving "):
                return l
        return None

    def get(self, path, data=None, **params):
        q = ("?" + urllib.parse.urlencode(params)) if params else ""
        try:
            with urllib.request.urlopen(urllib.request.Request(self.url + path + q, data=data), timeout=60) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def envelope(self, name, **params):
        return self.get("/api/envelope", name=name, **params)

    def envelopes(self, body):
        """POST /api/envelopes with `body`: bytes as they are, else as JSON."""
        return self.get("/api/envelopes", data=body if isinstance(body, bytes) else json.dumps(body).encode())

    def caught_up(self, name, samples, **params):
        """The envelope once the viewer has read `samples` samples of the file."""
        def ready():
            st, body = self.envelope(name, **params)
            return st == 200 and body["samples"] == samples and body
        return wait_for(ready, timeout=120, step=0.05, what=f"{name} read to {samples} samples")

    def listing(self):
        st, body = self.get("/api/recordings")
        assert st == 200, body
        return {r["name"]: r for r in body["recordings"]}, body

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        return log_text(self.log)

    def close(self):
        self.stop()
        os.unlink(self.log)


class Events:
    """Reads the viewer's event stream in a thread: one parsed listing per event."""

    def __init__(self, url, path="/api/events"):
        self.q = queue.Queue()
        self.resp = urllib.request.urlopen(url + path, timeout=60)
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        event, data = None, []
        try:
            for raw in self.resp:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    event = line[7:]
                elif line.startswith("data: "):
                    data.append(line[6:])
                elif line == "" and data:
                    self.q.put((event, json.loads("\n".join(data))))
                    event, data = None, []
        except (OSError, ValueError, AttributeError):
            pass  # closed by close(), or the viewer ended

    def until(self, pred, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                event, body = self.q.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if event == "recordings" and pred(body):
                return body
        raise AssertionError("no such event")

    def close(self):
        self.resp.close()


def http_raw(url, head, body=()):
    """One request as raw bytes: `head`, then each piece of `body` (sent from a
    thread, stopping quietly once the viewer closes the connection). Returns the
    status, the headers (names in lower case) and the body of the reply, which
    must be a whole HTTP/1.1 response with a Content-Length."""
    host, port = url.split("//", 1)[1].rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=60)

    def send():
        try:
            s.sendall(head)
            for piece in body:
                s.sendall(piece)
        except OSError:
            pass  # closed by the viewer, as it should once it has answered
    t = threading.Thread(target=send, daemon=True)
    t.start()
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            d = s.recv(65536)
            assert d, f"connection closed before a reply: {got!r}"
            got += d
        top, _, rest = got.partition(b"\r\n\r\n")
        lines = top.decode("latin-1").split("\r\n")
        version, status = lines[0].split(" ")[:2]
        assert version == "HTTP/1.1", lines[0]
        headers = {}
        for l in lines[1:]:
            k, _, v = l.partition(":")
            assert k.lower() not in headers, f"header {k} twice"
            headers[k.lower()] = v.strip()
        n = int(headers["content-length"])
        while len(rest) < n:
            d = s.recv(65536)
            assert d, "connection closed inside the reply"
            rest += d
        return int(status), headers, rest[:n]
    finally:
        s.close()
        t.join(timeout=60)


def peak_kb(pid):
    return int(next(l for l in read(f"/proc/{pid}/status").splitlines() if l.startswith("VmHWM:")).split()[1])


def nested_sidecar(depth):
    """{"global": {"x": [[[...]]]}} with `depth` levels in all."""
    return '{"global": {"x": ' + "[" * (depth - 2) + "]" * (depth - 2) + "}}"


class WaveviewTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="waveview-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def viewer(self, *args, env=None):
        v = Viewer(self.dir, *args, env=env)
        self.addCleanup(v.close)
        return v

    def check_grid(self, body, data, points, s0, s1):
        """A reply's grid: power-of-two step, aligned start, no more points than asked,
        covering [s0, s1); and every value equal to the reduction computed here."""
        step, start, end, count = body["step"], body["start"], body["end"], body["count"]
        self.assertEqual(step & (step - 1), 0, body)
        self.assertEqual(start % step, 0)
        self.assertEqual(end, s1)
        if s1 > s0:
            self.assertLessEqual(start, s0)
            self.assertLess(s0, start + step)
        self.assertLessEqual(count, points)
        self.assertEqual(count, -(-(end - start) // step) if end > start else 0)
        if step > 1 and count:
            # the finest grid that fits: half the step would need more points
            h = step // 2
            self.assertGreater(-(-(s1 - s0 // h * h) // h), points, body)
        ref = reference(data, start, end, step)
        for k in ("a_min", "a_max", "b_min", "b_max"):
            self.assertEqual(body[k], ref[k], k)

    def test_command_line(self):
        r = subprocess.run(host_cmd("waveview", "--help"), capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        for text in ("Usage: waveview [--port N] [--bind ADDR] [DIR]", "default 8080", "127.0.0.1",
                     "/api/recordings", "/api/envelope?name=NAME&from=X&to=Y&points=N", "POST /api/envelopes",
                     "/api/events", "--allow-host NAME", "421", "more than 1 MiB gets 413", "524288 points",
                     "64 KiB of request line and headers, then 2 MiB of body"):
            self.assertIn(text, r.stdout)
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        self.addCleanup(blocker.close)
        busy = str(blocker.getsockname()[1])
        for args, status, message in [
            (["--port", "x", self.dir], 2, "--port: not a port number: 'x'"),
            (["--port", "70000", self.dir], 2, "--port: not a port number: '70000'"),
            (["--port"], 2, "--port needs a value"),
            (["--nope", self.dir], 2, "unknown option --nope"),
            ([self.dir, self.dir], 2, "more than one folder"),
            ([os.path.join(self.dir, "missing")], 1, "missing: No such file or directory"),
            (["--port", busy, self.dir], 1, f"cannot serve on 127.0.0.1 port {busy}"),
            (["--bind", "192.0.2.1", "--port", "0", self.dir], 1, "cannot serve on 192.0.2.1"),
            (["--allow-host", "a b", self.dir], 2, "--allow-host: not a host name: 'a b'"),
            (["--allow-host=", self.dir], 2, "--allow-host: not a host name: ''"),
            (["--allow-host", "evil:80", self.dir], 2, "--allow-host: not a host name: 'evil:80'"),
            ([self.dir, "--allow-host"], 2, "--allow-host needs a value"),
        ]:
            r = subprocess.run(host_cmd("waveview", *args), capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, status, (args, r.stderr))
            self.assertIn(message, r.stderr, args)
            self.assertNotIn("serving", r.stdout, args)

    def test_envelopes_match_the_samples(self):
        pairs = random_pairs(200003, seed=1)
        data = words(pairs) + b"\x01\x02"  # a stream that ended inside a word
        with open(self.path(NAME), "wb") as f:
            f.write(data)
        rate = 1000.0
        data2 = words(random_pairs(30000, seed=2, lo=-32768, hi=32767))  # any int16, not only 14-bit codes
        with open(self.path(OTHER), "wb") as f:
            f.write(data2)
        write_sidecar(self.dir, OTHER, rate=rate)
        v = self.viewer()
        n = 200003
        cases = [  # query in samples (no sidecar), then the window it means
            ({}, 0, n, 1000),
            ({"points": 7}, 0, n, 7),
            ({"from": 1000, "to": 1001, "points": 5}, 1000, 1001, 5),
            ({"from": 12345, "to": 150000, "points": 333}, 12345, 150000, 333),
            ({"from": 99999, "to": 100064, "points": 100}, 99999, 100064, 100),
            ({"from": -5000}, n - 5000, n, 1000),
            ({"from": -70000, "to": -100, "points": 640}, n - 70000, n - 100, 640),
            ({"from": 0, "to": 10 ** 12, "points": 100000}, 0, n, 100000),
            ({"from": -10 ** 12, "points": 3}, 0, n, 3),
            ({"from": 190000.5, "to": 190100.5, "points": 1000}, 190000, 190101, 1000),
        ]
        for params, s0, s1, points in cases:
            with self.subTest(params=params):
                body = v.caught_up(NAME, n, **params)
                self.assertEqual(body["unit"], "samples")
                self.assertIsNone(body["sample_rate"])
                self.assertEqual(body["file_samples"], n)
                self.check_grid(body, data, points, s0, s1)
        # beyond the end: nothing to show, and no error
        st, body = v.envelope(NAME, **{"from": n + 10, "to": n + 20})
        self.assertEqual((st, body["count"], body["a_min"]), (200, 0, []))

        # with a sample rate, from and to are seconds
        for params, s0, s1, points in [
            ({"from": 1.5, "to": 20.25, "points": 500}, 1500, 20250, 500),
            ({"from": -1, "points": 64}, 29000, 30000, 64),
            ({"from": 0.0005, "to": 0.0105}, 0, 11, 1000),
        ]:
            with self.subTest(params=params):
                body = v.caught_up(OTHER, 30000, **params)
                self.assertEqual(body["unit"], "s")
                self.assertEqual(body["sample_rate"], rate)
                self.assertAlmostEqual(body["from"], body["start"] / rate)
                self.assertAlmostEqual(body["to"], body["end"] / rate)
                self.check_grid(body, data2, points, s0, s1)

        recs, body = v.listing()
        self.assertEqual([r["name"] for r in body["recordings"]], [OTHER, NAME])  # newest first
        self.assertEqual((recs[NAME]["bytes"], recs[NAME]["samples"]), (len(data), n))
        self.assertEqual((recs[NAME]["sample_rate"], recs[NAME]["duration"], recs[NAME]["sidecar"]),
                         (None, None, False))
        self.assertEqual((recs[OTHER]["sample_rate"], recs[OTHER]["duration"]), (rate, 30.0))

    def test_batch_answers_as_the_single_endpoint(self):
        n = 200003
        with open(self.path(NAME), "wb") as f:
            f.write(words(random_pairs(n, seed=21)))
        with open(self.path(OTHER), "wb") as f:
            f.write(words(random_pairs(30000, seed=22)))
        write_sidecar(self.dir, OTHER, rate=1000.0, losses=[(4000, 12, "count overrun"), (29990, 3, "glitch")])
        gone, missing = "2024-03-05_070810.bin", "2024-03-05_070811.bin"
        with open(self.path(gone), "wb") as f:
            f.write(words(random_pairs(100, seed=23)))
        old = time.time() - 3600  # not live, so that no reply below differs from another by that
        for name in (NAME, OTHER, gone):
            os.utime(self.path(name), (old, old))
        v = self.viewer()
        v.caught_up(NAME, n)
        v.caught_up(OTHER, 30000)
        os.unlink(self.path(gone))
        wait_for(lambda: gone not in v.listing()[0], timeout=30, what="gone from the listing")

        cases = [  # a batch's request, and the query that asks the same (else its fields as text)
            ({"name": NAME}, None),
            ({"name": NAME, "points": 7}, None),
            ({"name": NAME, "from": 12345, "to": 150000, "points": 333}, None),
            ({"name": NAME, "from": -5000}, None),
            ({"name": NAME, "from": 190000.5, "to": 190100.5, "points": 100000}, None),
            ({"name": NAME, "from": n + 10, "to": n + 20}, None),
            ({"name": OTHER, "from": 1.5, "to": 20.25, "points": 500}, None),
            ({"name": OTHER, "from": -1, "points": 64}, None),
            ({"name": OTHER, "to": 4.5, "points": 64.0, "other": "ignored"}, {"to": "4.5", "points": "64"}),
            # refused as the query is refused
            ({}, None),
            ({"name": "../" + NAME}, None),
            ({"name": "notes.bin"}, None),
            ({"name": missing}, None),
            ({"name": gone}, None),
            ({"name": NAME, "points": 0}, None),
            ({"name": NAME, "points": 1.5}, None),
            ({"name": NAME, "points": 100001}, None),
            ({"name": NAME, "points": -1}, None),
            ({"name": NAME, "from": 5, "to": 5}, None),
            ({"name": OTHER, "from": -1, "to": -2.5}, None),
        ]
        st, body = v.envelopes([q for q, _ in cases])
        self.assertEqual(st, 200, body)
        self.assertEqual(len(body["envelopes"]), len(cases))
        statuses = set()
        for (q, query), got in zip(cases, body["envelopes"]):
            with self.subTest(request=q):
                if query is None:
                    query = {k: json.dumps(x) for k, x in q.items() if k != "name"}
                if "name" in q:
                    query["name"] = q["name"]
                st, want = v.get("/api/envelope", **query)
                statuses.add(st)
                if st != 200:
                    want = {"name": q.get("name"), "status": st, "error": want["error"]}
                self.assertEqual(got, want)
        self.assertEqual(statuses, {200, 400, 404})
        self.assertEqual(v.envelopes([]), (200, {"envelopes": []}))

    def test_batch_refuses_malformed_bodies(self):
        with open(self.path(NAME), "wb") as f:
            f.write(words(random_pairs(1000, seed=24)))
        v = self.viewer()
        good = {"name": NAME, "points": 1}
        for body, status, message in [
            (b"", 400, "body: not JSON"),
            (b'[{"name": ', 400, "body: not JSON"),
            (b"[1e999]", 400, "body: not JSON"),
            (good, 400, "body: not an array"),
            (NAME, 400, "body: not an array"),
            ([good, 3], 400, "request 1: not an object"),
            ([[]], 400, "request 0: not an object"),
            ([dict(good, points="x")], 400, "request 0: points: a number expected, not string"),
            ([good, {"name": 7}], 400, "request 1: name: a string expected, not number"),
            ([dict(good, **{"from": None})], 400, "request 0: from: a number expected, not null"),
            ([dict(good, to=[1])], 400, "request 0: to: a number expected, not array"),
            ([dict(good, to=True)], 400, "request 0: to: a number expected, not boolean"),
            ([good] * 65, 400, "body: 65 requests, at most 64 in one"),
            (b"[" + b" " * (2 << 20) + b"]", 413, "body: larger than 1048576 bytes"),
        ]:
            with self.subTest(body=body if len(str(body)) < 100 else str(body)[:100]):
                st, got = v.envelopes(body)
                self.assertEqual((st, got), (status, {"error": got.get("error")}))
                self.assertIn(message, got["error"])
        # as many as there may be
        st, got = v.envelopes([good] * 64)
        self.assertEqual((st, len(got["envelopes"])), (200, 64))
        self.assertEqual({e["count"] for e in got["envelopes"]}, {1})
        self.assertIsNone(v.proc.poll())

    def test_losses_and_rate_from_the_sidecar(self):
        data = words(random_pairs(50000, seed=3))
        with open(self.path(NAME), "wb") as f:
            f.write(data)
        losses = [(4096, 10241, "count overrun"), (30000, 7, "overwritten while read"),
                  (50000, 3, "end-of-stream drop")]
        write_sidecar(self.dir, NAME, rate=1953125.0, complete=True, losses=losses)
        v = self.viewer()
        recs, _ = v.listing()
        r = recs[NAME]
        self.assertEqual((r["sample_rate"], r["losses"], r["lost"], r["complete"], r["stream"]),
                         (1953125.0, 3, 10251, True, "framed"))
        self.assertAlmostEqual(r["duration"], 50000 / 1953125.0)
        body = v.caught_up(NAME, 50000)
        self.assertEqual([(l["sample"], l["lost"], l["cause"]) for l in body["losses"]], losses)
        self.assertAlmostEqual(body["losses"][0]["time"], 4096 / 1953125.0)
        # each in the words every reader of a recording uses
        self.assertEqual([l["text"] for l in body["losses"]], [f"{n} lost ({c})" for _, n, c in losses])
        # only the losses inside the window
        body = v.caught_up(NAME, 50000, **{"from": 20000 / 1953125.0, "to": 40000 / 1953125.0})
        self.assertEqual([l["sample"] for l in body["losses"]], [30000])

    def test_one_time_for_every_range_and_reply_across_a_stall(self):
        # A framed2 stream as the receiver leaves it after a 0.5 s stall at 1.5 s: the board re-armed,
        # a loss of at least 0 samples, and the next segment put on by the board's clock. Every
        # range in seconds and every time in a reply is the stream's: the same sample as
        # wavetool csv --time gives, before, at and after the stall.
        rate, at, n = 100000.0, 150000, 200000
        resumed = 2.0000123  # the board's clock: 0.5000123 s without samples
        pairs = random_pairs(n, seed=11)
        data = words(pairs)
        with open(self.path(NAME), "wb") as f:
            f.write(data)
        meta = json.loads(sidecar(NAME, rate=rate, complete=True))
        meta["global"]["wavepath:stream"] = "framed2"
        meta["captures"][0].update({"wavepath:time": 0.0, "wavepath:time_source": "samples"})
        meta["captures"].append({"core:sample_start": at, "core:global_index": at,
                                 "core:datetime": "2024-03-05T07:08:11.000012Z", "wavepath:sample_rate": rate,
                                 "wavepath:time": resumed, "wavepath:time_source": "board clock"})
        meta["annotations"] = [{"core:sample_start": at, "core:sample_count": 0, "core:label": "loss",
                                "wavepath:lost": 0, "wavepath:exact": False, "wavepath:cause": "stall re-arm"}]
        with open(self.path(NAME[:-4] + ".sigmf-meta"), "w") as f:
            json.dump(meta, f)
        v = self.viewer()
        v.caught_up(NAME, n)

        def csv_time(s):
            r = subprocess.run(host_cmd("wavetool", "csv", "--time", "--from", str(s), "--to", str(s + 1),
                                        self.path(NAME)), capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            index, t, a, b = r.stdout.splitlines()[1].split(",")
            self.assertEqual((int(index), int(a), int(b)), (s, *pairs[s]))
            return float(t)

        for s in (at - 10, at - 1, at, at + 1, n - 1):
            t = csv_time(s)
            with self.subTest(sample=s, time=t):
                # wavetool writes nine decimals; the viewer's times are the same to that
                st, body = v.get("/api/samples", name=NAME, **{"from": s, "to": s + 1})
                self.assertEqual(st, 200, body)
                self.assertAlmostEqual(body["time_from"], t, delta=1e-9)
                # from the time, the same sample: asked by seconds, at that time and half a period on
                half = t + 0.5 / rate
                st, body = v.get("/api/samples", name=NAME, from_s=repr(t), to_s=repr(half))
                self.assertEqual((st, body.get("from"), body.get("to"), body.get("a"), body.get("b")),
                                 (200, s, s + 1, [pairs[s][0]], [pairs[s][1]]), body)
                st, body = v.get("/api/timeline", name=NAME, from_s=repr(t), to_s=repr(half))
                self.assertEqual((st, body["from"], body["to"]), (200, s, s + 1))
                for params in ({"from_s": repr(t), "to_s": repr(half)}, {"from": repr(t), "to": repr(half)}):
                    st, body = v.envelope(NAME, points=1, **params)
                    self.assertEqual((st, body["start"], body["end"], body["a_min"], body["b_max"]),
                                     (200, s, s + 1, [pairs[s][0]], [pairs[s][1]]), (params, body))
                    self.assertAlmostEqual(body["from"], t, delta=1e-9)
                st, got = v.envelopes([{"name": NAME, "from_s": t, "to_s": half, "points": 1},
                                       {"name": NAME, "from_sample": s, "to_sample": s + 1, "points": 1}])
                self.assertEqual(st, 200)
                for e in got["envelopes"]:
                    self.assertEqual((e["start"], e["end"], e["a_min"]), (s, s + 1, [pairs[s][0]]), e)

        # the loss's time, in every reply that lists it, is the time of the first sample after it
        t_at = csv_time(at)
        st, env = v.envelope(NAME, from_sample=at - 5, to_sample=at + 5)
        st2, tl = v.get("/api/timeline", name=NAME)
        st3, stats = v.get("/api/stats", name=NAME, from_s="1.4", to_s=repr(resumed + 0.1))
        for body in (env, tl, stats):
            self.assertEqual([(l["sample"], l["exact"]) for l in body["losses"]], [(at, False)], body)
            self.assertAlmostEqual(body["losses"][0]["time"], t_at, delta=1e-9)
            self.assertAlmostEqual(t_at, resumed, delta=1e-9)
        self.assertEqual((stats["from"], stats["to"]), (140000, 150000 + 10000))
        # a time in the gap the stall left is the first sample after it
        st, body = v.envelope(NAME, from_s="1.7", to_s="2.00003", points=100000)
        self.assertEqual((st, body["start"]), (200, at))
        # the last seconds before the end of the stream's time: the stall counts as time
        st, body = v.envelope(NAME, points=100000, **{"from": "-0.6"})
        self.assertEqual((st, body["start"]), (200, at))
        # the listing's duration: the last sample's time and one period
        recs, _ = v.listing()
        self.assertAlmostEqual(recs[NAME]["duration"], csv_time(n - 1) + 1 / rate, delta=1e-9)

    def test_ranges_asked_two_ways_or_by_time_without_a_rate(self):
        with open(self.path(NAME), "wb") as f:
            f.write(words(random_pairs(1000, seed=6)))
        write_sidecar(self.dir, NAME)  # a raw stream: no rate, no time
        v = self.viewer()
        v.caught_up(NAME, 1000)
        no_time = NAME + " has no known sample rate, so no time: ask by sample (from_sample, to_sample)"
        twice = ": the start of the range given twice (one of from, from_sample, from_s; to likewise)"
        cases = [
            ("/api/envelope", {"from_s": "0.1"}, 400, "from_s: " + no_time),
            ("/api/samples", {"to_s": "0.1"}, 400, "to_s: " + no_time),
            ("/api/envelope", {"from": "1", "from_sample": "2"}, 400, "from, from_sample" + twice),
            ("/api/timeline", {"from_sample": "1", "from_s": "2"}, 400, "from_sample, from_s" + twice),
            ("/api/stats", {"from_s": "inf"}, 400, "from_s: not a finite number: 'inf'"),
            ("/api/samples", {"from_sample": "500", "to_sample": "400"}, 400,
             "from must be less than to (from_sample=500, to_sample=400)"),
            ("/api/samples", {"from_sample": "1000"}, 400,
             "from_sample: 1000 (sample 1000) is not before the end of what is read (1000 samples)"),
        ]
        for path, params, status, error in cases:
            with self.subTest(path=path, params=params):
                self.assertEqual(v.get(path, name=NAME, **params), (status, {"error": error}))
        # by sample, every route takes the same names; negative counts back from the end
        st, body = v.get("/api/samples", name=NAME, from_sample="-3")
        self.assertEqual((st, body["from"], body["to"]), (200, 997, 1000))
        st, body = v.envelope(NAME, from_sample="10", to_sample="20")
        self.assertEqual((st, body["start"], body["end"], body["from"], body["unit"]), (200, 10, 20, 10, "samples"))

    def test_raw_stream_losses_unknown(self):
        # a raw stream tells the receiver nothing of its losses: not 0, unknown
        with open(self.path(NAME), "wb") as f:
            f.write(words(random_pairs(1000, seed=5)))
        write_sidecar(self.dir, NAME)
        recs, _ = self.viewer().listing()
        self.assertEqual((recs[NAME]["stream"], recs[NAME]["losses"], recs[NAME]["lost"]), ("raw", None, None))

    def test_growing_file_is_followed(self):
        first = random_pairs(50000, seed=4, lo=-100, hi=100)
        data = words(first)
        with open(self.path(NAME), "wb") as f:
            f.write(data)
        v = self.viewer()
        ev = Events(v.url)
        self.addCleanup(ev.close)
        ev.until(lambda b: any(r["name"] == NAME for r in b["recordings"]))
        self.check_grid(v.caught_up(NAME, 50000), data, 1000, 0, 50000)
        sizes = []
        with open(self.path(NAME), "ab") as f:
            for i in range(5):
                # each piece louder than the last, and one ending inside a word
                piece = words(random_pairs(30000 + i, seed=10 + i, lo=-1000 * (i + 2), hi=1000 * (i + 2)))
                piece += b"\x07" if i == 2 else b""
                f.write(piece)
                f.flush()
                data += piece
                sizes.append(len(data))
                n = len(data) // 4
                body = v.caught_up(NAME, n)
                self.check_grid(body, data, 1000, 0, n)
                self.check_grid(v.caught_up(NAME, n, **{"from": -777, "points": 50}), data, 50, n - 777, n)
                # the push channel says so too
                got = ev.until(lambda b: any(r["name"] == NAME and r["bytes"] == len(data) for r in b["recordings"]))
                self.assertTrue(next(r for r in got["recordings"] if r["name"] == NAME)["live"])
        # once it stops growing it is no longer live, and an event says so
        got = ev.until(lambda b: any(r["name"] == NAME and not r["live"] for r in b["recordings"]), timeout=60)
        self.assertEqual(next(r for r in got["recordings"] if r["name"] == NAME)["bytes"], sizes[-1])

    def test_sidecar_not_complete_means_live(self):
        data = words(random_pairs(1000, seed=5))
        with open(self.path(NAME), "wb") as f:
            f.write(data)
        old = time.time() - 3600
        os.utime(self.path(NAME), (old, old))
        v = self.viewer()

        def running():
            # server rewrites a running stream's sidecar every second
            write_sidecar(self.dir, NAME, rate=1000.0, complete=False)
            r = v.listing()[0][NAME]
            return r["live"] and r["complete"] is False
        wait_for(running, timeout=60, step=0.5, what="live while the sidecar says not complete")
        # a sidecar no longer rewritten belongs to a receiver that is gone
        wait_for(lambda: not v.listing()[0][NAME]["live"], timeout=60, what="not live once the sidecar is stale")
        self.assertIs(v.listing()[0][NAME]["complete"], False)
        wait_for(running, timeout=60, step=0.5, what="live again")
        write_sidecar(self.dir, NAME, rate=1000.0, complete=True)
        wait_for(lambda: not v.listing()[0][NAME]["live"] and v.listing()[0][NAME]["complete"], timeout=30,
                 what="not live once complete")

    def test_truncated_deleted_and_replaced(self):
        data = words(random_pairs(100000, seed=6))
        with open(self.path(NAME), "wb") as f:
            f.write(data)
        keep = words(random_pairs(5000, seed=7))
        with open(self.path(OTHER), "wb") as f:
            f.write(keep)
        v = self.viewer()
        v.caught_up(NAME, 100000)

        os.truncate(self.path(NAME), 30000 * 4 + 2)
        body = v.caught_up(NAME, 30000)
        self.check_grid(body, data[:30000 * 4], 1000, 0, 30000)
        self.assertIn(f"{NAME} was truncated from 400000 to 120002 bytes", body["notice"])
        wait_for(lambda: "truncated from 400000 to 120002 bytes" in v.listing()[0][NAME].get("notice", ""),
                 timeout=30, what="notice in the listing")

        # another file renamed over it
        new = words(random_pairs(40000, seed=8))
        with open(self.path("incoming.tmp"), "wb") as f:
            f.write(new)
        os.rename(self.path("incoming.tmp"), self.path(NAME))
        body = v.caught_up(NAME, 40000)
        self.check_grid(body, new, 1000, 0, 40000)
        self.assertIn("replaced by another file", body["notice"])

        os.unlink(self.path(NAME))
        st, body = v.envelope(NAME)
        self.assertEqual(st, 404)
        self.assertEqual(body["error"], f"{NAME} has disappeared (deleted or renamed)")
        wait_for(lambda: NAME not in v.listing()[0], timeout=30, what="gone from the listing")
        st, body = v.envelope(NAME)
        self.assertEqual((st, body["error"]), (404, f"{NAME} has disappeared (deleted or renamed)"))
        self.assertIsNone(v.proc.poll())
        self.check_grid(v.caught_up(OTHER, 5000), keep, 1000, 0, 5000)

    def test_refuses_bad_names_and_parameters(self):
        outside = tempfile.mkdtemp(prefix="waveview-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        inner = os.path.join(outside, "dir")
        self.dir = inner
        os.mkdir(inner)
        data = words(random_pairs(1000, seed=9))
        for p in (os.path.join(inner, NAME), os.path.join(outside, NAME), os.path.join(outside, OTHER)):
            with open(p, "wb") as f:
                f.write(data)
        os.symlink(os.path.join(outside, OTHER), os.path.join(inner, OTHER))  # leads out of DIR
        os.mkdir(os.path.join(inner, "2024-03-05_070810.bin"))
        with open(os.path.join(inner, "notes.bin"), "wb") as f:
            f.write(data)

        def snapshot():
            return sorted((e.name, e.stat(follow_symlinks=False).st_size, e.stat(follow_symlinks=False).st_mtime_ns)
                          for e in os.scandir(inner))
        before = snapshot()
        v = self.viewer()
        recs, _ = v.listing()
        self.assertEqual(list(recs), [NAME])
        for name in ["../x", "a/b", "..", ".", "", "x.bin", "notes.bin", "2024-03-05_070809.sigmf-meta",
                     "../" + NAME, "dir/../" + NAME, NAME + "/", "/" + NAME, OTHER, "2024-03-05_070810.bin",
                     "2024-03-05_070811.bin", "..%2F" + NAME]:
            with self.subTest(name=name):
                st, body = v.envelope(name)
                self.assertEqual(st, 404, body)
                self.assertTrue(body["error"], body)
        for path in ["/api/nothing", "/../" + NAME, "/" + NAME, "/api/envelope/" + NAME]:
            with self.subTest(path=path):
                st, body = v.get(path)
                self.assertEqual(st, 404)
                self.assertTrue(body["error"])
        for params, word in [
            ({"points": "0"}, "points"), ({"points": "-1"}, "points"), ({"points": "abc"}, "points"),
            ({"points": "1.5"}, "points"), ({"points": "100001"}, "points"), ({"points": ""}, "points"),
            ({"from": "abc"}, "from"), ({"from": "nan"}, "from"), ({"to": "inf"}, "to"), ({"to": "1e999"}, "to"),
            ({"from": "5", "to": "5"}, "from must be less than to"), ({"from": "10", "to": "2"}, "from must"),
            ({"from": "-1", "to": "-2"}, "from must"),
        ]:
            with self.subTest(params=params):
                st, body = v.envelope(NAME, **params)
                self.assertEqual(st, 400, body)
                self.assertIn(word, body["error"])
        st, body = v.get("/api/envelope")
        self.assertEqual(st, 400)
        self.assertIn("name: missing", body["error"])
        # the page and the event stream are there, and nothing was written into DIR
        with urllib.request.urlopen(v.url + "/", timeout=30) as r:
            self.assertIn(b"<canvas", r.read())
        ev = Events(v.url)
        ev.until(lambda b: [r["name"] for r in b["recordings"]] == [NAME])
        ev.close()
        self.check_grid(v.caught_up(NAME, 1000), data, 1000, 0, 1000)
        self.assertIn("waveview: stopped", v.stop())
        self.assertEqual(v.proc.returncode, 0)
        self.assertEqual(snapshot(), before)

    def assert_answers(self, v, what=""):
        """The viewer is still there and answers a plain request."""
        self.assertIsNone(v.proc.poll(), f"waveview ended after {what}: {log_text(v.log)}")
        st, body = v.envelope(NAME, points=1)
        self.assertEqual((st, body.get("count")), (200, 1), what)

    def assert_json_error(self, what, reply, status, message):
        """An error reply: the status, a JSON body that is {"error": message} exactly,
        and no exception's text anywhere."""
        st, headers, body = reply
        self.assertEqual(st, status, (what, body[:300]))
        self.assertEqual(headers.get("content-type"), "application/json", what)
        self.assertNotIn("exception_what", headers, what)
        self.assertEqual(json.loads(body), {"error": message}, what)

    def test_hostile_requests(self):
        with open(self.path(NAME), "wb") as f:
            f.write(words(random_pairs(1000, seed=30)))
        v = self.viewer()
        port = v.url.rsplit(":", 1)[1]
        good = f"Host: 127.0.0.1:{port}\r\n".encode()

        def get(target, host=good):
            return b"GET " + target + b" HTTP/1.1\r\n" + host + b"\r\n"

        def batch(body, host=good):
            return (b"POST /api/envelopes HTTP/1.1\r\n" + host +
                    b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        names = " (names look like YYYY-MM-DD_HHMMSS.bin)"
        foreign = "' is not a name of this viewer (IP addresses and localhost are; others with --allow-host NAME)"
        n = NAME.encode()
        cases = [
            # not UTF-8 in the path, a parameter, a name: escaped, U+FFFD for each byte that is not
            (get(b"/%FF"), 404, "not found: /\ufffd"),
            (get(b"/x%C3%28y"), 404, "not found: /x\ufffd(y"),
            (get(b"/api/envelope?name=%FF"), 404, "no recording named '\ufffd'" + names),
            (get(b"/api/envelope?name=" + n + b"%00%01%22%5C%0A"), 404,
             f"no recording named '{NAME}\x00\x01\"\\\n'" + names),
            (get(b"/api/envelope?name=" + n + b"&points=%FE1"), 400,
             "points: not a whole number from 1 to 100000: '\ufffd1'"),
            (get(b"/api/envelope?name=" + n + b"&from=%E2%82"), 400, "from: not a finite number: '\ufffd'"),
            # a Host that is not this viewer's: another name, and names that lead here
            # (DNS rebinding: a page of that site reading this one)
            (get(b"/api/recordings", b"Host: evil.example\r\n"), 421, "Host: 'evil.example" + foreign),
            (get(b"/api/recordings", f"Host: rebind.attacker.example:{port}\r\n".encode()), 421,
             f"Host: 'rebind.attacker.example:{port}" + foreign),
            (get(b"/api/envelope?name=" + n, f"Host: 127.0.0.1.nip.io:{port}\r\n".encode()), 421,
             f"Host: '127.0.0.1.nip.io:{port}" + foreign),
            (get(b"/", b"Host: localhost.evil.example\r\n"), 421, "Host: 'localhost.evil.example" + foreign),
            (get(b"/api/recordings", b"Host: ev\xffil\x01\"\r\n"), 421, "Host: 'ev\ufffdil\x01\"" + foreign),
            (get(b"/api/recordings", b""), 400, "Host: missing (an HTTP/1.1 request names its host)"),
            (get(b"/api/recordings", good + b"Host: evil.example\r\n"), 400, "Host: more than one"),
            (batch(b'[{"name": "x"}]', b"Host: evil.example\r\n"), 421, "Host: 'evil.example" + foreign),
            # a batch of too many points, nested too deep
            (batch(json.dumps([{"name": NAME, "points": 100000}] * 64).encode()), 400,
             "body: 6400000 points asked in all, at most 524288 in one request"),
            (batch(json.dumps([{"name": NAME, "points": 8192}] * 63 + [{"name": NAME, "points": 8193}]).encode()),
             400, "body: 524289 points asked in all, at most 524288 in one request"),
            (batch(b"[" * 100000 + b"]" * 100000), 400, "body: nested deeper than 64 levels"),
            (batch(b'[{"name": "x", "to": ' + b"[" * 70 + b"]" * 70 + b"}]"), 400,
             "body: nested deeper than 64 levels"),
            # a body where none is taken, or in a form that is not taken
            (b"POST /api/recordings HTTP/1.1\r\n" + good + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
             404, "not found: /api/recordings"),
            (b"DELETE /api/envelope?name=" + n + b" HTTP/1.1\r\n" + good + b"Content-Length: 1\r\n\r\nx", 404,
             "not found: /api/envelope"),
            (b"POST /api/envelopes HTTP/1.1\r\n" + good +
             b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 4\r\n\r\n--b-", 415,
             "body: a JSON array expected, not multipart/form-data"),
            # a request line or headers without end
            (b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\n" + good + b"\r\n", 414,
             "request line: longer than 8192 bytes"),
            (b"GET / HTTP/1.1\r\n" + good + b"".join(b"X-%d: %s\r\n" % (i, b"b" * 100) for i in range(5000)) + b"\r\n",
             400, "not a request this viewer takes (HTTP status 400)"),
        ]
        for request, status, message in cases:
            what = repr(request[:100])
            with self.subTest(request=what):
                self.assert_json_error(what, http_raw(v.url, request), status, message)
                self.assert_answers(v, what)
        # in a batch, a name's text comes back escaped in its entry
        odd = 'a\x01"\\\u00e9'
        st, body = v.envelopes([{"name": odd}])
        self.assertEqual((st, body), (200, {"envelopes": [
            {"name": odd, "status": 404, "error": f"no recording named '{odd}'" + names}]}))
        # HTTP/1.0 may leave the Host out; byte ranges are not served (every range
        # asked would be a copy of the whole reply)
        st, headers, body = http_raw(v.url, b"GET /api/envelope?name=" + n + b"&points=1 HTTP/1.0\r\n\r\n")
        self.assertEqual((st, json.loads(body)["count"]), (200, 1))
        ranges = b"Range: bytes=" + b",".join(b"0-" for _ in range(2500)) + b"\r\n"
        st, headers, body = http_raw(v.url, get(b"/api/envelope?name=" + n + b"&points=1000", good + ranges))
        self.assertEqual((st, headers["content-type"], len(json.loads(body)["a_min"])), (200, "application/json", 1000))
        self.assertNotIn("content-range", headers)
        self.assert_answers(v)

    def test_allowed_host_names(self):
        with open(self.path(NAME), "wb") as f:
            f.write(words(random_pairs(1000, seed=31)))
        v = self.viewer("--allow-host", "Scope.Lab", "--allow-host=other.lab")
        port = v.url.rsplit(":", 1)[1]
        for host, status in [("scope.lab", 200), (f"SCOPE.LAB:{port}", 200), ("other.lab", 200),
                             (f"[::1]:{port}", 200), ("localhost", 200), (f"192.0.2.7:{port}", 200),
                             ("evil.lab", 421), ("scope.lab.evil.example", 421), ("lab", 421)]:
            with self.subTest(host=host):
                st, headers, body = http_raw(v.url, f"GET /api/recordings HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                self.assertEqual(st, status, body)
                self.assertIn("error" if status != 200 else "recordings", json.loads(body))
        self.assert_answers(v)

    def test_large_bodies_are_refused_unread(self):
        with open(self.path(NAME), "wb") as f:
            f.write(words(random_pairs(1000, seed=32)))
        # ASan's quarantine would hold on to what the viewer freed
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8")
        v = self.viewer(env=env)
        port = v.url.rsplit(":", 1)[1]
        post = f"POST /api/envelopes HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
        mib = b" " * (1 << 20)
        bomb = zlib.compressobj(9, zlib.DEFLATED, 31)  # gzip
        gz = bomb.compress(b" " * (64 << 20)) + bomb.flush()
        larger = "body: larger than 1048576 bytes"
        uncut = ("body: not read whole (cut short, not decodable in its Content-Encoding, or the request longer "
                 "than one may be)")
        for what, head, body, status, message in [
            ("chunked, 64 MiB", post + "Transfer-Encoding: chunked\r\n\r\n",
             (b"100000\r\n" + mib + b"\r\n" for _ in range(64)), 413, larger),
            ("Content-Length of 1 TB", post + "Content-Length: 1000000000000\r\n\r\n", (mib for _ in range(64)), 413,
             larger),
            ("gzip of 64 MiB", post + f"Content-Encoding: gzip\r\nContent-Length: {len(gz)}\r\n\r\n", [gz], 413,
             larger),
            ("chunked in 1-byte chunks", post + "Transfer-Encoding: chunked\r\n\r\n",
             (b"1\r\n \r\n" * 65536 for _ in range(64)), 400, uncut),
            ("a chunk size without end", post + "Transfer-Encoding: chunked\r\n\r\n", (b"0" * (1 << 20) for _ in range(64)),
             400, uncut),
            ("chunked, 64 MiB, where no body is taken",
             f"POST /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\n",
             (b"100000\r\n" + mib + b"\r\n" for _ in range(64)), 404, "not found: /api/events"),
        ]:
            with self.subTest(body=what):
                before = peak_kb(v.proc.pid)
                reply = http_raw(v.url, head.encode(), body)
                self.assert_json_error(what, reply, status, message)
                self.assertEqual(reply[1].get("connection"), "close", what)
                # had it been read whole, 64 MiB more at the least
                self.assertLess(peak_kb(v.proc.pid) - before, 16 << 10, what)
                self.assert_answers(v, what)
        # 1 MiB is taken, whether chunked or not
        full = json.dumps([{"name": NAME, "points": 1}]).encode()
        full = full[:-1] + b" " * ((1 << 20) - len(full)) + b"]"
        for head in (f"Content-Length: {len(full)}\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n"):
            chunks = [full] if "Length" in head else [b"%x\r\n" % (1 << 19) + full[:1 << 19] + b"\r\n",
                                                       b"%x\r\n" % (1 << 19) + full[1 << 19:] + b"\r\n0\r\n\r\n"]
            st, headers, body = http_raw(v.url, (post + head).encode(), chunks)
            self.assertEqual((st, json.loads(body)["envelopes"][0]["count"]), (200, 1), head)

    def test_deep_and_large_sidecars(self):
        meta = NAME[:-4] + ".sigmf-meta"
        with open(self.path(NAME), "wb") as f:
            f.write(words(random_pairs(1000, seed=33)))
        with open(self.path(meta), "w") as f:
            f.write(nested_sidecar(100000))
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8")
        v = self.viewer(env=env)
        r = v.listing()[0][NAME]
        self.assertEqual((r["sidecar"], r["sidecar_error"], r["sample_rate"]),
                         (True, f"{meta}: nested deeper than 64 levels", None))
        self.assert_answers(v, "a sidecar 100000 deep at the start")
        # planted while it runs: 1000000 deep, and 16 MiB of empty objects (490 MB
        # as a document)
        empties = (16 << 20) - 100
        large = '{"global": {"core:sample_rate": 1000.0}, "annotations": [' + "{}," * (empties // 3) + "{}]}"
        self.assertLessEqual(len(large), 16 << 20)
        for i, (text, error, rate) in enumerate([(nested_sidecar(1000000), "nested deeper than 64 levels", None),
                                                 (large, None, 1000.0)]):
            name = f"2024-03-05_07081{i}.bin"
            before = peak_kb(v.proc.pid)
            with open(self.path(name), "wb") as f:
                f.write(words(random_pairs(1000, seed=34 + i)))
            write_raw = self.path(name[:-4] + ".sigmf-meta")
            with open(write_raw + ".tmp", "w") as f:
                f.write(text)
            os.rename(write_raw + ".tmp", write_raw)
            r = wait_for(lambda: v.listing()[0].get(name, {}).get("sidecar") and v.listing()[0][name], timeout=60,
                         what=f"{name} listed with its sidecar")
            self.assertEqual((r.get("sidecar_error"), r["sample_rate"], r["losses"]),
                             (error and f"{name[:-4]}.sigmf-meta: {error}", rate, 0))
            self.assertLess(peak_kb(v.proc.pid) - before, 100 << 10, name)
            self.assert_answers(v, name)

    def test_planted_numbers_never_reach_a_reply_as_inf_or_nan(self):
        # Sidecars planted with rates no reader takes and stream indices and losses past any stream:
        # every reply of every endpoint is JSON that a strict parser takes, the rate is not known,
        # and a tone stays a tone rather than -300 dB of silence.
        def strict(raw):
            def refuse(c):
                raise ValueError(f"{c} in a reply")
            return json.loads(raw, parse_constant=refuse)

        def fetch(path, data=None, **params):
            q = ("?" + urllib.parse.urlencode(params)) if params else ""
            try:
                with urllib.request.urlopen(urllib.request.Request(v.url + path + q, data=data), timeout=60) as r:
                    return r.status, strict(r.read())
            except urllib.error.HTTPError as e:
                return e.code, strict(e.read())

        top = 2**64 - 1
        tone = [(round(4000 * math.sin(i * 0.3)), round(2000 * math.cos(i * 0.05))) for i in range(20000)]
        planted = {}
        for i, (g_rate, s_rate) in enumerate([(1e-310, 1e-310), (1e308, 1e308), (1e-310, 1e308), (5e-324, 1e300)]):
            name = f"2024-03-05_07080{i}.bin"
            with open(self.path(name), "wb") as f:
                f.write(words(tone))
            meta = json.loads(sidecar(name, rate=1000.0, complete=True, losses=[(10000, top, "count overrun")]))
            meta["global"]["core:sample_rate"] = g_rate
            meta["captures"][0]["wavepath:sample_rate"] = s_rate
            meta["captures"].append({"core:sample_start": 10000, "core:global_index": top,
                                     "wavepath:sample_rate": s_rate, "wavepath:time": 1e300})
            with open(self.path(name[:-4] + ".sigmf-meta"), "w") as f:
                f.write(json.dumps(meta))
            planted[name] = (g_rate, s_rate)
        v = self.viewer()
        for name in planted:
            v.caught_up(name, 20000)
        st, listing = fetch("/api/recordings")
        self.assertEqual(st, 200)
        events = urllib.request.urlopen(v.url + "/api/events", timeout=60)
        self.addCleanup(events.close)
        line = b""
        while not line.startswith(b"data: "):
            line = events.readline()
            self.assertTrue(line, "the event stream ended")
        self.assertEqual({r["name"] for r in strict(line[6:])["recordings"]} & set(planted), set(planted))
        recs = {r["name"]: r for r in listing["recordings"]}
        for name, rates in planted.items():
            with self.subTest(rates=rates):
                window = {"name": name, "from": 0, "to": 20000}
                replies = [fetch("/api/envelope", name=name), fetch("/api/envelope", name=name, **{"from": 1e-300}),
                           fetch("/api/envelopes", data=json.dumps([{"name": name}, {"name": name,
                                                                                     "from": 1e308}]).encode()),
                           fetch("/api/samples", name=name, **{"from": 9990, "to": 10010}),
                           fetch("/api/stats", **window), fetch("/api/timeline", **window),
                           fetch("/api/spectrum", nfft=256, **window),
                           fetch("/api/spectrum", nfft=256, name=name, **{"from": 10000, "to": 20000})]
                for st, body in replies:
                    self.assertIn(st, (200, 400), body)
                self.assertEqual((recs[name]["sample_rate"], recs[name]["duration"]), (None, None))
                st, sp = replies[-1]
                self.assertEqual((st, sp["unit"], sp["sample_rate"]), (200, "cycles/sample", None), sp)
                self.assertGreater(max(sp["a_db"]), -100, "a tone, not silence")

    def test_folder_name_not_utf8(self):
        base = os.path.realpath(tempfile.mkdtemp(prefix="waveview-"))
        self.addCleanup(shutil.rmtree, base, True)
        d = os.path.join(os.fsencode(base), b"rec-\xff\xfe")
        os.mkdir(d)
        with open(os.path.join(d, NAME.encode()), "wb") as f:
            f.write(words(random_pairs(1000, seed=35)))
        v = Viewer(os.fsdecode(d))
        self.addCleanup(v.close)
        shown = base + "/rec-\ufffd\ufffd"
        recs, body = v.listing()
        self.assertEqual((body["dir"], list(recs)), (shown, [NAME]))
        st, body = v.envelope("2024-03-05_070810.bin")
        self.assertEqual((st, body), (404, {"error": f"no recording named '2024-03-05_070810.bin' in {shown}"}))
        ev = Events(v.url)
        self.assertEqual(ev.until(lambda b: True)["dir"], shown)
        ev.close()
        self.assert_answers(v)
        self.assertIn("waveview: stopped", v.stop())
        self.assertEqual(v.proc.returncode, 0)

    def test_memory_stays_bounded_on_a_large_file(self):
        # 1 GiB, sparse: zeros, with a few spikes at known places
        n = 256 << 20
        spikes = {12345: (8000, -3), n // 2 + 1: (-8100, 9), n - 1: (5, 7777)}
        with open(self.path(NAME), "wb") as f:
            f.truncate(n * 4)
            for i, (a, b) in spikes.items():
                f.seek(4 * i)
                f.write(struct.pack("<hh", a, b))
        # ASan's quarantine would hold on to what the viewer freed
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8")
        v = self.viewer(env=env)
        body = v.caught_up(NAME, n, points=4)
        self.assertEqual(body["step"], 1 << 26)
        self.assertEqual(body["a_max"], [8000, 0, 0, 5])
        self.assertEqual(body["a_min"], [0, 0, -8100, 0])
        self.assertEqual(body["b_max"], [0, 0, 9, 7777])
        self.assertEqual(body["b_min"], [-3, 0, 0, 0])
        # a fine window in the old part, read from the file
        body = v.caught_up(NAME, n, **{"from": 12000, "to": 13000, "points": 1000})
        self.assertEqual(body["step"], 1)
        self.assertEqual(body["a_max"][12345 - 12000], 8000)
        self.assertEqual(sum(body["a_max"]), 8000)
        peak = int(next(l for l in read(f"/proc/{v.proc.pid}/status").splitlines()
                        if l.startswith("VmHWM:")).split()[1])
        self.assertLess(peak, 160 * 1024, f"peak resident {peak} kB for a {n * 4 >> 20} MiB file")


class EventStreams(unittest.TestCase):
    """The event stream that follows changes, and the bound on open streams."""
    setUp, path, viewer = WaveviewTest.setUp, WaveviewTest.path, WaveviewTest.viewer

    def stream(self, url, path):
        """A raw event stream: its socket and a reader of its events (name, parsed data)."""
        host, port = url.split("//")[1].split(":")
        s = socket.create_connection((host, int(port)), timeout=60)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
        return s

    def test_changes_name_only_what_changed(self):
        for k in range(50):
            with open(self.path(f"2024-01-01_0000{k:02d}.bin"), "wb") as f:
                f.write(words([(k, -k)] * 10))
            os.utime(self.path(f"2024-01-01_0000{k:02d}.bin"), (1e9, 1e9))
        v = self.viewer()
        url = v.url
        stream = Events(url, "/api/events?changes=1")
        self.addCleanup(stream.close)
        events = stream.q
        event, first = events.get(timeout=60)
        self.assertEqual(event, "recordings")
        self.assertEqual(len(first["recordings"]), 50)
        self.assertEqual(first["version"], v.listing()[1]["version"])

        with open(self.path(NAME), "wb") as f:
            f.write(words([(1, 2)] * 100))
        os.unlink(self.path("2024-01-01_000007.bin"))
        seen, removed = {}, set()
        deadline = time.monotonic() + 60
        while (NAME not in seen or not removed) and time.monotonic() < deadline:
            event, body = events.get(timeout=60)
            self.assertEqual(event, "changes", body)
            self.assertGreater(body["version"], first["version"])
            seen.update({r["name"]: r for r in body["recordings"]})
            removed.update(body["removed"])
        # the old files never change: only the new one is sent, and the deleted one named
        self.assertEqual(list(seen), [NAME])
        self.assertEqual(seen[NAME]["bytes"], 400)
        self.assertEqual(removed, {"2024-01-01_000007.bin"})
        recs, listing = v.listing()
        self.assertEqual(len(recs), 50)
        self.assertIn("2024-01-01_000007.bin", listing["gone"])

    def test_open_streams_are_bounded_and_never_hold_other_requests(self):
        with open(self.path(NAME), "wb") as f:
            f.write(words(random_pairs(5000, 3)))
        v = self.viewer()
        most, extra = 512, 40
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(most + extra):
            socks.append(self.stream(v.url, "/api/events"))
        heads = []
        for s in socks:
            head = b""
            while b"\r\n\r\n" not in head:
                got = s.recv(4096)
                if not got:
                    break
                head += got
            heads.append(head)
        status = [h.split(b" ", 2)[1] for h in heads]
        self.assertEqual(status.count(b"200"), most)
        self.assertEqual(status.count(b"503"), extra)
        # each refusal says why, and ends its connection
        for s, h in ((s, h) for s, h, st in zip(socks, heads, status) if st == b"503"):
            self.assertIn(b"Connection: close", h)
            body = h.split(b"\r\n\r\n", 1)[1]
            while True:
                got = s.recv(4096)
                if not got:
                    break
                body += got
            self.assertIn("too many open event streams", json.loads(body)["error"])
        # with every stream it takes open, the API still answers
        self.assertEqual(v.listing()[0][NAME]["bytes"], 20000)
        st, body = v.envelopes([{"name": NAME, "points": 100}])
        self.assertEqual(st, 200, body)
        self.assertEqual(body["envelopes"][0]["samples"], 5000)
        # streams closed free their places
        for s in socks[:10]:
            s.close()

        def accepted():
            s = self.stream(v.url, "/api/events")
            head = s.recv(4096)
            s.close()
            return head.startswith(b"HTTP/1.1 200")
        wait_for(accepted, timeout=60, step=0.2, what="a place for a new stream")


class Access(unittest.TestCase):
    """--token-file: the recordings only for those who may read the token file."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="waveview-access-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data)
        with open(os.path.join(self.data, NAME), "wb") as f:
            f.write(words(random_pairs(1000, seed=41)))
        self.token_file = os.path.join(self.dir, "token")
        if os.geteuid() == 0:
            # a folder of another group, as the receiver's is: the token takes it
            os.chown(self.dir, -1, 65534)

    def raw(self, v, target, *headers):
        port = v.url.rsplit(":", 1)[1]
        head = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()
        return http_raw(v.url, head + b"".join(h.encode() + b"\r\n" for h in headers) + b"\r\n")

    def test_token_made_kept_in_a_cookie_and_asked_of_every_request(self):
        for how in ("option", "environment"):
            with self.subTest(how=how):
                if os.path.exists(self.token_file):
                    os.unlink(self.token_file)
                if how == "option":
                    v = Viewer(self.data, "--token-file", self.token_file)
                else:
                    v = Viewer(self.data, env=dict(os.environ, WAVEVIEW_TOKEN_FILE=self.token_file))
                self.addCleanup(v.close)
                st = os.stat(self.token_file)
                self.assertEqual(oct(st.st_mode & 0o777), "0o640")
                self.assertEqual(st.st_gid, os.stat(self.dir).st_gid)
                token = read(self.token_file).strip()
                self.assertRegex(token, "^[0-9a-f]{64}$")
                port = v.url.rsplit(":", 1)[1]
                cookie = f"waveview-token-{port}"
                good = f"Cookie: other=1; {cookie}={token}"
                q = f"?name={NAME}&from=0&to=100"
                refused = "this viewer shows its recordings only to those who may read " + self.token_file
                cases = [
                    # the page and its worker hold no recording: served, so that they can say what is missing
                    ("/", (), 200),
                    ("/events-worker.js", (), 200),
                    ("/api/recordings", (), 401),
                    ("/api/envelope" + q, (), 401),
                    ("/api/samples" + q, (), 401),
                    ("/api/spectrum" + q + "&nfft=16", (), 401),
                    ("/api/stats" + q, (), 401),
                    ("/api/timeline" + q, (), 401),
                    ("/api/events", (), 401),
                    ("/api/recordings?token=" + token, (), 401),  # the address carries it to the page alone
                    ("/api/recordings", (f"Cookie: {cookie}={token[:-1]}",), 401),
                    ("/api/recordings", (f"Cookie: {cookie}={token}0",), 401),
                    ("/api/recordings", (f"Cookie: waveview-token-1={token}",), 401),  # another port's
                    ("/api/recordings", (f"Authorization: Basic {token}",), 401),
                    ("/api/recordings", (good,), 200),
                    ("/api/samples" + q, (good,), 200),
                    ("/api/spectrum" + q + "&nfft=16", (good,), 200),
                    ("/api/recordings", (f"Authorization: Bearer {token}",), 200),
                ]
                for target, headers, status in cases:
                    with self.subTest(target=target, headers=headers):
                        got, h, body = self.raw(v, target, *headers)
                        self.assertEqual(got, status, body[:200])
                        if status == 401:
                            self.assertEqual(h["www-authenticate"], 'Bearer realm="waveview"')
                            self.assertIn(refused, json.loads(body)["error"])
                # the address with the token: the cookie set, and back to the page without it
                got, h, _ = self.raw(v, "/?token=" + token)
                self.assertEqual((got, h["location"]), (303, "/"))
                self.assertEqual(h["set-cookie"],
                                 f"{cookie}={token}; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict")
                got, h, body = self.raw(v, "/?token=" + "0" * 64)
                self.assertEqual(got, 403)
                self.assertNotIn("set-cookie", h)
                # never written to the log
                log = v.stop()
                self.assertNotIn(token, log)
                self.assertIn(f"waveview: only for those who may read {self.token_file}: open "
                              f"{v.url}/?token= followed by its contents", log)
                self.assertIn(f"waveview: made {self.token_file}, a new token", log)

    def test_token_files_refused(self):
        """A token file that would show the recordings to others, or that is not a token file."""
        def fifo(p):
            os.mkfifo(p, 0o600)

        def link(p):
            with open(p + ".real", "w") as f:
                f.write("a" * 64)
            os.chmod(p + ".real", 0o600)
            os.symlink(p + ".real", p)

        def text(content, mode=0o640):
            def make(p):
                with open(p, "w") as f:
                    f.write(content)
                os.chmod(p, mode)
            return make
        cases = [
            (text("a" * 64, 0o644), "readable by every user"),
            (text("a" * 31), "not a token"),
            (text("a" * 40 + " b" * 10), "not a token"),
            (text("a" * 5000), "not a token file"),
            (fifo, "not a regular file"),
            (link, "Too many levels of symbolic links"),
            (os.mkdir, "not a regular file"),
        ]
        for i, (make, message) in enumerate(cases):
            with self.subTest(message=message, case=i):
                p = os.path.join(self.dir, f"t{i}")
                make(p)
                r = subprocess.run(host_cmd("waveview", "--port", "0", "--token-file", p, self.data),
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("serving", r.stdout)
        # --make-token makes the file and ends; again, it leaves it as it is
        p = os.path.join(self.dir, "made")
        for _ in range(2):
            r = subprocess.run(host_cmd("waveview", "--make-token", "--token-file", p), capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn(read(p).strip(), r.stdout + r.stderr)
        self.assertEqual(oct(os.stat(p).st_mode & 0o777), "0o640")
        r = subprocess.run(host_cmd("waveview", "--make-token"), capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)


class Fairness(unittest.TestCase):
    def test_trickling_heads_leave_workers_for_others(self):
        """One client (127.0.0.2) opens more connections than the viewer has workers and trickles a
        request head into each: those past its share are refused at once (429), the others closed once
        their head is late, and meanwhile another client (127.0.0.1) is answered again and again."""
        d = tempfile.mkdtemp(prefix="waveview-fair-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, NAME), "wb") as f:
            f.write(words(random_pairs(1000, seed=40)))
        v = Viewer(d)
        self.addCleanup(v.close)
        port = int(v.url.rsplit(":", 1)[1])
        n = 700  # the viewer has 576 workers
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            s.send(b"GET /api/recordings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            socks.append(s)
        ended = {}  # index: what the viewer sent before it closed
        stop = threading.Event()

        def trickle():
            while not stop.is_set() and len(ended) < n:
                for i, s in enumerate(socks):
                    if i in ended:
                        continue
                    try:
                        got = s.recv(4096)
                        ended[i] = got
                        continue
                    except BlockingIOError:
                        pass
                    except OSError:
                        ended[i] = b""
                        continue
                    try:
                        s.send(b"x")
                    except BlockingIOError:
                        pass
                    except OSError:
                        ended[i] = b""
                stop.wait(0.5)
        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        self.addCleanup(t.join, 60)
        self.addCleanup(stop.set)
        # the other client: each answer well before a worker held by a trickling head would be
        # free (20 s, the time a whole request may take)
        for _ in range(5):
            with urllib.request.urlopen(v.url + "/api/recordings", timeout=15) as r:
                self.assertEqual(r.status, 200)
                self.assertIn(NAME, [x["name"] for x in json.loads(r.read())["recordings"]])
        wait_for(lambda: len(ended) == n, timeout=120, step=0.5, what="every trickling connection ended")
        refused = [e for e in ended.values() if e.startswith(b"HTTP/1.1 429 ")]
        self.assertGreater(len(refused), 0)
        self.assertLess(len(refused), n)
        for e in refused:
            self.assertIn(b"\r\nRetry-After: 1\r\n", e)
            self.assertIn(b"too many connections from this address", e)


class LiveScript(unittest.TestCase):
    """make live: the simulated board streams into server with the viewer open,
    until Ctrl-C, which stops everything it started."""

    def test_streams_until_interrupted(self):
        d = tempfile.mkdtemp(prefix="live-")
        self.addCleanup(shutil.rmtree, d, True)
        out_path = os.path.join(d, "out")
        env = dict(os.environ, LIVE_DIR=os.path.join(d, "rec"), WAVEPATH_BIN=HOST_BIN, WAVEVIEW_PORT="0",
                   SERVER_PORT="")
        with open(out_path, "wb") as out:
            p = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "live.sh")], env=env, stdout=out,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
        # boardsim polls at the highest real-time priority: on a busy machine
        # the script's own waits run slowly beside it
        try:
            line = wait_for(lambda: next((l for l in read(out_path).splitlines() if l.startswith("viewer: ")), None)
                            or p.poll() is not None, timeout=300, what="the viewer's address")
        except AssertionError as e:
            raise AssertionError(f"{e}; the script said: {read(out_path)}") from None
        self.assertIsNot(line, True, read(out_path))
        url = line.split(" ", 1)[1].rstrip("/")

        def recording():
            with urllib.request.urlopen(url + "/api/recordings", timeout=60) as r:
                recs = json.loads(r.read())["recordings"]
            return recs[0] if len(recs) == 1 and recs[0]["live"] and recs[0]["bytes"] > 0 and recs[0] else None
        first = wait_for(recording, timeout=120, step=0.1, what="a live recording")
        wait_for(lambda: (recording() or first)["bytes"] > first["bytes"], timeout=120, step=0.1, what="growth")
        self.assertGreater(len([q for q, state, _, grp in processes() if grp == p.pid and state != "Z"]), 4)

        os.killpg(p.pid, signal.SIGINT)
        p.wait(timeout=60)
        out = read(out_path)
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("live: stopped", out)
        self.assertIn(f"live: streaming a sine (decimation 1024) into {d}/rec", out)
        wait_for(lambda: not [q for q, state, _, grp in processes() if grp == p.pid and state != "Z"],
                 timeout=30, what="every process it started to end")
        self.assertEqual([f for f in os.listdir(d + "/rec") if not f.endswith((".bin", ".sigmf-meta", ".minmax"))], [])
        # a framed stream, version 2: each segment says what measured its time
        metas = [f for f in os.listdir(d + "/rec") if f.endswith(".sigmf-meta")]
        self.assertEqual(len(metas), 1)
        with open(os.path.join(d, "rec", metas[0])) as f:
            meta = json.load(f)
        self.assertEqual(meta["global"]["wavepath:stream"], "framed")
        self.assertTrue(meta["captures"] and all("wavepath:time_source" in c for c in meta["captures"]), meta)
        self.assertFalse(os.path.exists(f"/dev/shm/boardmem-live-{p.pid}"))


if __name__ == "__main__":
    main()
