"""The receiver left running: a full disk, a kill at any moment, peers it does not know, silent peers,
and what it tells the operator."""
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from common import (Board, Server, board_cmd, check, children_of, host_cmd, main, minmax_reference, read,
                    sign_extend_reference, wait_for)
from test_recording import (END, check_sigmf, frame, loss_frame, samples_frame, sample_numbers, start_frame,
                            assert_losses_where_the_gaps_are)


def trios(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".bin"))


def counter_words(first, n):
    return [(i & 0x3FFF) | ((i >> 14) & 0x3FFF) << 16 for i in range(first, first + n)]


def lossy_stream(blocks, per_block=3, lost=2):
    """A framed counter-pattern stream with a loss after every block: a sidecar that grows large."""
    body = bytearray(start_frame())
    number = 0
    for _ in range(blocks):
        body += samples_frame(counter_words(number, per_block))
        number += per_block + lost
        body += loss_frame(number, lost, True, 3)
    return bytes(body)


class Trio:
    """What a recording left behind must be readable and never claim a sample that is not there."""

    def __init__(self, test, path):
        self.test, self.path = test, path
        self.data = read(path, "rb")
        self.words = len(self.data) // 4
        meta = path[:-4] + ".sigmf-meta"
        self.meta = json.loads(read(meta)) if os.path.exists(meta) else None

    def assert_sound(self, whole_words=True):
        t = self.test
        if whole_words:
            t.assertEqual(len(self.data) % 4, 0, self.path)
        rep = check(self.path)
        if self.words == 0:  # nothing to prove, which check says with its own status
            t.assertIn("result: no samples", rep["text"])
        else:
            t.assertEqual(rep["status"], 0, rep["text"])
        if self.meta is not None:
            check_sigmf(t, self.meta, os.path.basename(self.path))
            for key in ("captures", "annotations"):
                for x in self.meta[key]:
                    t.assertLessEqual(x["core:sample_start"], self.words, f"{key} past the data: {x}")
        summary = self.path[:-4] + ".minmax"
        if os.path.exists(summary):
            got = read(summary, "rb")
            if len(got) >= 16:  # a shorter one is no summary, which readers ignore
                ref = minmax_reference(self.data)
                t.assertEqual((len(got) - 16) % 8, 0, "whole records only")
                t.assertTrue(ref.startswith(got), "the summary runs ahead of the data or differs from it")


class Tmpfs:
    """A small file system of its own, unmounted on leaving."""

    def __init__(self, size):
        self.dir = tempfile.mkdtemp(prefix="wavepath-full-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", self.dir], check=True)

    def free(self):
        st = os.statvfs(self.dir)
        return st.f_bavail * st.f_frsize

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", "-l", self.dir], check=False)
        os.rmdir(self.dir)


@unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
class DiskFull(unittest.TestCase):
    def fill_with_pump(self, srv, fmt):
        args = ["--dec", "64", "--times-from", "arm"]
        if fmt != "raw":
            args += ["--fault", "stall@0.15:0.05", "--fault", "foreign-arm@0.3", "--fault", "stall@0.45:0.05"]
        with Board(*args) as board:
            env = board.env(STREAM_FORMAT=fmt)
            r = subprocess.run(board_cmd("wavepump", "127.0.0.1", srv.port, 4096), env=env, capture_output=True,
                               text=True, timeout=120)
            return r

    def test_streams_that_fill_the_disk(self):
        for fmt in ("raw", "framed", "framed2"):
            with self.subTest(fmt), Tmpfs("8m") as fs, Server(workdir=fs.dir, env={"MIN_FREE": "2M"}) as srv:
                r = self.fill_with_pump(srv, fmt)
                self.assertNotEqual(r.returncode, 0, "the receiver stopped reading: the streamer's send fails")
                srv.written(1)
                self.assertIn("[-] Error writing file: No space left on device\n", srv.err())
                self.assertIn(": disk full; the ", srv.out())
                (name,) = trios(fs.dir)
                trio = Trio(self, os.path.join(fs.dir, name))
                trio.assert_sound()
                self.assertGreater(trio.words, 1 << 20, "most of the 8 MiB holds samples")
                g = trio.meta["global"]
                self.assertEqual(g["wavepath:stopped"], "disk full")
                self.assertTrue(g["wavepath:complete"])
                self.assertEqual(g["wavepath:stream"], "raw" if fmt == "raw" else "framed")
                if fmt != "raw":
                    self.assertEqual(g["core:sample_rate"], 125e6 / 64)
                    self.assertTrue(trio.meta["annotations"], "the losses before the end are described")
                    assert_losses_where_the_gaps_are(self, trio.meta, sample_numbers(trio.path))
                self.assertEqual(read(trio.path[:-4] + ".minmax", "rb"), minmax_reference(trio.data))

                # while full: closed at once, one line each, no files
                self.assertLess(fs.free(), 2 << 20)
                for _ in range(3):
                    with socket.create_connection(("127.0.0.1", srv.port)) as s:
                        s.settimeout(30)
                        self.assertEqual(s.recv(1), b"", "closed by the receiver")
                wait_for(lambda: srv.out().count("disk full, ") == 3, what="three refusals")
                self.assertEqual(trios(fs.dir), [name])
                self.assertEqual(len(os.listdir(fs.dir)), 3)

                # space returns: the next stream is stored whole
                os.unlink(trio.path)
                data = os.urandom(1 << 20)
                with socket.create_connection(("127.0.0.1", srv.port)) as s:
                    s.sendall(data)
                srv.written(2)
                (again,) = trios(fs.dir)
                self.assertEqual(read(os.path.join(fs.dir, again), "rb"), sign_extend_reference(data))


def child_of(srv):
    kids = wait_for(lambda: children_of(srv.proc.pid), what="the connection's child")
    return kids[0]


class CrashConsistency(unittest.TestCase):
    """The child killed at moments of a table; every trio left behind is sound."""

    STREAM = lossy_stream(20000)

    def kill_at(self, moment):
        with Server() as srv:
            s = socket.create_connection(("127.0.0.1", srv.port))
            try:
                pid = child_of(srv)
                meta = None
                if moment == "before any byte":
                    wait_for(lambda: trios(srv.dir), what="the stream file")
                elif moment == "mid-stream":
                    s.sendall(self.STREAM[:len(self.STREAM) // 3 + 2])
                    wait_for(lambda: trios(srv.dir) and
                             os.path.getsize(os.path.join(srv.dir, trios(srv.dir)[0])) > 4000, what="data stored")
                elif moment == "during a sidecar rewrite":
                    s.sendall(self.STREAM[:len(self.STREAM) * 2 // 3])
                    (name,) = wait_for(lambda: trios(srv.dir), what="the stream file")
                    tmp = os.path.join(srv.dir, name[:-4] + ".sigmf-meta.tmp")
                    # the sidecar of 12000 annotations takes a while to write: kill as soon as its temporary
                    # file is there, and keep sending so that rewrites come
                    s.setblocking(False)
                    rest = memoryview(self.STREAM)[len(self.STREAM) * 2 // 3:]
                    end = time.monotonic() + 60
                    while not os.path.exists(tmp) and time.monotonic() < end:
                        try:
                            rest = rest[s.send(rest[:65536]):]
                        except BlockingIOError:
                            pass
                    os.kill(pid, signal.SIGKILL)
                    meta = os.path.exists(tmp)
                if moment != "during a sidecar rewrite":
                    os.kill(pid, signal.SIGKILL)
            finally:
                s.close()
            wait_for(lambda: not children_of(srv.proc.pid), what="the child gone")
            names = trios(srv.dir)
            self.assertEqual(len(names), 1)
            Trio(self, os.path.join(srv.dir, names[0])).assert_sound()
            return meta

    def test_kill_at_each_moment(self):
        for moment in ("before any byte", "mid-stream"):
            with self.subTest(moment):
                self.kill_at(moment)
        with self.subTest("during a sidecar rewrite"):
            hit = False
            for _ in range(10):  # the kill must land while the temporary file is there
                if self.kill_at("during a sidecar rewrite"):
                    hit = True
                    break
            self.assertTrue(hit, "no kill landed during a rewrite")


def connect(port):
    return socket.create_connection(("127.0.0.1", port))


def last_status(srv):
    lines = [x for x in srv.out().splitlines() if x.startswith("[+] Status: ")]
    return lines[-1] if lines else ""


class WhoMaySend(unittest.TestCase):
    def test_allow_list(self):
        data = os.urandom(100003)
        for allowed, stored in (("10.1.2.3, 192.168.0.0/16", False), ("::1 127.0.0.0/8", True),
                                ("127.0.0.1", True), ("127.0.0.2/32", False)):
            with self.subTest(allowed), Server(env={"SERVER_ALLOW": allowed}) as srv:
                with connect(srv.port) as s:
                    try:
                        s.sendall(data)
                    except (BrokenPipeError, ConnectionResetError):
                        self.assertFalse(stored)
                if stored:
                    srv.written(1)
                    (name,) = trios(srv.dir)
                    self.assertEqual(read(os.path.join(srv.dir, name), "rb"), sign_extend_reference(data))
                else:
                    wait_for(lambda: "not in SERVER_ALLOW" in srv.out(), what="the refusal")
                    self.assertIn("[!] Refused a connection from 127.0.0.1: not in SERVER_ALLOW; no files made\n",
                                  srv.out())
                    self.assertNotIn("New incoming connection", srv.out())
                    self.assertEqual(os.listdir(srv.dir), [])

    def test_idle_limit(self):
        with Server(env={"SERVER_IDLE_SECONDS": "1"}) as srv:
            with connect(srv.port) as silent:
                silent.settimeout(60)
                self.assertEqual(silent.recv(1), b"", "closed by the receiver")
            wait_for(lambda: "no files kept" in srv.out(), what="the silent peer's line")
            self.assertEqual(os.listdir(srv.dir), [])
            data = b"".join(w.to_bytes(4, "little") for w in counter_words(0, 1250))
            with connect(srv.port) as quiet:
                quiet.sendall(data)
                quiet.settimeout(60)
                self.assertEqual(quiet.recv(1), b"", "closed by the receiver")
            srv.written(1)
            self.assertIn("nothing arrived for 1 s; connection closed, everything that arrived is stored", srv.out())
            (name,) = trios(srv.dir)
            trio = Trio(self, os.path.join(srv.dir, name))
            self.assertEqual(trio.data, sign_extend_reference(data))
            self.assertIn("nothing arrived", trio.meta["global"]["wavepath:stopped"])
            trio.assert_sound()

    def test_no_idle_limit_by_default(self):
        with Server() as srv, connect(srv.port) as s:
            s.settimeout(2.5)
            with self.assertRaises(socket.timeout):
                s.recv(1)

    def test_streams_at_once_and_the_status_line(self):
        with Server(env={"SERVER_MAX_STREAMS": "1", "SERVER_STATUS_SECONDS": "1"}) as srv:
            with connect(srv.port) as first:
                wait_for(lambda: trios(srv.dir), what="the first stream")
                wait_for(lambda: "streaming now: 1 (127.0.0.1)" in srv.out(), what="the status line")
                with connect(srv.port) as second:
                    second.settimeout(60)
                    self.assertEqual(second.recv(1), b"")
                self.assertIn("[!] Refused a connection from 127.0.0.1: 1 streams are stored already "
                              "(SERVER_MAX_STREAMS); no files made\n", srv.out())
                self.assertEqual(len(trios(srv.dir)), 1)
                first.sendall(b"\x01\x00\x02\x00")
            srv.written(1)
            wait_for(lambda: last_status(srv).endswith("streaming now: 0"), what="the stream gone from the status")
            # a slot is free again
            with connect(srv.port) as third:
                third.sendall(b"\x03\x00\x04\x00")
            srv.written(2)
            self.assertRegex(last_status(srv), r"^\[\+\] Status: [\d.]+ [KMGTP]iB free of [\d.]+ [KMGTP]iB, floor [\d.]+ "
                             r"[KMGTP]?i?B; .*; streaming now: \d")

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
    def test_status_line_says_when_the_disk_fills_and_when_prune_deletes(self):
        status = {"SERVER_STATUS_SECONDS": "1"}
        rule = r"[\d.]+ (d|h|min) [\d.]+ (h|min|s)"
        # (PRUNE_OPTIONS, what the line says once a recording of 1 MiB is there;
        # for --min-free, while it is written: with no writing, nothing comes nearer)
        cases = (("--keep-size 512K --dry-run", r"; retention \(--keep-size 512K --dry-run\): --keep-size is reached: "
                                                r"prune deletes at its next run; "),
                 ("--keep-days 90 --keep-size 1T", r"; retention \(--keep-days 90 --keep-size 1T\): --keep-days is "
                                                   r"reached in about (89 d 23 h|90 d 0 h); "),
                 ("--min-free=40%", r"; retention \(--min-free=40%\): --min-free is reached in about " + rule + "; "),
                 ("--keep-weeks 2", r"; free space is not falling; streaming now: 0$"))
        for options, want in cases:
            with self.subTest(options), Tmpfs("64M") as fs, Server(workdir=fs.dir,
                                                                    env=dict(status, PRUNE_OPTIONS=options)) as srv:
                with connect(srv.port) as s:
                    # 1 MiB, then more while two status lines pass: free space falls between them
                    s.sendall(bytes(1 << 20))
                    deadline = time.monotonic() + 120
                    while time.monotonic() < deadline and not re.search(r"the disk is full in about " + rule,
                                                                        srv.out()):
                        s.sendall(bytes(16 << 10))
                        time.sleep(0.05)
                self.assertRegex(srv.out(), r"the floor is reached in about " + rule + ", the disk is full in about "
                                 + rule)
                srv.written(1)
                wait_for(lambda: last_status(srv).endswith("streaming now: 0"), what="the stream gone from the status")
                self.assertRegex(srv.out() if "min-free" in options else last_status(srv), want)
                if "min-free" in options:
                    self.assertRegex(last_status(srv), r"--min-free=40%\): no deleting in sight; streaming now: 0$")
                if options == "--keep-weeks 2":
                    self.assertIn("[-] PRUNE_OPTIONS: not one of wavetool prune's options read here: '--keep-weeks'", srv.err())
                    self.assertNotIn("retention", srv.out())

    def test_bad_settings(self):
        for var, value in (("SERVER_ALLOW", "300.1.2.3"), ("SERVER_ALLOW", "10.0.0.0/33"), ("MIN_FREE", "lots"),
                           ("MIN_FREE", "120%"), ("SERVER_MAX_STREAMS", "-1"), ("SERVER_IDLE_SECONDS", "1s")):
            with self.subTest(var=var, value=value):
                r = subprocess.run(host_cmd("server"), env=dict(os.environ, **{var: value}), capture_output=True,
                                   text=True, timeout=10)
                self.assertEqual(r.returncode, 1)
                self.assertIn(var, r.stderr)
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    main()
