"""What a receiver child killed at any moment leaves behind. A framed
(version 2) counter-pattern stream with losses is cut by SIGKILL at a table
of moments: after a number of bytes has been stored, and at the n-th call of
each system call that syncs or replaces the files (under strace's fault
injection, so that the moment is exact whatever the machine's load), which
includes kills in the middle of a sidecar rewrite. Every trio left holds
whole words that wavetool check finds sound, sample by sample; a sidecar
that is whole JSON and never describes a sample beyond the stream file's
end; and what the viewer lists, draws and sends is what the file holds.
A sidecar written while the stream ran says how many samples it describes
(wavepath:described_samples): a kill between two rewrites leaves the later
samples plainly undescribed, never described as lossless nor refused for
losses the sidecar could not yet know of."""
import json
import re
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from common import Server, check, children_of, host_cmd, main, processes, read, wait_for
from test_recording import clock_frame, loss_frame, samples_frame, start_frame
from test_waveview import Viewer, reference

FRAMES = 12       # sample frames, each followed by a loss
PER_FRAME = 3000  # samples in each


def counter(n0, k):
    """Raw words of the counter pattern: sample n carries n's low 28 bits."""
    return [(n & 0x3FFF) | (((n >> 14) & 0x3FFF) << 16) for n in range(n0, n0 + k)]


def stream():
    """The stream's bytes, and for each sample frame where its samples begin
    in the stream and how many are stored before it."""
    data = start_frame(fmt=2) + clock_frame(0, 10**9)
    frames, n, stored = [], 0, 0
    for i in range(FRAMES):
        frames.append((len(data) + 4, stored))
        data += samples_frame(counter(n, PER_FRAME))
        n += PER_FRAME + 3 + i
        stored += PER_FRAME
        data += loss_frame(n, 3 + i, True, 1) + clock_frame(n, 10**9 + n * 512)
    return data, frames


DATA, FRAME_AT = stream()


def stored_of(prefix):
    """Sample words that the first `prefix` bytes of the stream carry whole."""
    got = 0
    for at, before in FRAME_AT:
        if prefix > at:
            got = before + min(PER_FRAME, (prefix - at) // 4)
    return got


def live_children(pid):
    return [p for p in children_of(pid) if any(q == p and st != "Z" for q, st, _, _ in processes())]


class Crash(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="crash-")
        cls.viewer = Viewer(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.viewer.close()
        shutil.rmtree(cls.dir, True)

    def new_recording(self, before):
        [name] = sorted(set(f for f in os.listdir(self.dir) if f.endswith(".bin")) - before)
        return name

    def bins(self):
        return set(f for f in os.listdir(self.dir) if f.endswith(".bin"))

    def described(self, name):
        """The losses that the recording's sidecar describes now (None: none there)."""
        try:
            return len(json.loads(read(os.path.join(self.dir, name[:-4] + ".sigmf-meta")))["annotations"])
        except (OSError, ValueError):
            return None

    def assert_trio(self, name, least=0, describe_all=False):
        """Everything a reader may ask of the recording `name`, against its
        stream file; the samples that its sidecar does not describe are said
        to be so by check, info and the viewer's listing. Returns the file's
        samples."""
        path = os.path.join(self.dir, name)
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data) % 4, 0, "the stream file ends inside a word")
        n = len(data) // 4
        self.assertGreaterEqual(n, least)
        meta_path = path[:-4] + ".sigmf-meta"
        meta = None
        if os.path.exists(meta_path):
            with open(meta_path) as f:
                meta = json.load(f)  # replaced whole or not at all: never half written
            for a in meta["annotations"]:
                self.assertLessEqual(a["core:sample_start"] + a.get("core:sample_count", 0), n, a)
            for c in meta["captures"]:
                self.assertLessEqual(c["core:sample_start"], n, c)
            self.assertEqual(meta["global"]["core:dataset"], name)
            g = meta["global"]
            if g["wavepath:complete"]:
                self.assertNotIn("wavepath:described_samples", g)
            else:
                self.assertLessEqual(g["wavepath:described_samples"], n)
                for a in meta["annotations"]:
                    self.assertLessEqual(a["core:sample_start"], g["wavepath:described_samples"], a)
        described = n if meta is None else meta["global"].get("wavepath:described_samples", n)
        undescribed = f"not described: the receiver stopped before describing the last {n - described} samples"
        if n:
            # every sample where the counter puts it: nothing corrupted, repeated or reordered
            rep = check(path)
            self.assertIn(rep["status"], (0, 1), rep["text"])
            self.assertEqual((rep["words"], rep["faults"]), (n, 0), rep["text"])
            self.assertIsNone(re.search(r"^trailing bytes", rep["text"], re.M), rep["text"])
            if described < n:
                self.assertEqual(rep["status"], 0, rep["text"])
                self.assertIn(undescribed + "\nresult: sound as far as described\n", rep["text"])
                info = subprocess.run(host_cmd("wavetool", "info", path), capture_output=True, text=True, timeout=60)
                self.assertEqual(info.returncode, 0, info.stdout + info.stderr)
                self.assertIn(undescribed + "\n", info.stdout)
            else:
                self.assertNotIn("not described", rep["text"])
            if describe_all:
                self.assertEqual(rep["status"], 0, rep["text"])
                self.assertIn("positions proven", rep["text"])
                self.assertIn("result: sound\n", rep["text"])
        else:
            rep = check(path)
            self.assertIn("result: no samples", rep["text"])
            r = subprocess.run(host_cmd("wavetool", "info", path), capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        v = self.viewer
        # the viewer: its listing, the whole file's envelope and its samples, each as the file holds them
        # the viewer looks at the folder in its own time: wait until it has seen the sidecar as
        # the kill left it (a look during the stream may have seen an earlier one)
        want_undescribed = n - described if described < n else None
        try:
            entry = wait_for(lambda: (e := v.listing()[0].get(name)) and e["samples"] == n and
                             (e["sidecar"] is not None) and e.get("undescribed") == want_undescribed and e,
                             timeout=60, step=0.05, what=name + " listed as left")
        except AssertionError:
            entry = v.listing()[0].get(name) or {}
        self.assertEqual(entry.get("sidecar"), meta is not None, entry)
        self.assertEqual(entry.get("undescribed"), want_undescribed, entry)
        if n:
            body = v.caught_up(name, n, points=100, **{"from": 0, "to": n / entry["sample_rate"]}
                               if entry["sample_rate"] else {"from": 0, "to": n})
            self.assertEqual(body["file_samples"], n)
            ref = reference(data, body["start"], body["end"], body["step"])
            for k in ref:
                self.assertEqual(body[k], ref[k], k)
            for loss in body["losses"]:
                self.assertLessEqual(loss["sample"], n)
            last = min(n, 65536)
            st, s = v.get("/api/samples", name=name, **{"from": n - last, "to": n})
            self.assertEqual(st, 200, s)
            flat = struct.unpack(f"<{2 * last}h", data[4 * (n - last):])
            self.assertEqual((s["a"], s["b"]), (list(flat[0::2]), list(flat[1::2])))
        st, s = v.get("/api/samples", name=name, **{"from": n, "to": n + 10})
        if st == 200:
            self.assertEqual(s["count"], 0, s)
        return n

    def killing_server(self, calls, k):
        """A server whose children are killed at the k-th call of `calls`, in
        a process group of its own with strace, ended with it."""
        cmd = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls,
               "-e", f"inject={calls}:signal=KILL:when={k}", *host_cmd("server")]
        return Server(workdir=self.dir, cmd=cmd, preexec=os.setsid)

    def test_killed_after_bytes_stored(self):
        after_loss = FRAME_AT[1][0] - 4 - len(loss_frame(0, 0, True, 1)) - len(clock_frame(0, 0))
        moments = [
            ("inside the start frame", 20),
            ("after the start and the first clock", FRAME_AT[0][0] - 4),
            ("inside a word of the first sample frame", FRAME_AT[0][0] + 4 * 1000 + 2),
            ("right after the first sample frame", after_loss),
            ("right after the first loss", after_loss + len(loss_frame(0, 0, True, 1))),
            ("inside the second loss frame", FRAME_AT[2][0] - 4 - len(clock_frame(0, 0)) - 6),
            ("half the stream", FRAME_AT[FRAMES // 2][0] + 4 * 1234 + 1),
            ("all of it, the connection still open", len(DATA)),
        ]
        with Server(workdir=self.dir) as srv:
            for what, sent in moments:
                with self.subTest(what=what, sent=sent):
                    before = self.bins()
                    want = stored_of(sent)
                    with socket.create_connection(("127.0.0.1", srv.port)) as s:
                        s.sendall(DATA[:sent])
                        name = wait_for(lambda: (self.bins() - before) and self.new_recording(before),
                                        what="the stream file")
                        path = os.path.join(self.dir, name)
                        wait_for(lambda: os.path.getsize(path) >= 4 * want, timeout=60, what=f"{want} samples stored")
                        [child] = wait_for(lambda: live_children(srv.proc.pid), what="the receiver's child")
                        os.kill(child, signal.SIGKILL)
                        wait_for(lambda: not live_children(srv.proc.pid), what="the child gone")
                    self.assertEqual(self.assert_trio(name), want)
            self.assertNotIn("File Written", srv.out())

    def test_killed_at_each_sync_and_rename(self):
        # Calls that the child alone makes, in the order of one sidecar
        # rewrite: unlink (a leftover .tmp), the .tmp written, fsync, rename,
        # fsync of the folder; fdatasync of the stream file before each
        # description; fallocate (the space held back) at the start,
        # utimensat when the min/max file is finished.
        moments = [("unlink", k) for k in (1, 2, 3, 5)] + [("fsync", k) for k in (1, 2, 3, 4, 6, 9)] + \
            [("rename,renameat,renameat2", k) for k in (1, 2, 3, 5)] + [("fdatasync", k) for k in (1, 2, 4)] + \
            [("fallocate", 1), ("utimensat", 1)]
        for calls, k in moments:
            with self.subTest(calls=calls, k=k):
                before = self.bins()
                with self.killing_server(calls, k) as srv:
                    try:
                        server = wait_for(lambda: children_of(srv.proc.pid), what="the server under strace")[0]
                        with socket.create_connection(("127.0.0.1", srv.port)) as s:
                            # in pieces, some time apart, so that the sidecar is rewritten while the stream runs
                            step = len(DATA) // 6 + 1
                            try:
                                for i in range(0, len(DATA), step):
                                    s.sendall(DATA[i:i + step])
                                    time.sleep(0.25)
                            except (BrokenPipeError, ConnectionResetError):
                                pass
                            name = wait_for(lambda: (self.bins() - before) and self.new_recording(before),
                                            what="the stream file")
                            # open until the child is killed or has described all it stored, which takes
                            # every call of the table at least once (utimensat: at the end, after the close)
                            wait_for(lambda: not live_children(server) or self.described(name) == FRAMES,
                                     timeout=120, what="the stream described or the child killed")
                        wait_for(lambda: not live_children(server), timeout=120, what="the child ended")
                        done = "File Written" in srv.out()
                        # every run makes each of these calls at least once
                        if k == 1:
                            self.assertFalse(done, "not killed")
                        self.assert_trio(name, least=stored_of(len(DATA)) if done else 0)
                    finally:
                        os.killpg(srv.proc.pid, signal.SIGKILL)
                        srv.proc.wait()


    def test_a_kill_before_a_loss_is_described_leaves_it_undescribed(self):
        # Between storing the samples after a loss and describing the loss
        # (the description waits up to a second, and the stream file is
        # synced first), a crash leaves a sidecar that describes the samples
        # up to its last rewrite: the gap after them is said to be
        # undescribed, not taken for a loss it forgot.
        # The stream's kind first, described without a sync (no sample yet);
        # then two frames with the loss between them, which loopback hands
        # over in one piece (under 64 KiB): the first sync describes them
        # all; then the second loss and the samples after it, whose sync (the
        # second) is the moment of the kill.
        before = self.bins()
        with self.killing_server("fdatasync", 2) as srv:
            try:
                with socket.create_connection(("127.0.0.1", srv.port)) as s:
                    s.sendall(DATA[:FRAME_AT[0][0] - 4])
                    name = wait_for(lambda: (self.bins() - before) and self.new_recording(before),
                                    what="the stream file")
                    meta = os.path.join(self.dir, name[:-4] + ".sigmf-meta")
                    wait_for(lambda: os.path.exists(meta) and "wavepath:stream" in json.loads(read(meta))["global"],
                             timeout=60, what="the stream's kind described")
                    s.sendall(DATA[FRAME_AT[0][0] - 4:FRAME_AT[1][0] + 4 * PER_FRAME])
                    wait_for(lambda: len(json.loads(read(meta))["annotations"]) == 1, timeout=60,
                             what="the first loss described")
                    s.sendall(DATA[FRAME_AT[1][0] + 4 * PER_FRAME:FRAME_AT[2][0] + 4 * PER_FRAME])
                    server = children_of(srv.proc.pid)[0]
                    wait_for(lambda: not live_children(server), timeout=60, what="the child killed")
                self.assertNotIn("File Written", srv.out())
                self.assertEqual(self.assert_trio(name), 3 * PER_FRAME)
                meta = json.loads(read(os.path.join(self.dir, name[:-4] + ".sigmf-meta")))
                described = meta["global"]["wavepath:described_samples"]
                # the first loss (before sample PER_FRAME) described, the second (before 2 * PER_FRAME) not
                self.assertEqual(described, 2 * PER_FRAME)
                self.assertEqual([a["core:sample_start"] for a in meta["annotations"]], [PER_FRAME])
                rep = check(os.path.join(self.dir, name))
                self.assertIn(f"positions proven in the first {described} samples, those it describes", rep["text"])
                self.assertNotIn("has no annotation", rep["text"])
            finally:
                os.killpg(srv.proc.pid, signal.SIGKILL)
                srv.proc.wait()


    def test_a_kill_before_the_first_rewrite_leaves_a_stream_described_as_unknown(self):
        # The first description is written before the first byte arrives,
        # when the stream's kind is not known: it names none and describes no
        # sample, so a crash before it is replaced (the second rename, the
        # rewrite as soon as the kind shows) leaves every sample stored
        # undescribed, the stream not said to be raw nor lossless.
        before = self.bins()
        with self.killing_server("rename,renameat,renameat2", 2) as srv:
            try:
                with socket.create_connection(("127.0.0.1", srv.port)) as s:
                    s.sendall(DATA[:FRAME_AT[1][0] + 4 * PER_FRAME])
                    server = wait_for(lambda: children_of(srv.proc.pid), what="the server under strace")[0]
                    wait_for(lambda: (self.bins() - before) and not live_children(server), timeout=60,
                             what="the child killed")
                name = self.new_recording(before)
                self.assertNotIn("File Written", srv.out())
                self.assertEqual(self.assert_trio(name), 2 * PER_FRAME)
                g = json.loads(read(os.path.join(self.dir, name[:-4] + ".sigmf-meta")))["global"]
                self.assertEqual(g["wavepath:described_samples"], 0)
                self.assertNotIn("wavepath:stream", g)
                rep = check(os.path.join(self.dir, name))
                self.assertIn("sidecar: written before the stream's first sample, it describes none\n", rep["text"])
                info = subprocess.run(host_cmd("wavetool", "info", os.path.join(self.dir, name)),
                                      capture_output=True, text=True, timeout=60)
                self.assertIn("losses: not known (the sidecar was written before the first sample)\n", info.stdout)
                self.assertIsNone(self.viewer.listing()[0][name]["losses"])
            finally:
                os.killpg(srv.proc.pid, signal.SIGKILL)
                srv.proc.wait()


if __name__ == "__main__":
    main()
