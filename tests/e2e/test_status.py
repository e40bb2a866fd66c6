"""waveview's GET /api/status: free space beside statvfs on a small tmpfs of
its own, the time until a retention policy deletes, and the write rate of a
live stream stored by a real server, which is null again once it ends."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from common import Server, main, wait_for
from test_waveview import Viewer

NAME = "2024-03-05_070809.bin"


class Status(unittest.TestCase):
    def viewer(self, d, *args):
        v = Viewer(d, *args)
        self.addCleanup(lambda: v.proc.poll() is None and v.close())
        return v

    def status(self, v):
        st, body = v.get("/api/status")
        self.assertEqual(st, 200, body)
        return body

    def tmpfs(self):
        mnt = tempfile.mkdtemp(prefix="status-")
        self.addCleanup(shutil.rmtree, mnt, True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mnt], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, "a tmpfs is needed (run as root): " + r.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", mnt])
        return mnt

    def test_free_space_and_retention_on_a_small_tmpfs(self):
        d = self.tmpfs()
        with open(os.path.join(d, NAME), "wb") as f:
            f.write(b"\0" * (1 << 20))
        day = 86400
        os.utime(os.path.join(d, NAME), (time.time() - day, time.time() - day))
        # policy, then what deletes first and in how many seconds (None: unknown without a rate)
        cases = [
            ("--min-free 100%", "--min-free", (0, 0)),
            ("--min-free=1K", None, None),
            ("--keep-size 0", "--keep-size", (0, 0)),
            ("--keep-size 6M", None, None),
            ("--keep-days 0", "--keep-days", (0, 0)),
            ("--keep-days 3 --min-free 1K", "--keep-days", (2 * day - 600, 2 * day + 1)),
            ("--keep-days 3 --keep-size 0 --dry-run", "--keep-size", (0, 0)),
        ]
        for policy, by, within in cases:
            with self.subTest(policy=policy):
                v = self.viewer(d, "--retention", policy)
                # the folder's totals come with the viewer's first look
                body = wait_for(lambda: (b := self.status(v))["recordings"] is not None and b, what="totals")
                vfs = os.statvfs(d)
                self.assertEqual(body["free_bytes"], vfs.f_bavail * vfs.f_frsize)
                self.assertEqual(body["size_bytes"], vfs.f_blocks * vfs.f_frsize)
                self.assertEqual(body["size_bytes"], 8 << 20)
                self.assertEqual(body["recordings"], {"count": 1, "bytes": 1 << 20})
                # nothing is written: no rate, so no time until full, rather than a 0
                self.assertIsNone(body["rate_bytes_per_s"])
                self.assertIsNone(body["full_in_s"])
                self.assertEqual(body["streaming"], [])
                ret = body["retention"]
                self.assertEqual(ret["policy"], policy)
                self.assertEqual(ret["by"], by)
                if within is None:
                    self.assertIsNone(ret["deletes_in_s"])
                else:
                    self.assertGreaterEqual(ret["deletes_in_s"], within[0])
                    self.assertLessEqual(ret["deletes_in_s"], within[1])
                v.close()
        # none given, or an empty one (the service's when PRUNE_OPTIONS is unset): nothing said
        for args in ((), ("--retention=",)):
            v = self.viewer(d, *args)
            self.assertIsNone(self.status(v)["retention"])
            v.close()

    def test_bad_retention_is_refused(self):
        d = tempfile.mkdtemp(prefix="status-")
        self.addCleanup(shutil.rmtree, d, True)
        from common import host_cmd
        for policy in ("--keep-days", "--keep-days x", "--keep-size 5Q", "--min-free 101%", "--delete-all",
                       "--min-free -1"):
            with self.subTest(policy=policy):
                r = subprocess.run(host_cmd("waveview", "--retention", policy, d), capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertTrue(r.stderr.startswith("waveview: --retention: "), r.stderr)

    def test_rate_of_a_live_stream_then_null(self):
        with Server() as srv:
            v = self.viewer(srv.dir, "--retention", "--min-free 1K")
            stop = threading.Event()
            sent = [0]

            def board():
                # raw sample words at a steady pace until told to stop
                block = bytes(range(256)) * 256
                with socket.create_connection(("127.0.0.1", srv.port)) as s:
                    while not stop.is_set():
                        s.sendall(block)
                        sent[0] += len(block)
                        time.sleep(0.05)

            t = threading.Thread(target=board)
            t.start()
            try:
                body = wait_for(lambda: (b := self.status(v))["rate_bytes_per_s"] and b, timeout=120, step=0.2,
                                what="a measured rate")
            finally:
                stop.set()
                t.join()
            self.assertGreater(body["rate_bytes_per_s"], 0)
            [live] = body["streaming"]
            self.assertRegex(live["name"], r"^\d{4}-\d\d-\d\d_\d{6}(-\d+)?\.bin$")
            self.assertGreater(live["bytes"], 0)
            self.assertGreater(live["rate_bytes_per_s"], 0)
            self.assertAlmostEqual(body["full_in_s"] * body["rate_bytes_per_s"], body["free_bytes"],
                                   delta=body["free_bytes"] * 1e-6 + 1)
            self.assertEqual(body["retention"]["by"], "--min-free")
            self.assertGreater(body["retention"]["deletes_in_s"], 0)
            self.assertLessEqual(body["retention"]["deletes_in_s"], body["full_in_s"])
            srv.written(1)
            body = wait_for(lambda: (b := self.status(v))["streaming"] == [] and b, timeout=120, step=0.2,
                            what="the stream no longer live")
            self.assertIsNone(body["rate_bytes_per_s"])
            self.assertIsNone(body["full_in_s"])
            self.assertIsNone(body["retention"]["deletes_in_s"])


if __name__ == "__main__":
    main()
