"""A range taken out as a SigMF recording (wavetool cut, the viewer's /api/export) and a level's
crossing found (wavetool find, /api/find), on a recording that a real receiver wrote from a framed
stream with losses: read back by a reader of our own from SigMF's archive and metadata rules, and
held to numpy's brute force."""
import datetime
import http.client
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

import numpy as np

import sigmf
from common import Server, host_cmd, main, read
from test_explore import Viewer
from test_recording import END, clock_frame, frame, loss_frame, send, start_frame, samples_frame

DEC = 64
RATE = 125e6 / DEC
N = 64 * 400 + 23          # whole summary buckets and a tail without a record
LOSS1, LOST1 = 10000, 40   # an exact loss: 40 samples, counted
LOSS2 = 18000              # a stall: a lower bound, the segment after it timed by the board's clock
NS0, NS2 = 5_000_000_000, 5_400_000_000


def planted(n):
    """Channel A: noise that crosses small levels everywhere. Channel B: 0, with crossings above 100
    planted at the first sample, the last, inside one bucket (a single sample), and right after a loss."""
    rng = np.random.default_rng(31)
    a = rng.integers(-100, 101, n).astype(np.int16)
    b = np.zeros(n, dtype=np.int16)
    b[0] = 500
    b[n - 1] = 500
    b[64 * 47 + 5] = 300
    b[LOSS1] = 400
    b[LOSS1 + 1:LOSS1 + 70] = 150
    return a, b


def words_of(a, b):
    return [(int(x) & 0x3FFF) | (int(y) & 0x3FFF) << 16 for x, y in zip(a, b)]


def brute(x, level, above, start, prev):
    """The crossing as find defines it: the first sample of each run on the level's side (before the
    first sample counts as off it); the first at or after `start`, or the last before it."""
    on = x > level if above else x < level
    hits = np.flatnonzero(on & ~np.concatenate(([False], on[:-1])))
    if prev:
        h = hits[hits < start]
        return int(h[-1]) if len(h) else None
    h = hits[hits >= start]
    return int(h[0]) if len(h) else None


def wavetool(*args):
    return subprocess.run(host_cmd("wavetool", *args), capture_output=True, text=True, timeout=120)


def get_raw(url):
    try:
        with urllib.request.urlopen(url, timeout=120) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def parse_datetime(s):
    return datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M:%S.%fZ")


class Export(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a, cls.b = planted(N)
        w = words_of(cls.a, cls.b)
        stream = (start_frame(dec=DEC, fmt=2) + clock_frame(0, NS0) + samples_frame(w[:LOSS1])
                  + loss_frame(LOSS1 + LOST1, LOST1, True, 1) + samples_frame(w[LOSS1:LOSS2])
                  + loss_frame(LOSS2 + LOST1, 0, False, 5) + clock_frame(LOSS2 + LOST1, NS2)
                  + samples_frame(w[LOSS2:]) + frame(END, [N, 0, 0, 0, 0, 0, 1, 0, LOST1, 0, 0, 0]))
        cls.srv = Server()
        send(cls.srv.port, stream)
        cls.srv.written(1)
        cls.name = cls.srv.stream_files()[0]
        cls.path = os.path.join(cls.srv.dir, cls.name)
        cls.meta = json.loads(read(cls.path[:-4] + ".sigmf-meta"))
        assert len(cls.meta["captures"]) == 3, cls.meta["captures"]
        assert [x["core:sample_start"] for x in cls.meta["annotations"]] == [LOSS1, LOSS2]
        cls.out = tempfile.mkdtemp(prefix="export-")
        cls.view = Viewer(cls.srv.dir)

    @classmethod
    def tearDownClass(cls):
        cls.view.close()
        cls.srv.stop()
        shutil.rmtree(cls.srv.root, ignore_errors=True)
        shutil.rmtree(cls.out, ignore_errors=True)

    def cut(self, start, end, out):
        p = wavetool("cut", "--from", str(start), "--to", str(end), self.path, os.path.join(self.out, out))
        self.assertEqual(p.returncode, 0, p.stderr)
        return (read(os.path.join(self.out, out + ".sigmf-meta"), "rb"),
                read(os.path.join(self.out, out + ".sigmf-data"), "rb"))

    def csv_time(self, i):
        p = wavetool("csv", "--time", "--from", str(i), "--to", str(i + 1), self.path)
        self.assertEqual(p.returncode, 0, p.stderr)
        return float(p.stdout.splitlines()[1].split(",")[1])

    def test_a_cut_range_reads_back_by_sigmfs_rules(self):
        source = read(self.path, "rb")
        for start, end in ((5000, 20000), (0, N), (LOSS1, LOSS2), (LOSS1 + 1, LOSS1 + 2), (N - 1, N)):
            with self.subTest(range=(start, end)):
                meta_text, data = self.cut(start, end, f"r{start}-{end}")
                meta = json.loads(meta_text)
                sigmf.validate(self, meta)
                g = meta["global"]
                # the samples exactly, as stored
                self.assertEqual(sigmf.sample_size(meta), 4)
                self.assertEqual(data, source[4 * start:4 * end])
                got = np.frombuffer(b"".join(sigmf.read_segments(meta, data)), dtype="<i2").reshape(-1, 2)
                self.assertTrue(np.array_equal(got[:, 0], self.a[start:end]))
                self.assertTrue(np.array_equal(got[:, 1], self.b[start:end]))
                self.assertEqual(g["core:sample_rate"], RATE)
                self.assertEqual(g["wavepath:source"], self.name)
                self.assertEqual(g["wavepath:source_range"], {"from": start, "to": end})
                # the segments re-based: each source segment that begins inside, and the one holding `start`
                src = self.meta["captures"]
                holding = max(i for i, c in enumerate(src) if c["core:sample_start"] <= start)
                inside = [c for c in src if start < c["core:sample_start"] < end]
                caps = meta["captures"]
                self.assertEqual([c["core:sample_start"] for c in caps],
                                 [0] + [c["core:sample_start"] - start for c in inside])
                # the first sample's time is csv --time's, and its datetime the segment's moved on by it
                self.assertAlmostEqual(caps[0]["wavepath:time"], self.csv_time(start), delta=1e-9)
                off = caps[0]["wavepath:time"] - src[holding]["wavepath:time"]
                want = parse_datetime(src[holding]["core:datetime"]) + datetime.timedelta(seconds=off)
                self.assertLessEqual(abs((parse_datetime(caps[0]["core:datetime"]) - want).total_seconds()), 1e-6)
                for c, s in zip(caps[1:], inside):
                    self.assertEqual(c["core:datetime"], s["core:datetime"])
                    self.assertEqual(c["wavepath:time"], s["wavepath:time"])
                # the losses inside, at their new positions; one at `start` lies before the range
                want_losses = [(x["core:sample_start"] - start, x["wavepath:lost"], x["wavepath:exact"])
                               for x in self.meta["annotations"] if start < x["core:sample_start"] < end]
                self.assertEqual([(x["core:sample_start"], x["wavepath:lost"], x["wavepath:exact"])
                                  for x in meta["annotations"]], want_losses)
                if want_losses:
                    self.assertEqual(g["wavepath:losses"]["events"], len(want_losses))
                    self.assertIn("the range holds", g["core:description"])
                else:
                    self.assertNotIn("wavepath:losses", g)

    def test_the_download_is_cuts_files(self):
        meta, data = self.cut(5000, 20000, "same")
        st, headers, body = get_raw(self.view.url + "/api/export?" + urllib.parse.urlencode(
            {"name": self.name, "from": 5000, "to": 20000, "format": "sigmf"}))
        self.assertEqual(st, 200, body[:300])
        stem = self.name[:-4] + "_5000-20000"
        self.assertIn(f'filename="{stem}.sigmf"', headers["Content-Disposition"])
        self.assertEqual(int(headers["Content-Length"]), len(body))
        with tarfile.open(fileobj=io.BytesIO(body)) as t:
            names = t.getnames()
            self.assertEqual(sorted(names), [f"{stem}/{stem}.sigmf-data", f"{stem}/{stem}.sigmf-meta"])
            self.assertEqual(t.extractfile(f"{stem}/{stem}.sigmf-meta").read(), meta)
            self.assertEqual(t.extractfile(f"{stem}/{stem}.sigmf-data").read(), data)
        # a short range as CSV: wavetool csv --time's lines
        st, headers, body = get_raw(self.view.url + "/api/export?" + urllib.parse.urlencode(
            {"name": self.name, "from": 9990, "to": 10010, "format": "csv"}))
        self.assertEqual(st, 200)
        p = wavetool("csv", "--time", "--from", "9990", "--to", "10010", self.path)
        self.assertEqual(body.decode(), p.stdout)

    def test_downloads_of_many_pieces_on_one_connection_are_cuts_files(self):
        # more than the server sends at once (1 MiB), from an odd place to an end that leaves the
        # tar's padding, twice on one kept-alive connection and a reply of another kind after them:
        # what goes straight from the file to the socket is counted as sent, once
        name = "2031-01-03_000000.bin"
        path = os.path.join(self.srv.dir, name)
        words = np.random.default_rng(3).integers(0, 1 << 32, (3 << 20) // 4 + 77, dtype=np.uint32)
        with open(path, "wb") as f:
            f.write(words.tobytes())
        self.addCleanup(os.unlink, path)
        u = urllib.parse.urlsplit(self.view.url)
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
        self.addCleanup(conn.close)
        for i, (start, end) in enumerate(((12345, len(words)), (0, len(words) - 3), (777, 300_001))):
            p = wavetool("cut", "--from", str(start), "--to", str(end), path, os.path.join(self.out, f"many{i}"))
            self.assertEqual(p.returncode, 0, p.stderr)
            conn.request("GET", "/api/export?" + urllib.parse.urlencode({"name": name, "from": start, "to": end}))
            r = conn.getresponse()
            body = r.read()
            self.assertEqual(r.status, 200, body[:300])
            self.assertEqual(int(r.headers["Content-Length"]), len(body))
            stem = f"{name[:-4]}_{start}-{end}"
            with tarfile.open(fileobj=io.BytesIO(body)) as t:
                self.assertEqual(t.extractfile(f"{stem}/{stem}.sigmf-data").read(),
                                 read(os.path.join(self.out, f"many{i}.sigmf-data"), "rb"))
                self.assertEqual(t.extractfile(f"{stem}/{stem}.sigmf-meta").read(),
                                 read(os.path.join(self.out, f"many{i}.sigmf-meta"), "rb"))
            self.assertEqual(body[-1024:], bytes(1024), "the tar's end")
        conn.request("GET", "/api/find?" + urllib.parse.urlencode({"name": name, "loss": 1}))
        r = conn.getresponse()
        self.assertEqual(r.status, 404)
        self.assertIn("no sidecar", json.loads(r.read())["error"])

    def test_a_range_asked_by_the_streams_seconds(self):
        # the same range as every range route takes it: sample indices, or seconds of the stream's
        # time (across the board-clocked loss, where file index over rate would be off)
        _, whole = get_raw(self.view.url + "/api/export?" + urllib.parse.urlencode(
            {"name": self.name, "from": 5000, "to": LOSS2 + 100}))[::2]
        t0, t1 = self.csv_time(5000), self.csv_time(LOSS2 + 99)
        for params in ({"from_sample": 5000, "to_sample": LOSS2 + 100},
                       {"from_s": repr(t0), "to_s": repr(t1 + 1e-9)},
                       {"from": 5000, "to_s": repr(t1 + 1e-9)}):
            with self.subTest(params=params):
                st, _, body = get_raw(self.view.url + "/api/export?" + urllib.parse.urlencode(
                    {"name": self.name, **params}))
                self.assertEqual(st, 200, body[:300])
                self.assertEqual(body, whole)
        st, _, body = get_raw(self.view.url + "/api/export?" + urllib.parse.urlencode(
            {"name": self.name, "from": 5000, "from_s": "1"}))
        self.assertEqual(st, 400, body)

    def test_bad_requests_are_refused(self):
        link = os.path.join(self.srv.dir, "2031-01-01_000000.bin")
        os.symlink(self.path, link)
        self.addCleanup(os.unlink, link)
        for params, status, text in (
                ({"from": 10, "to": 10}, 400, "from must be less than to"),
                ({"from": 0, "to": N + 1}, 400, f"is past the end of {self.name} ({N} whole samples)"),
                ({"from": "-1", "to": 5}, 400, "not a sample index"),
                ({"from": 0, "to": N, "format": "zip"}, 400, "format: sigmf or csv"),
                ({"name": "../" + self.name}, 404, "no recording named"),
                ({"name": "/etc/passwd"}, 404, "no recording named"),
                ({"name": "2031-01-01_000000.bin"}, 404, "no recording named")):
            with self.subTest(params=params):
                q = {"name": self.name, **params}
                st, _, body = get_raw(self.view.url + "/api/export?" + urllib.parse.urlencode(q))
                self.assertEqual(st, status, body)
                self.assertIn(text, json.loads(body)["error"])
        for args, text in ((["--from", "10", "--to", "10"], "is not below --to"),
                           (["--to", str(N + 1)], f"is past the end ({N} whole samples)"),
                           (["--from", str(N)], "is not before the end")):
            with self.subTest(args=args):
                p = wavetool("cut", *args, self.path, os.path.join(self.out, "bad"))
                self.assertEqual(p.returncode, 2)
                self.assertIn(text, p.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.out, "bad.sigmf-data")))
        # never over a file that is there, nor through a link
        victim = os.path.join(self.out, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        os.symlink(victim, os.path.join(self.out, "taken.sigmf-meta"))
        p = wavetool("cut", "--to", "10", self.path, os.path.join(self.out, "taken"))
        self.assertEqual(p.returncode, 2)
        self.assertIn("cut never replaces a file", p.stderr)
        self.assertEqual(read(victim), "keep")
        self.assertFalse(os.path.exists(os.path.join(self.out, "taken.sigmf-data")))

    def test_a_huge_range_streams_with_its_length(self):
        # a sparse recording of 9 GiB: past what a ustar size field holds, so a pax header carries it
        name = "2031-01-02_000000.bin"
        big = os.path.join(self.srv.dir, name)
        with open(big, "wb") as f:
            f.truncate(9 << 30)
        self.addCleanup(os.unlink, big)
        with urllib.request.urlopen(self.view.url + "/api/export?name=" + name, timeout=120) as r:
            self.assertEqual(r.status, 200)
            length = int(r.headers["Content-Length"])
            head = r.read(8192)
        self.assertGreater(length, 9 << 30)
        self.assertEqual(length % 512, 0)
        # the first members' headers, by hand: the metadata, then the pax record of the data's size
        self.assertEqual(head[257:263], b"ustar\0")
        msize = int(head[124:135], 8)
        meta = json.loads(head[512:512 + msize])
        self.assertEqual(meta["global"]["wavepath:source_range"], {"from": 0, "to": (9 << 30) // 4})
        pax = 512 + (msize + 511) // 512 * 512
        self.assertEqual(head[pax + 156:pax + 157], b"x")
        self.assertIn(f"size={9 << 30}\n".encode(), head[pax + 512:pax + 1024])
        # as CSV, only a short range
        st, _, body = get_raw(self.view.url + "/api/export?" + urllib.parse.urlencode(
            {"name": name, "from": 5, "to": 1_000_006, "format": "csv"}))
        self.assertEqual(st, 400)
        self.assertIn("1000001 samples asked, at most 1000000 (format=sigmf takes any range)",
                      json.loads(body)["error"])


class Find(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Export.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        Export.tearDownClass.__func__(cls)

    def queries(self):
        rng = np.random.default_rng(7)
        starts = [0, 1, 63, 64, LOSS1, LOSS1 + 1, N - 1, N] + [int(x) for x in rng.integers(0, N, 12)]
        for ch, x in (("a", self.a), ("b", self.b)):
            for side, level in (("above", 100), ("above", 95), ("below", -98), ("above", 1000), ("below", -1000),
                                ("above", -101), ("below", 0)):
                if ch == "a" and level in (100, 0):
                    continue
                for start in starts:
                    for prev in (False, True):
                        yield ch, x, side, level, start, prev

    def test_find_is_numpys_brute_force(self):
        # planted crossings where they are: first sample, last, inside a bucket, after a loss, none
        for side, level, start, prev, want in (("above", 100, 0, False, 0), ("above", 100, 1, False, 64 * 47 + 5),
                                               ("above", 100, 64 * 47 + 6, False, LOSS1),
                                               ("above", 100, LOSS1 + 1, False, N - 1),
                                               ("above", 100, N - 1, True, LOSS1), ("above", 1000, 0, False, None)):
            self.assertEqual(brute(self.b, level, side == "above", start, prev), want)
        for ch, x, side, level, start, prev in self.queries():
            with self.subTest(ch=ch, side=side, level=level, start=start, prev=prev):
                want = brute(x, level, side == "above", start, prev)
                args = ["--ch", ch, f"--{side}", str(level), "--from", str(start)] + (["--prev"] if prev else [])
                p = wavetool("find", *args, self.path)
                if want is None:
                    self.assertEqual((p.returncode, p.stdout), (1, ""), p.stderr)
                    self.assertIn("does not cross", p.stderr)
                else:
                    self.assertEqual((p.returncode, p.stdout), (0, f"{want}\n"), p.stderr)
                body = self.view.ok("/api/find", name=self.name, ch=ch, **{side: level}, **{"from": start},
                                    dir="prev" if prev else "next")
                self.assertEqual(body["found"], want is not None)
                self.assertEqual(body.get("index"), want)
                self.assertTrue(body["summary_used"])
                self.assertFalse(body["summary_wrong"])

    def test_without_or_with_a_wrong_summary_the_samples_decide(self):
        mm = self.path[:-4] + ".minmax"
        good = read(mm, "rb")
        def put_back():
            with open(mm, "wb") as f:
                f.write(good)
        self.addCleanup(put_back)
        # a record that claims channel B reaches 8000 in bucket 3: read, found wrong, and the samples searched
        bad = bytearray(good)
        rec = 16 + 8 * 3
        bad[rec + 6:rec + 8] = (8000).to_bytes(2, "little", signed=True)
        for what, data in (("none", None), ("wrong", bytes(bad))):
            with self.subTest(summary=what):
                if os.path.exists(mm):
                    os.unlink(mm)
                if data is not None:
                    with open(mm, "wb") as f:
                        f.write(data)
                for start, prev in ((0, False), (1, False), (N, True), (LOSS1, True)):
                    want = brute(self.b, 100, True, start, prev)
                    p = wavetool("find", "--ch", "b", "--above", "100", "--from", str(start),
                                 *(["--prev"] if prev else []), self.path)
                    self.assertEqual(p.stdout, f"{want}\n", p.stderr)
                    body = self.view.ok("/api/find", name=self.name, ch="b", above=100, dir="prev" if prev else "next",
                                        **{"from": start})
                    self.assertEqual(body["index"], want)
                p = wavetool("find", "--ch", "b", "--above", "100", "--from", "1", self.path)
                self.assertEqual("does not hold what" in p.stderr, what == "wrong", p.stderr)

    def test_losses(self):
        for start, prev, want in ((0, False, LOSS1), (LOSS1, False, LOSS1), (LOSS1 + 1, False, LOSS2),
                                  (LOSS2, True, LOSS1), (LOSS1, True, None), (LOSS2 + 1, False, None)):
            with self.subTest(start=start, prev=prev):
                p = wavetool("find", "--loss", "--from", str(start), *(["--prev"] if prev else []), self.path)
                body = self.view.ok("/api/find", name=self.name, loss=1, dir="prev" if prev else "next",
                                    **{"from": start})
                self.assertEqual(body.get("index"), want)
                if want is None:
                    self.assertEqual(p.returncode, 1, p.stderr)
                else:
                    self.assertEqual(p.stdout.split(",")[0], str(want), p.stderr)
                    self.assertEqual(body["lost"], LOST1 if want == LOSS1 else 0)
        self.assertEqual(wavetool("find", "--loss", self.path).stdout, f"{LOSS1},{LOST1} lost (count overrun)\n")

    def test_bad_queries(self):
        for params, text in (({"ch": "c", "above": 1}, "ch: the channel"), ({"ch": "a"}, "one level"),
                             ({"ch": "a", "above": 1, "below": 2}, "one level"),
                             ({"ch": "a", "above": 40000}, "from -32768 to 32767"),
                             ({"ch": "a", "above": 1, "dir": "up"}, "dir: next or prev")):
            with self.subTest(params=params):
                st, body = self.view.get("/api/find", name=self.name, **params)
                self.assertEqual(st, 400)
                self.assertIn(text, body["error"])
        for args, text in ((["--ch", "a"], "find wants a level"), (["--above", "1"], "find wants the channel"),
                           (["--ch", "a", "--above", "1", "--loss"], "or --loss"),
                           (["--ch", "a", "--above", "x"], "wants a level")):
            with self.subTest(args=args):
                p = wavetool("find", *args, self.path)
                self.assertEqual(p.returncode, 2)
                self.assertIn(text, p.stderr)


if __name__ == "__main__":
    main()
