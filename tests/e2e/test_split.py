"""A long stream in parts (SPLIT_BYTES, SPLIT_SECONDS): each part a whole recording, continuous across
every boundary, tied together by a SigMF collection."""
import datetime
import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from common import Board, Server, board_cmd, check, faithful, host_cmd, main, read, sign_extend_reference
from test_recording import (check_sigmf, gaps, loss_frame, samples_frame, send, start_frame)


def counter_words(first, n):
    return [(i & 0x3FFF) | ((i >> 14) & 0x3FFF) << 16 for i in range(first, first + n)]


# SigMF's collection object as its schema has it: core:version required; core:streams a list of
# {name, hash}, both strings and nothing else; extensions as in a recording; namespaced keys allowed.
def validate_collection(test, doc):
    test.assertEqual(set(doc), {"collection"})
    c = doc["collection"]
    test.assertRegex(c["core:version"], r"^\d+\.\d+\.\d+$")
    for key in c:
        test.assertRegex(key, r"^[a-z0-9_]+:[a-z0-9_]+$", "keys are namespaced")
    known = {"core:version", "core:description", "core:author", "core:collection_doi", "core:license",
             "core:extensions", "core:streams"}
    test.assertEqual({k for k in c if k.startswith("core:")} - known, set())
    for ext in c.get("core:extensions", []):
        test.assertEqual(set(ext), {"name", "version", "optional"})
    if any(k.startswith("wavepath:") for k in c):
        test.assertIn({"name": "wavepath", "version": "1.0.0", "optional": True}, c["core:extensions"])
    for s in c["core:streams"]:
        test.assertEqual(set(s), {"name", "hash"})
        test.assertIsInstance(s["name"], str)
        test.assertRegex(s["hash"], r"^[0-9a-f]{128}$")


class Parts:
    """The parts a collection lists, read and checked against it."""

    def __init__(self, test, folder):
        (coll,) = [f for f in os.listdir(folder) if f.endswith(".sigmf-collection")]
        self.path = os.path.join(folder, coll)
        self.doc = json.loads(read(self.path))
        validate_collection(test, self.doc)
        c = self.doc["collection"]
        test.assertTrue(c["wavepath:complete"])
        self.names = [s["name"] for s in c["core:streams"]]
        test.assertEqual(coll, self.names[0] + ".sigmf-collection", "named after the first part")
        test.assertEqual({f[:-4] for f in os.listdir(folder) if f.endswith(".bin")}, set(self.names))
        self.metas, self.data = [], []
        for k, (name, s) in enumerate(zip(self.names, c["core:streams"]), 1):
            meta_path = os.path.join(folder, name + ".sigmf-meta")
            test.assertEqual(hashlib.sha512(read(meta_path, "rb")).hexdigest(), s["hash"], name)
            meta = json.loads(read(meta_path))
            check_sigmf(test, meta, name + ".bin")
            g = meta["global"]
            test.assertEqual((g["core:collection"], g["wavepath:part"]), (self.names[0], k))
            test.assertTrue(g["wavepath:complete"])
            self.metas.append(meta)
            self.data.append(read(os.path.join(folder, name + ".bin"), "rb"))


def numbers(data):
    words = struct.unpack(f"<{len(data) // 4}I", data[:len(data) // 4 * 4])
    return [(w & 0x3FFF) | (((w >> 16) & 0x3FFF) << 14) for w in words]


def when(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")


class Split(unittest.TestCase):
    def test_raw_stream_in_parts_of_a_size(self):
        data = bytes(range(256)) * 200  # 51200 bytes, every high byte pattern
        with Server(env={"SPLIT_BYTES": "8K"}) as srv:
            send(srv.port, data, pieces=40)
            srv.written(1)
            p = Parts(self, srv.dir)
            self.assertEqual([len(d) for d in p.data], [8192] * 6 + [2048])
            self.assertEqual(b"".join(p.data), sign_extend_reference(data), "every byte once, in order")
            self.assertIn("[+] Collection written: ", srv.out())

    def test_framed_stream_cut_between_samples_and_events(self):
        # 512-word frames with a loss after each, split every 4096 bytes (1024 samples): every other
        # loss falls inside a part, the others right at a boundary
        body = bytearray(start_frame(dec=8))
        number, lost = 0, 0
        for k in range(12):
            body += samples_frame(counter_words(number, 512))
            number += 512
            gap = 3 + k
            number += gap
            lost += gap
            body += loss_frame(number, gap, True, 1)
        body += samples_frame(counter_words(number, 24))
        with Server(env={"SPLIT_BYTES": "4096"}) as srv:
            send(srv.port, bytes(body), pieces=30)
            srv.written(1)
            p = Parts(self, srv.dir)
            self.assertEqual(sum(len(d) for d in p.data), 4 * (12 * 512 + 24))
            self.assertEqual(len(p.data), 7)
            nums = [n for d in p.data for n in numbers(d)]
            self.assertEqual(nums, sorted(set(nums)), "no sample repeated or reordered")
            rate = 125e6 / 8
            index = 0
            prev_end = None
            for meta, data in zip(p.metas, p.data):
                words = len(data) // 4
                first = meta["captures"][0]
                self.assertEqual(first["core:sample_start"], 0)
                self.assertEqual(first["core:global_index"], numbers(data)[0], "the stream index goes on")
                if prev_end is not None:
                    self.assertAlmostEqual((when(first["core:datetime"]) - prev_end).total_seconds(), 0,
                                           delta=2e-6, msg="starts where the part before it ends")
                # within the part, each loss where the counter shows it, each segment's index right
                local = gaps(numbers(data))
                local.pop(0, None)
                at = {a["core:sample_start"]: a["wavepath:lost"] for a in meta["annotations"]}
                inside = {k: v for k, v in at.items() if 0 < k < words}
                self.assertEqual(inside, local)
                for c in meta["captures"]:
                    if c["core:sample_start"] == words:  # a loss that closed the part begins its segment
                        continue
                    self.assertEqual(c["core:global_index"], numbers(data)[c["core:sample_start"]])
                last = [c for c in meta["captures"] if c["core:sample_start"] < words][-1]
                end = when(last["core:datetime"]) + datetime.timedelta(
                    seconds=(words - last["core:sample_start"]) / rate)
                prev_end = end + datetime.timedelta(seconds=at.get(words, 0) / rate)
                index += words
            self.assertEqual(sum(a["wavepath:lost"] for m in p.metas for a in m["annotations"]), lost)
            # wavetool proves the same across every boundary, and sees a part left out
            paths = [os.path.join(srv.dir, n + ".bin") for n in p.names]
            for args, status, says in (([p.path], 0, "boundaries: 6, proven"), (paths, 0, "result: sound"),
                                       (paths[:3] + paths[4:], 1, "boundaries: 5, 1 not proven"),
                                       (paths[1:], 0, "result: sound")):
                r = subprocess.run(host_cmd("wavetool", "check", *args), capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(says, r.stdout)
            with open(os.path.join(srv.dir, p.names[2] + ".sigmf-meta"), "a") as f:
                f.write(" ")
            r = subprocess.run(host_cmd("wavetool", "check", p.path), capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 2, r.stdout)
            self.assertIn("is not the one it lists", r.stderr)

    @faithful()
    def test_board_stream_with_faults_split_every_second(self):
        # short, so that a run of the simulated board is often left alone by a busy machine's pauses:
        # three parts, every fault before the last cut
        faults = ["--fault", "stall@0.4:0.15", "--fault", "foreign-arm@0.9", "--fault", "stuck-count@1.3:0.15",
                  "--fault", "glitch@1.7", "--fault", "stall@1.95:0.05"]
        with Board("--dec", "64", "--times-from", "arm", "--stop-after", "2.3", *faults) as board, \
                Server(env={"SPLIT_SECONDS": "1"}) as srv:
            r = subprocess.run(board_cmd("wavepump", "127.0.0.1", srv.port, 4096),
                               env=board.env(STREAM_FORMAT="framed2"), capture_output=True, text=True, timeout=90)
            self.assertEqual(r.returncode, 0, r.stderr)
            srv.written(1)
            p = Parts(self, srv.dir)
            self.assertGreaterEqual(len(p.names), 3, srv.out())
            for name in p.names:
                rep = check(os.path.join(srv.dir, name + ".bin"))
                self.assertEqual(rep["status"], 0, rep["text"])
            paths = [os.path.join(srv.dir, n + ".bin") for n in p.names]
            for args in (paths, [p.path]):
                r = subprocess.run(host_cmd("wavetool", "check", *args), capture_output=True, text=True,
                                   timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(f"boundaries: {len(paths) - 1}, proven", r.stdout)
                self.assertIn("result: sound", r.stdout)


LOSS_RECORD = struct.Struct("<QQQIIB7xd")


class SplitOnAFullDisk(unittest.TestCase):
    def test_the_disk_fills_in_a_later_part(self):
        """The disk fills after a few cuts: the parts stored are whole and listed, the last one holds
        what fitted, and neither its sidecar nor the collection claims the rest: both say "disk full"."""
        mnt = tempfile.mkdtemp(prefix="split-full-")
        self.addCleanup(shutil.rmtree, mnt, True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mnt], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, "a tmpfs is needed (run as root): " + r.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        data = bytes(range(256)) * 4096 * 8  # 8 MiB, twice the file system
        with Server(workdir=mnt, env={"SPLIT_BYTES": "512K"}) as srv:
            send(srv.port, data, pieces=64, may_be_refused=True)
            srv.written(1)
            self.assertIn("disk full", srv.out())
            p = Parts(self, mnt)
        self.assertGreaterEqual(len(p.names), 3)
        self.assertEqual(p.doc["collection"]["wavepath:stopped"], "disk full")
        self.assertTrue(all(len(d) == 512 * 1024 for d in p.data[:-1]))
        self.assertEqual([m["global"].get("wavepath:stopped") for m in p.metas],
                         [None] * (len(p.names) - 1) + ["disk full"])
        stored = b"".join(p.data)
        self.assertLess(len(stored), len(data))
        self.assertEqual(stored, sign_extend_reference(data)[:len(stored)], "what fitted, in order, once")


def loss_records(path):
    """The records of a loss file, after checking its header: (stream index, file index, lost, cause,
    events, flags, measured)."""
    data = read(path, "rb")
    assert data[:8] == b"WPLOSSES" and struct.unpack("<II", data[8:16]) == (1, 48), data[:16]
    return [LOSS_RECORD.unpack_from(data, off) for off in range(16, len(data) - 47, 48)]


def many_losses(count, fold_every=97):
    """A framed counter stream with `count` positions of loss, two samples between them; at every
    `fold_every`-th position two loss events, which the receiver folds into one; every 7th a lower bound."""
    body = bytearray(start_frame(dec=8))
    number, events = 0, 0
    for k in range(count):
        body += samples_frame(counter_words(number, 2))
        number += 2
        gap = 1 + k % 3
        number += gap
        if k % fold_every == 0:
            body += loss_frame(number - 1, gap - 1, True, 2) + loss_frame(number, 1, True, 3)
            events += 2
        else:
            body += loss_frame(number, gap, k % 7 != 0, 1 + k % 6)
            events += 1
    body += samples_frame(counter_words(number, 5))
    return bytes(body), events


class LossFile(unittest.TestCase):
    """Past the sidecar's 8192 placed losses, the rest stay placed in NAME.losses beside it."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server()
        cls.count = 8192 + 700
        data, cls.events = many_losses(cls.count)
        send(cls.srv.port, data, pieces=50)
        cls.srv.written(1)
        (name,) = cls.srv.stream_files()
        cls.base = os.path.join(cls.srv.dir, name[:-4])

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)

    def test_every_loss_placed_and_proven(self):
        meta = json.loads(read(self.base + ".sigmf-meta"))
        check_sigmf(self, meta, os.path.basename(self.base) + ".bin")
        g = meta["global"]
        self.assertNotIn("wavepath:unannotated", g, "nothing only counted")
        self.assertEqual(g["wavepath:loss_file"], os.path.basename(self.base) + ".losses")
        # the sidecar's bound: 8192 segments, one at the start and one after each loss
        placed = len(meta["annotations"])
        self.assertEqual(placed, 8191)
        self.assertEqual(g["wavepath:loss_records"], self.count - placed)
        recs = loss_records(self.base + ".losses")
        self.assertEqual(len(recs), self.count - placed)
        placed = {a["core:sample_start"]: a["wavepath:lost"] for a in meta["annotations"]}
        placed.update({r[1]: r[2] for r in recs})
        nums = numbers(read(self.base + ".bin", "rb"))
        self.assertEqual({p: n for p, n in placed.items() if p in gaps(nums)}, gaps(nums))
        for index, pos, lost, cause, events, flags, measured in recs:
            self.assertEqual(index, nums[pos], "each record's stream index is its sample's")
            k = pos // 2 - 1
            folded = k % 97 == 0
            # folded: the cause that lost the most, the first among equal ones
            top = 2 if 1 + k % 3 >= 2 else 3
            self.assertEqual((events, flags & 1, cause), (2, 1, top) if folded else (1, int(k % 7 != 0), 1 + k % 6))
            self.assertEqual((flags & 2, measured), (0, 0.0))
        self.assertEqual(sum(r[4] for r in recs) + sum(a.get("wavepath:events", 1) for a in meta["annotations"]),
                         self.events)
        r = subprocess.run(host_cmd("wavetool", "check", self.base + ".bin"), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"annotations ({len(recs)} of them in ", r.stdout)
        self.assertIn(": positions proven", r.stdout)
        self.assertNotIn("only counted", r.stdout)
        self.assertIn("result: sound", r.stdout)
        r = subprocess.run(host_cmd("wavetool", "info", self.base + ".bin"), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"losses: {self.events}, at least", r.stdout)
        self.assertIn(f"losses past the sidecar's bound: {len(recs)}, placed in ", r.stdout)

    def test_a_damaged_loss_file_is_refused(self):
        name = os.path.basename(self.base)
        good = read(self.base + ".losses", "rb")
        meta_text = read(self.base + ".sigmf-meta")
        n = len(good) // 48  # whole records after the header

        def meta_with(**change):
            doc = json.loads(meta_text)
            for k, v in change.items():
                if v is None:
                    del doc["global"]["wavepath:" + k]
                else:
                    doc["global"]["wavepath:" + k] = v
            return json.dumps(doc)

        def record(k, **change):
            fields = list(LOSS_RECORD.unpack_from(good, 16 + 48 * k))
            for f, v in change.items():
                fields[["index", "pos", "lost", "cause", "events", "flags", "measured"].index(f)] = v
            return good[:16 + 48 * k] + LOSS_RECORD.pack(*fields) + good[16 + 48 * (k + 1):]

        cases = [  # (what, the loss file's bytes or None for a link, sidecar text, what check says)
            ("truncated", good[:-10], meta_text, f"holds {n - 1} whole records, the sidecar counts {n}"),
            ("header only", good[:16], meta_text, "holds 0 whole records"),
            ("garbage", b"\0" * len(good), meta_text, "not a loss file"),
            ("empty", b"", meta_text, "not a loss file"),
            ("other version", good[:8] + struct.pack("<II", 2, 48) + good[16:], meta_text, "only version 1"),
            ("going back", record(5, pos=LOSS_RECORD.unpack_from(good, 16 + 48 * 4)[1]), meta_text,
             "record 5: file index"),
            ("index behind", record(3, index=0), meta_text, "record 3: stream index 0 behind"),
            ("bad flags", record(2, flags=4), meta_text, "record 2: unknown flags"),
            ("no events", record(2, events=0), meta_text, "record 2: folds no event"),
            ("huge count", record(0, lost=1 << 60), meta_text, "record 0: stream index or count past"),
            ("too many", good, meta_with(loss_records=1 << 40), "more than the"),
            ("outside", good, meta_with(loss_file="../" + name + ".losses"), "must be a plain NAME.losses"),
            ("hidden", good, meta_with(loss_file=".losses"), "must be a plain NAME.losses"),
            ("not a name", good, meta_with(loss_file=7), "wavepath:loss_file"),
            ("records alone", good, meta_with(loss_file=None), "wavepath:loss_records without"),
            ("a link", None, meta_text, "symbolic link"),
        ]
        for what, losses, meta, says in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                base = os.path.join(d, name)
                shutil.copy(self.base + ".bin", base + ".bin")
                with open(base + ".sigmf-meta", "w") as f:
                    f.write(meta)
                if losses is None:
                    shutil.copy(self.base + ".losses", os.path.join(d, "real"))
                    os.symlink("real", base + ".losses")
                else:
                    with open(base + ".losses", "wb") as f:
                        f.write(losses)
                r = subprocess.run(host_cmd("wavetool", "check", base + ".bin"), capture_output=True, text=True,
                                   timeout=120)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(says, r.stderr)
                self.assertNotIn("result:", r.stdout)

    def test_an_ordinary_stream_has_no_loss_file(self):
        with Server() as srv:
            data, _ = many_losses(40)
            send(srv.port, data)
            srv.written(1)
            self.assertEqual(sorted(os.path.splitext(f)[1] for f in os.listdir(srv.dir)),
                             [".bin", ".minmax", ".sigmf-meta"])
            meta = json.loads(read(os.path.join(srv.dir, srv.stream_files()[0][:-4] + ".sigmf-meta")))
            self.assertNotIn("wavepath:loss_file", meta["global"])


if __name__ == "__main__":
    main()
