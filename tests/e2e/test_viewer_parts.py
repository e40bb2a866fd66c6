"""The viewer over a long stream: the losses past a sidecar's bound, read from its loss file (a window's
records alone, whatever the file holds or is), and a stream stored in parts, each part listed with its
collection, its place and the count of parts."""
import io
import json
import os
import shutil
import struct
import subprocess
import tarfile
import tempfile
import unittest
import urllib.parse
import urllib.request

from common import Board, Server, board_cmd, faithful, main, read, wait_for
from test_recording import send
from test_split import LOSS_RECORD, Parts, loss_records, many_losses, numbers
from test_waveview import Viewer, sidecar

RATE = 125e6 / 8


def rss_kib(pid):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def loss_file_bytes(records):
    """A loss file of (stream index, file index, lost, cause, events, flags, measured) records."""
    return b"WPLOSSES" + struct.pack("<II", 1, 48) + b"".join(LOSS_RECORD.pack(*r) for r in records)


def hand_made(d, name, samples, records, counted=None, loss_file=None, file_bytes=None):
    """NAME.bin of `samples` zero samples, its sidecar (a framed stream at RATE) naming a loss file of
    `records` (or holding `file_bytes`), counting `counted` of them."""
    with open(os.path.join(d, name), "wb") as f:
        f.truncate(4 * samples)
    base = name[:-4]
    doc = json.loads(sidecar(name, rate=RATE))
    doc["global"]["wavepath:loss_file"] = loss_file or base + ".losses"
    doc["global"]["wavepath:loss_records"] = len(records) if counted is None else counted
    if file_bytes is not None or loss_file is None:
        with open(os.path.join(d, base + ".losses"), "wb") as f:
            f.write(loss_file_bytes(records) if file_bytes is None else file_bytes)
    with open(os.path.join(d, base + ".sigmf-meta"), "w") as f:
        json.dump(doc, f)


class Viewing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="viewer-parts-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def viewer(self, d=None, env=None):
        v = Viewer(d or self.dir, env=env)
        self.addCleanup(v.close)
        return v

    def entry(self, v, name, until=lambda e: True):
        def ready():
            e = v.listing()[0].get(name)
            return e if e and e["losses"] is not None and until(e) else None
        return wait_for(ready, timeout=60, step=0.05, what=f"{name} listed")

    def envelope(self, v, name, a, b, **kw):
        st, body = v.envelope(name, from_sample=a, to_sample=b, points=kw.pop("points", 64), **kw)
        self.assertEqual(st, 200, body)
        return body

    def find(self, v, name, start, direction):
        st, body = v.get("/api/find", name=name, loss=1, **{"from": start, "dir": direction})
        self.assertEqual(st, 200, body)
        return body


class ReceiversLossFile(Viewing):
    """A framed stream with 8892 losses through the receiver: 8191 placed in its sidecar, the rest in
    its loss file; the viewer shows every one where the counter shows it."""

    def test_losses_from_the_loss_file_at_their_samples(self):
        with Server() as srv:
            data, events = many_losses(8192 + 700)
            send(srv.port, data, pieces=50)
            srv.written(1)
            (name,) = srv.stream_files()
            base = os.path.join(srv.dir, name[:-4])
            recs = loss_records(base + ".losses")
            meta = json.loads(read(base + ".sigmf-meta"))
            placed = [a["core:sample_start"] for a in meta["annotations"]]
            self.assertEqual(len(recs), 8192 + 700 - len(placed))
            self.assertGreater(len(recs), 500)
            nums = numbers(read(base + ".bin", "rb"))
            v = self.viewer(srv.dir)
            e = self.entry(v, name)
            self.assertEqual(e["losses"], events, "the listing counts the loss file's losses too")
            self.assertNotIn("loss_file_error", e)
            by_pos = {r[1]: r for r in recs}
            # a window among the loss file's records, and one across the sidecar's last losses into them
            for a, b in ((recs[100][1], recs[300][1]), (placed[-5], recs[7][1] + 1)):
                for body in (self.envelope(v, name, a, b), v.get("/api/timeline", name=name, from_sample=a,
                                                                   to_sample=b)[1]):
                    lo, hi = body.get("start", body.get("from")), body.get("end", body.get("to"))
                    want = sorted([p for p in placed if lo <= p <= hi] + [p for p in by_pos if lo <= p <= hi])
                    self.assertEqual([l["sample"] for l in body["losses"]], want, body.get("loss_file_error"))
                    self.assertEqual(body["losses_omitted"], 0)
                    for l in body["losses"]:
                        if l["sample"] in by_pos:
                            index, pos, lost, _, events_here, flags, _ = by_pos[l["sample"]]
                            self.assertEqual(index, nums[pos])
                            self.assertEqual((l["lost"], l["exact"], l.get("events", 1)), (lost, bool(flags & 1),
                                                                                        events_here))
                            # the stream's time: its stream index over the rate
                            self.assertAlmostEqual(l["time"], index / RATE, delta=1e-9)
            # an export places the sidecar's losses; those of the loss file it does not, and says so
            for a, b, unplaced in ((placed[10], placed[20], None), (placed[-3], recs[5][1] + 1, recs[0][1])):
                q = urllib.parse.urlencode({"name": name, "from": a, "to": b})
                with urllib.request.urlopen(v.url + "/api/export?" + q, timeout=60) as r:
                    with tarfile.open(fileobj=io.BytesIO(r.read())) as t:
                        (m,) = [x for x in t.getmembers() if x.name.endswith(".sigmf-meta")]
                        doc = json.loads(t.extractfile(m).read())
                self.assertEqual([x["core:sample_start"] + a for x in doc["annotations"]],
                                 [p for p in placed if a < p < b])
                if unplaced is None:
                    self.assertNotIn("wavepath:unannotated", doc["global"])
                else:
                    self.assertEqual(doc["global"]["wavepath:unannotated"]["from_sample"], unplaced - a)
            # find: from the sidecar's last loss on into the loss file, and back
            for start, direction, want in ((placed[-1] + 1, "next", recs[0][1]), (recs[400][1] + 1, "next",
                                                                                   recs[401][1]),
                                           (recs[400][1], "prev", recs[399][1]), (recs[0][1], "prev", placed[-1]),
                                           (len(nums), "prev", recs[-1][1]), (recs[-1][1] + 1, "next", None)):
                body = self.find(v, name, start, direction)
                self.assertEqual(body["found"], want is not None, (start, direction, body))
                if want is not None:
                    self.assertEqual(body["index"], want, (start, direction))
                    self.assertAlmostEqual(body["time"], nums[want] / RATE, delta=1e-9)


class HandMadeLossFile(Viewing):
    def test_two_million_records_in_bounded_memory(self):
        # a loss before every sample from 1 on, one sample lost at each: 2**21 records, 96 MiB
        n = 1 << 21
        name = "2024-03-05_070809.bin"
        pack = LOSS_RECORD.pack
        recs = (pack(2 * k + 2, k + 1, 1, 1, 1, 1, 0.0) for k in range(n))
        with open(self.path(name[:-4] + ".losses"), "wb") as f:
            f.write(b"WPLOSSES" + struct.pack("<II", 1, 48))
            f.write(b"".join(recs))
        with open(self.path(name), "wb") as f:
            f.truncate(4 * (n + 1))
        # first without its loss file: what the viewer holds for the recording alone
        with open(self.path(name[:-4] + ".sigmf-meta"), "w") as f:
            f.write(sidecar(name, rate=RATE))
        # ASan's quarantine would hold on to what the viewer freed
        v = self.viewer(env=dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"))
        self.entry(v, name)
        self.envelope(v, name, 0, n + 1)
        before = rss_kib(v.proc.pid)
        doc = json.loads(sidecar(name, rate=RATE))
        doc["global"]["wavepath:loss_file"] = name[:-4] + ".losses"
        doc["global"]["wavepath:loss_records"] = n
        with open(self.path("tmp"), "w") as f:
            json.dump(doc, f)
        os.rename(self.path("tmp"), self.path(name[:-4] + ".sigmf-meta"))
        e = self.entry(v, name, lambda e: e["losses"] == n)
        self.assertEqual(e["lost"], n)
        whole = self.envelope(v, name, 0, n + 1)
        self.assertEqual(len(whole["losses"]) + whole["losses_omitted"], n)
        mid = self.envelope(v, name, 1_000_000, 1_000_100)
        self.assertEqual([l["sample"] for l in mid["losses"]], list(range(mid["start"], mid["end"] + 1)))
        # the first and the last records' times as the stream index gives them; between those a
        # timeline keeps, no time rather than a wrong one
        for a, b in ((10, 20), (n - 10, n + 1)):
            for l in self.envelope(v, name, a, b)["losses"]:
                self.assertAlmostEqual(l["time"], 2 * l["sample"] / RATE, delta=1e-6)
        for l in mid["losses"]:
            self.assertIsNone(l["time"])
        self.assertAlmostEqual(e["duration"], (2 * n + 1) / RATE, delta=1e-6)
        self.assertEqual(self.find(v, name, 1_000_000, "next")["index"], 1_000_000)
        self.assertEqual(self.find(v, name, 1_000_000, "prev")["index"], 999_999)
        self.assertEqual(self.find(v, name, n + 1, "prev")["index"], n)
        grown = rss_kib(v.proc.pid) - before
        print(f"the viewer's resident memory grew by {grown} KiB for a loss file of {n} records", flush=True)
        self.assertLess(grown, 8 * 1024, f"the viewer's memory grew by {grown} KiB for a loss file of 96 MiB")

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_no_time_past_a_damaged_record(self):
        # more records than a timeline keeps (its first 4096 and its last ones), then one out of order:
        # the last ones kept are not the stream's last, and nothing past the first ones is timed
        n = 4 * 4096
        recs = [(13 * k + 8, 10 * k + 5, 3, 1, 1, 1, 0.0) for k in range(n)]
        name = "2024-03-05_070809.bin"
        hand_made(self.dir, name, 10 * n + 100, recs + [recs[-1]])
        v = self.viewer()
        e = self.entry(v, name)
        self.assertEqual(e["losses"], n)
        self.assertIn(f"record {n}: file index", e["loss_file_error"])
        self.assertIsNone(e["duration"])
        for k, known in ((100, True), (4095, True), (4096, False), (n - 1, False)):
            (l,) = self.envelope(v, name, recs[k][1], recs[k][1] + 1)["losses"]
            self.assertEqual(l["sample"], recs[k][1])
            if known:
                self.assertAlmostEqual(l["time"], recs[k][0] / RATE, delta=1e-9)
            else:
                self.assertIsNone(l["time"], k)

    def test_times_after_the_loss_files_gaps(self):
        # an exact loss of 10 samples, then a lower bound whose gap the board's clock measured: 0.25 s
        name = "2024-03-05_070809.bin"
        hand_made(self.dir, name, 400, [(110, 100, 10, 1, 1, 1, 0.0), (215, 200, 5, 1, 1, 2, 0.25)])
        v = self.viewer()
        self.assertEqual(self.entry(v, name)["losses"], 2)
        want = {100: 110 / RATE, 200: 110 / RATE + 100 / RATE + 0.25}
        body = self.envelope(v, name, 0, 400)
        self.assertEqual({l["sample"]: round(l["time"], 9) for l in body["losses"]},
                         {k: round(t, 9) for k, t in want.items()})
        self.assertEqual(body["losses"][1]["text"], "at least 5 lost, 0.250 s without samples (count overrun)")
        st, tl = v.get("/api/timeline", name=name)
        self.assertEqual(st, 200, tl)
        self.assertEqual([(sp["sample"], round(sp["time"], 9)) for sp in tl["timeline"]],
                         [(0, 0.0)] + [(k, round(t, 9)) for k, t in want.items()])
        found = self.find(v, name, 150, "next")
        self.assertAlmostEqual(found["time"], want[200], delta=1e-9)
        self.assertAlmostEqual(v.listing()[0][name]["duration"], want[200] + 200 / RATE, delta=1e-9)

    def test_a_damaged_loss_file_is_refused_cleanly(self):
        good = [(13 * k + 8, 10 * k + 5, 3, 1, 1, 1, 0.0) for k in range(20)]
        bad_order = good[:10] + [good[9]] + good[11:]
        cases = {  # recording: (what the folder holds, losses taken, the error says)
            "2024-01-01_000001.bin": (dict(records=good), 20, None),
            "2024-01-01_000002.bin": (dict(records=good[:15], counted=20), 15, "holds 15 whole records"),
            "2024-01-01_000003.bin": (dict(records=bad_order), 10, "record 10: file index"),
            "2024-01-01_000004.bin": (dict(records=good, file_bytes=b"NOTLOSSES" * 100), 0, "no WPLOSSES header"),
            "2024-01-01_000005.bin": (dict(records=good, loss_file="../elsewhere.losses"), 0, "plain NAME.losses"),
            "2024-01-01_000006.bin": (dict(records=good, loss_file="fifo.losses"), 0, "fifo.losses"),
            "2024-01-01_000007.bin": (dict(records=good, loss_file="link.losses"), 0, "link.losses"),
            "2024-01-01_000008.bin": (dict(records=good, loss_file="huge.losses", counted=1 << 27), 0,
                                      "huge.losses"),
            "2024-01-01_000009.bin": (dict(records=[good[0]] + [(5, 1, 1, 1, 1, 4, 0.0)]), 1, "unknown flags"),
        }
        os.mkfifo(self.path("fifo.losses"))
        with open(self.path("outside.losses"), "wb") as f:
            f.write(loss_file_bytes(good))
        os.symlink("outside.losses", self.path("link.losses"))
        with open(self.path("huge.losses"), "wb") as f:
            f.write(loss_file_bytes(good))
            f.truncate(16 + 48 * (1 << 26) + 48)  # past what the viewer takes: sparse
        for name, (kw, _, _) in cases.items():
            hand_made(self.dir, name, 400, **kw)
        v = self.viewer()
        for name, (_, taken, says) in cases.items():
            with self.subTest(name=name):
                e = self.entry(v, name)
                self.assertEqual(e["losses"], taken)
                body = self.envelope(v, name, 0, 400)
                self.assertEqual(len(body["losses"]), taken)
                self.assertEqual([l["sample"] for l in body["losses"]], [r[1] for r in good[:taken]])
                found = self.find(v, name, 0, "next")
                self.assertEqual(found["found"], taken > 0)
                if says is None:
                    self.assertNotIn("loss_file_error", e)
                    self.assertNotIn("loss_file_error", body)
                else:
                    self.assertIn(says, e["loss_file_error"])
                    self.assertIn(says, body["loss_file_error"])
                    self.assertIn(says, found["loss_file_error"])
        self.assertIsNone(v.proc.poll())


class StreamInParts(Viewing):
    @faithful()
    def test_parts_listed_with_their_collection(self):
        faults = ["--fault", "stall@0.4:0.15", "--fault", "glitch@0.9", "--fault", "stall@1.6:0.1"]
        with Board("--dec", "64", "--times-from", "arm", "--stop-after", "2.3", *faults) as board, \
                Server(env={"SPLIT_SECONDS": "1"}) as srv:
            r = subprocess.run(board_cmd("wavepump", "127.0.0.1", srv.port, 4096),
                               env=board.env(STREAM_FORMAT="framed2"), capture_output=True, text=True, timeout=90)
            self.assertEqual(r.returncode, 0, r.stderr)
            srv.written(1)
            p = Parts(self, srv.dir)
            self.assertGreaterEqual(len(p.names), 3, srv.out())
            # a hand-made recording whose sidecar claims a collection that does not list it
            doc = json.loads(sidecar("2020-01-01_000000.bin", rate=RATE))
            doc["global"]["core:collection"] = p.names[0]
            doc["global"]["wavepath:part"] = 2
            with open(os.path.join(srv.dir, "2020-01-01_000000.bin"), "wb") as f:
                f.write(bytes(400))
            with open(os.path.join(srv.dir, "2020-01-01_000000.sigmf-meta"), "w") as f:
                json.dump(doc, f)
            v = self.viewer(srv.dir)
            # the axis goes on in the stream's time: each part starts where the part before ended
            for k in range(1, len(p.names)):
                before = self.entry(v, p.names[k - 1] + ".bin")
                start = self.envelope(v, p.names[k] + ".bin", 0, 64)["from"]
                words = len(p.data[k - 1]) // 4
                if any(a["core:sample_start"] == words for a in p.metas[k - 1]["annotations"]):
                    self.assertGreater(start, before["duration"], "after the loss that closed the part before")
                else:
                    self.assertAlmostEqual(start, before["duration"], delta=1e-5, msg=p.names[k])
            for k, part in enumerate(p.names, 1):
                e = self.entry(v, part + ".bin")
                self.assertEqual((e["collection"], e["part"], e["parts"]), (p.names[0], k, len(p.names)))
                self.assertNotIn("collection_error", e)
                meta = p.metas[k - 1]
                self.assertEqual(e["losses"], sum(a.get("wavepath:events", 1) for a in meta["annotations"]
                                                  if "wavepath:lost" in a))
            e = self.entry(v, "2020-01-01_000000.bin")
            self.assertIsNone(e["parts"])
            self.assertIn("does not list 2020-01-01_000000.bin as part 2", e["collection_error"])


if __name__ == "__main__":
    main()
