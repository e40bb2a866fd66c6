"""wavetool prune and wavetool summary on real folders: recordings of many
ages and sizes, one held by a real receiver child or a process holding its
lock, things that are no recordings, a small file system for the free-space
floor; and the min/max file made again beside what a receiver wrote."""
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import common
from common import host_cmd, main

DAY = 86400


def tool(*args, env=None):
    return subprocess.run(host_cmd("wavetool", *args), capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, **(env or {})))


def put(path, size, age_days=0.0):
    with open(path, "wb") as f:
        f.write(os.urandom(size) if size < 65536 else b"\x01" * size)
    t = time.time() - age_days * DAY
    os.utime(path, (t, t))


def wait_unlocked(path):
    """Until the receiver's child that wrote `path` has let go of it (it exits just after its last message)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        def free():
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                return False
            fcntl.flock(fd, fcntl.LOCK_UN)
            return True
        common.wait_for(free, timeout=60, what=f"{path} let go")
    finally:
        os.close(fd)


def deleted_lines(out):
    return re.findall(r"^(?:would delete|deleted) (\S+\.bin)[ ,]", out, re.M)


class Folder(unittest.TestCase):
    """A fresh folder on a small tmpfs of its own, so that free space is the folder's alone."""

    def setUp(self):
        self.mnt = tempfile.mkdtemp(prefix="prune-")
        self.addCleanup(shutil.rmtree, self.mnt, True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", self.mnt], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, "a tmpfs is needed (run as root): " + r.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", self.mnt])
        self.dir = os.path.join(self.mnt, "rec")
        os.mkdir(self.dir)
        self.outside = os.path.join(tempfile.mkdtemp(prefix="outside-"), "target")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.outside), True)
        with open(self.outside, "wb") as f:
            f.write(b"not a recording")

    def rec(self, stem, size, age_days, extra=(".sigmf-meta", ".minmax")):
        put(os.path.join(self.dir, stem + ".bin"), size, age_days)
        for x in extra:
            put(os.path.join(self.dir, stem + x), 300, age_days)

    def names(self):
        return set(os.listdir(self.dir))


class Prune(Folder):
    # (stem, size of NAME.bin, days since last written); in name order, which is
    # not the order of age: a recording may have been written long after it began
    RECS = [
        ("2023-12-31_235959", 200_000, 90),
        ("2024-01-15_080000", 50_000, 45),
        ("2024-01-15_080000-2", 60_000, 45),
        ("2024-01-15_080000-10", 70_000, 43.5),
        ("2024-02-01_120000", 1_000_000, 2),  # began long ago, written until two days ago
        ("2024-02-20_000000", 300_000, 31),
        ("2024-03-01_101010", 1_500_000, 10),
        ("2024-03-02_101010", 400_000, 1),
    ]

    def build(self):
        for stem, size, age in self.RECS:
            self.rec(stem, size, age)
        # more files named after recordings: deleted with them
        put(os.path.join(self.dir, "2023-12-31_235959.sigmf-meta.tmp"), 100, 90)
        put(os.path.join(self.dir, "2024-01-15_080000.losses"), 100, 45)
        # no recordings, whatever their age: never deleted
        keep = {"notes.txt": 10, "2024-01-01_000000-01.bin": 100, "x2024-01-01_000000.bin": 100,
                "2024-01-01_00000.bin": 100, "2024-01-01_000000-1.bin": 100, "2024-01-01_000000.": 100,
                ".bin": 100, "2024-01-01_000000-2": 100}
        for n, size in keep.items():
            put(os.path.join(self.dir, n), size, 400)
        # links and a folder named as recordings' files: never followed, never deleted
        os.symlink(self.outside, os.path.join(self.dir, "2023-01-01_000000.bin"))
        os.symlink(self.outside, os.path.join(self.dir, "2024-01-15_080000-2.minmax.link"))
        os.mkdir(os.path.join(self.dir, "2024-02-20_000000.d"))
        os.utime(self.outside, (0, 0))
        return set(keep) | {"2023-01-01_000000.bin", "2024-01-15_080000-2.minmax.link", "2024-02-20_000000.d"}

    def recording_files(self, stem):
        return {n for n in os.listdir(self.dir) if n.startswith(stem + ".") and
                not os.path.islink(os.path.join(self.dir, n)) and not os.path.isdir(os.path.join(self.dir, n))}

    def total(self, stems):
        return sum(os.path.getsize(os.path.join(self.dir, n)) for s in stems for n in self.recording_files(s))

    def test_policies(self):
        stems = [s for s, _, _ in self.RECS]
        all_total = 8 * 600 + 200 + sum(size for _, size, _ in self.RECS)
        by_age = ["2023-12-31_235959", "2024-01-15_080000", "2024-01-15_080000-2", "2024-01-15_080000-10",
                  "2024-02-20_000000"]
        cases = [
            # options, the recordings deleted (in this order)
            (["--keep-days", "30"], by_age),
            (["--keep-days", "44"], by_age[:3]),
            (["--keep-days", "1000"], []),
            # everything but the last two fits under 1.9 MB; -2 sorts before -10
            (["--keep-size", str(all_total - 1_300_000)], stems[:5]),
            (["--keep-size", "0"], stems),
            (["--keep-size", "2M"], stems[:6]),
            (["--keep-size", "100%"], []),
            # age first, then size: the oldest by name go, plus every one too old
            (["--keep-days", "40", "--keep-size", str(all_total - 200_000)], stems[:4]),
            (["--keep-days", "35", "--keep-size", str(all_total - 1_300_000)], stems[:5]),
            (["--keep-days", "20", "--keep-size", "3.5M"], by_age),
        ]
        for opts, gone in cases:
            for dry in (True, False):
                with self.subTest(opts=opts, dry=dry):
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)
                    others = self.build()
                    files = {s: self.recording_files(s) for s in stems}
                    before = self.names()
                    r = tool("prune", *opts, *(["--dry-run"] if dry else []), self.dir)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(deleted_lines(r.stdout), [s + ".bin" for s in gone], r.stdout)
                    if dry:
                        self.assertEqual(self.names(), before)
                        continue
                    left = self.names()
                    for s in stems:
                        if s in gone:
                            self.assertFalse(files[s] & left, f"{s} not deleted whole")
                        else:
                            self.assertEqual(files[s] & left, files[s], f"{s} touched")
                    self.assertEqual(others & left, others, "something that is no recording's file was deleted")
                    self.assertEqual(common.read(self.outside, "rb"), b"not a recording")
                    self.assertEqual(os.stat(self.outside).st_mtime, 0)
                    if "--keep-size" in opts:
                        limit = opts[opts.index("--keep-size") + 1]
                        if limit.isdigit():
                            self.assertLessEqual(self.total([s for s in stems if s not in gone]), int(limit))
                    for s in gone:
                        self.assertRegex(r.stdout, rf"(?m)^deleted {re.escape(s)}\.bin and \d+ files named after "
                                                   rf"it, [0-9.]+ [KM]iB: (last written \d+ days ago, more than "
                                                   rf"--keep-days \d+|the recordings take .*, more than "
                                                   rf"--keep-size \S+)$")

    def test_min_free_on_a_small_file_system(self):
        stems = []
        for k in range(6):  # 6 x 1 MiB in 8 MiB, oldest first by name
            stems.append(f"2024-05-0{k + 1}_000000")
            self.rec(stems[-1], 1 << 20, 0)
        free = lambda: os.statvfs(self.dir).f_bavail * os.statvfs(self.dir).f_frsize
        self.assertLess(free(), 3 << 20)
        r = tool("prune", "--min-free", "4M", self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        gone = deleted_lines(r.stdout)
        self.assertGreaterEqual(free(), 4 << 20)
        # the fewest of the oldest that make the room
        self.assertEqual(gone, [s + ".bin" for s in stems[:len(gone)]])
        self.assertLess(free() - (1 << 20) - 2 * 4096, 4 << 20, "more deleted than the floor needs")
        self.assertIn("free, less than --min-free 4M", r.stdout)
        # a floor that nothing can make: everything goes and the status says it was not enough
        r = tool("prune", "--min-free", "9M", self.dir)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stderr, r"still .* free, less than --min-free 9M")
        self.assertEqual(self.names(), set())

    def test_one_held_by_a_process_is_left(self):
        for k, stem in enumerate(["2024-01-01_000000", "2024-01-02_000000", "2024-01-03_000000"]):
            self.rec(stem, 10_000, 50 - k)
        fd = os.open(os.path.join(self.dir, "2024-01-01_000000.bin"), os.O_RDONLY)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        r = tool("prune", "--keep-days", "30", self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("kept 2024-01-01_000000.bin: being written\n", r.stdout)
        self.assertEqual(deleted_lines(r.stdout), ["2024-01-02_000000.bin", "2024-01-03_000000.bin"])
        self.assertEqual(self.names(), {"2024-01-01_000000" + x for x in (".bin", ".sigmf-meta", ".minmax")})
        fcntl.flock(fd, fcntl.LOCK_UN)
        r = tool("prune", "--keep-days", "30", self.dir)
        self.assertEqual(deleted_lines(r.stdout), ["2024-01-01_000000.bin"])
        self.assertEqual(self.names(), set())

    def test_the_stream_a_receiver_writes_is_left_whole(self):
        for k in range(3):
            self.rec(f"2020-01-0{k + 1}_000000", 20_000, 400)
        with common.Server(workdir=self.dir) as srv:
            data = os.urandom(200_001)
            with socket.create_connection(("127.0.0.1", srv.port)) as c:
                c.sendall(data[:100_000])
                name = common.wait_for(lambda: srv.stream_files() and [f for f in srv.stream_files()
                                                                       if not f.startswith("2020")],
                                       what="the stream file")[0]
                common.wait_for(lambda: os.path.getsize(os.path.join(self.dir, name)) == 100_000,
                                what="the first bytes stored")
                # as old as the rest, and the only thing above the limit
                os.utime(os.path.join(self.dir, name), (0, 0))
                r = tool("prune", "--keep-days", "30", "--keep-size", "0", self.dir)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(f"kept {name}: being written\n", r.stdout)
                self.assertEqual(len(deleted_lines(r.stdout)), 3)
                self.assertIn("the recordings still take", r.stderr)
                c.sendall(data[100_000:])
            srv.written(1)
            wait_unlocked(os.path.join(self.dir, name))
            stored = common.read(os.path.join(self.dir, name), "rb")
            self.assertTrue(stored == common.sign_extend_reference(data), "the stream was not stored whole")
            common.assert_summary(self, os.path.join(self.dir, name))
            self.assertEqual(self.names(), {name, name[:-4] + ".sigmf-meta", name[:-4] + ".minmax"})
            # finished, it is a recording like any other
            r = tool("prune", "--keep-size", "0", self.dir)
            self.assertEqual((r.returncode, deleted_lines(r.stdout)), (0, [name]), r.stdout + r.stderr)
            self.assertEqual(self.names(), set())

    def test_refused(self):
        link = os.path.join(self.mnt, "link")
        os.symlink(self.dir, link)
        plain = os.path.join(self.mnt, "plain")
        put(plain, 10)
        cases = [
            ([self.dir], "prune needs --keep-days, --keep-size or --min-free"),
            (["--keep-days", "30", link], "a symbolic link; give the folder itself"),
            (["--keep-days", "30", plain], "Not a directory"),
            (["--keep-days", "30", os.path.join(self.mnt, "none")], "No such file or directory"),
            (["--keep-days", "-1", self.dir], "--keep-days wants a whole number of days"),
            (["--keep-days", "1.5", self.dir], "--keep-days wants a whole number of days"),
            (["--keep-size", "12X", self.dir], "--keep-size wants a size"),
            (["--min-free", "101%", self.dir], "--min-free wants a size"),
            (["--min-free", "-5M", self.dir], "--min-free wants a size"),
            (["--keep-days", "30"], "prune wants one folder DIR"),
            (["--keep-days", "30", self.dir, self.dir], "prune wants one folder DIR"),
        ]
        self.rec("2020-01-01_000000", 100, 400)
        before = self.names()
        for args, msg in cases:
            with self.subTest(args=args):
                r = tool("prune", *args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(msg, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(self.names(), before)


class StreamInParts(Folder):
    """The parts of a split stream: the collection never names a part that is gone, keeps its name when the
    first part goes, goes with the last one; a stream still being written keeps every part."""

    def stream(self, port, parts, close=True):
        from test_split import counter_words
        from test_recording import samples_frame, start_frame
        body = start_frame(dec=8) + samples_frame(counter_words(0, 1024 * parts))
        c = socket.create_connection(("127.0.0.1", port))
        c.sendall(body)
        if close:
            c.close()
        return c

    def bins(self):
        """The stream files in stream order: a second's later names end in -N."""
        def order(f):
            n = f[17:-4]  # "" or "-N"
            return (f[:17], int(n[1:]) if n else 1)
        return sorted((f for f in os.listdir(self.dir) if f.endswith(".bin")), key=order)

    def collection(self):
        (coll,) = [f for f in os.listdir(self.dir) if f.endswith(".sigmf-collection")]
        return coll, json.loads(common.read(os.path.join(self.dir, coll)))["collection"]

    def test_parts_leave_their_collection(self):
        with common.Server(workdir=self.dir, env={"SPLIT_BYTES": "4096"}) as srv:
            self.stream(srv.port, 5)
            srv.written(1)
        bins = self.bins()
        self.assertEqual(len(bins), 5)
        first = bins[0][:-4]
        coll, c = self.collection()
        self.assertEqual(coll, first + ".sigmf-collection")
        for old in bins[:2]:
            os.utime(os.path.join(self.dir, old), (0, 0))
        r = tool("prune", "--keep-days", "1", self.dir)
        self.assertEqual((r.returncode, deleted_lines(r.stdout)), (0, bins[:2]), r.stdout + r.stderr)
        self.assertIn(f"rewrote {coll}: 3 parts left", r.stdout)
        coll_after, c_after = self.collection()
        self.assertEqual(coll_after, coll, "named after the first part still, as the parts' sidecars say")
        self.assertEqual(c_after["core:streams"], c["core:streams"][2:])
        self.assertTrue(c_after["wavepath:complete"])
        self.assertEqual(self.bins(), bins[2:])
        r = subprocess.run(host_cmd("wavetool", "check", os.path.join(self.dir, coll)), capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("result: sound", r.stdout)
        r = tool("prune", "--keep-size", "0", self.dir)
        self.assertEqual((r.returncode, deleted_lines(r.stdout)), (0, bins[2:]), r.stdout + r.stderr)
        self.assertIn(f"deleted {coll}: its last part goes", r.stdout)
        self.assertEqual(self.names(), set())

    def test_a_stream_still_written_keeps_its_parts(self):
        with common.Server(workdir=self.dir, env={"SPLIT_BYTES": "4096"}) as srv:
            c = self.stream(srv.port, 4, close=False)
            with c:
                common.wait_for(lambda: "[+] Part 3 written" in srv.out(), timeout=60, what="three parts")
                coll, before = self.collection()
                self.assertFalse(before["wavepath:complete"])
                r = tool("prune", "--keep-size", "0", self.dir)
                self.assertEqual((r.returncode, deleted_lines(r.stdout)), (1, []), r.stdout + r.stderr)
                self.assertIn("part of a stream still being written", r.stdout)
                self.assertEqual(self.collection(), (coll, before))
            srv.written(1)
        bins = self.bins()
        for b in bins:
            wait_unlocked(os.path.join(self.dir, b))
        r = tool("prune", "--keep-size", "0", self.dir)
        self.assertEqual((r.returncode, deleted_lines(r.stdout)), (0, bins), r.stdout + r.stderr)
        self.assertEqual(self.names(), set())


    def test_a_stream_whose_receiver_died_is_pruned(self):
        """A child killed mid-stream never marks its collection complete: once nobody holds the first
        part's lock, its parts go by the usual rules, and the collection is rewritten without claiming
        completeness, then deleted with its last listed part."""
        with common.Server(workdir=self.dir, env={"SPLIT_BYTES": "4096"}) as srv:
            c = self.stream(srv.port, 5, close=False)
            with c:
                common.wait_for(lambda: "[+] Part 3 written" in srv.out(), timeout=60, what="three parts")
                pid = srv.proc.pid
                (child,) = map(int, common.read(f"/proc/{pid}/task/{pid}/children").split())
                os.kill(child, signal.SIGKILL)
                coll, _ = self.collection()
                wait_unlocked(os.path.join(self.dir, coll.replace(".sigmf-collection", ".bin")))
        bins = self.bins()
        coll, before = self.collection()
        self.assertFalse(before["wavepath:complete"])
        listed = [s["name"] + ".bin" for s in before["core:streams"]]
        self.assertEqual(listed, bins[:len(listed)])
        self.assertGreater(len(bins), len(listed), "the part being written is not listed")
        for old in bins[:2]:
            os.utime(os.path.join(self.dir, old), (0, 0))
        r = tool("prune", "--keep-days", "1", self.dir)
        self.assertEqual((r.returncode, deleted_lines(r.stdout)), (0, bins[:2]), r.stdout + r.stderr)
        self.assertNotIn("still being written", r.stdout)
        coll_after, c_after = self.collection()
        self.assertEqual(coll_after, coll)
        self.assertEqual(c_after["core:streams"], before["core:streams"][2:])
        self.assertFalse(c_after["wavepath:complete"], "never complete: its receiver died")
        r = tool("prune", "--keep-size", "0", self.dir)
        self.assertEqual((r.returncode, deleted_lines(r.stdout)), (0, bins[2:]), r.stdout + r.stderr)
        self.assertIn(f"deleted {coll}: its last part goes", r.stdout)
        self.assertEqual(self.names(), set())


class Many(unittest.TestCase):
    """Folders larger than a batch: found in passes, deleted oldest first, in memory that does not
    grow with the folder. (A million files: make bench.)"""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="prune-many-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def fill(self, n, offset=0):
        stems = []
        # created in no particular order: the folder's order is not the names'
        for k in sorted(range(n), key=lambda k: (k * 7919) % n):
            t = time.gmtime(1_600_000_000 + (offset + k) * 3600)
            stems.append(time.strftime("%Y-%m-%d_%H%M%S", t))
            for x in (".bin", ".sigmf-meta", ".minmax"):
                with open(os.path.join(self.dir, stems[-1] + x), "wb") as f:
                    f.write(b"x" * 100)
        return sorted(stems)

    def run_measured(self, *args, env):
        """The output and the peak resident size (KiB) of one run."""
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            try:
                out = os.open(os.path.join(self.dir, "..", os.path.basename(self.dir) + ".out"),
                              os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                os.dup2(out, 1)
                os.environ.update(env)
                cmd = host_cmd("wavetool", *args)
                os.execv(cmd[0], cmd)
            finally:
                os._exit(127)
        _, status, usage = os.wait4(pid, 0)
        path = os.path.join(os.path.dirname(self.dir), os.path.basename(self.dir) + ".out")
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        out = common.read(path)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, out)
        return out, usage.ru_maxrss

    def test_oldest_first_over_many_batches(self):
        stems = self.fill(2000)
        # an attacker's recording with more files named after it than a batch's list holds
        for k in range(500):
            with open(os.path.join(self.dir, f"{stems[10]}.x{k}"), "wb") as f:
                f.write(b"y")
        keep = 300
        size = keep * 300
        out, _ = self.run_measured("prune", "--keep-size", str(size), self.dir, env={"WAVETOOL_PRUNE_BATCH": "37"})
        self.assertEqual(deleted_lines(out), [s + ".bin" for s in stems[:-keep]])
        self.assertIn(f"deleted {stems[10]}.bin and 502 files named after it", out)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(s + x for s in stems[-keep:] for x in (".bin", ".sigmf-meta", ".minmax")))

    def test_memory_does_not_grow_with_the_folder(self):
        # ASan's quarantine would hold on to what prune freed
        env = {"WAVETOOL_PRUNE_BATCH": "64",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
        rss = {}
        for n in (500, 10000):
            shutil.rmtree(self.dir)
            os.mkdir(self.dir)
            stems = self.fill(n)
            out, rss[n] = self.run_measured("prune", "--keep-size", str(100 * 300), self.dir, env=env)
            self.assertEqual(len(deleted_lines(out)), n - 100)
            self.assertEqual(len(os.listdir(self.dir)), 300)
            self.assertEqual(deleted_lines(out)[-1], stems[-101] + ".bin")
        # twenty times the files, the same memory give or take the allocator's slack (which
        # has been seen at 1 MiB); keeping every recording's three names would take 2 MiB more
        self.assertLess(rss[10000], rss[500] + 2048, rss)


class Summary(unittest.TestCase):
    """wavetool summary writes the very bytes the receiver wrote."""

    def test_same_bytes_as_the_receiver(self):
        lengths = [0, 255, 256, 256 * 7 + 3, 1 << 20, (1 << 20) * 3 + 513]
        with common.Server() as srv:
            for n in lengths:
                data = os.urandom(n)
                with socket.create_connection(("127.0.0.1", srv.port)) as c:
                    for at in range(0, n, 65537):  # pieces that split buckets and words
                        c.sendall(data[at:at + 65537])
                srv.written(lengths.index(n) + 1)
            bins = srv.stream_files()
            for b in bins:
                wait_unlocked(os.path.join(srv.dir, b))
            self.assertEqual(len(bins), len(lengths))
            for b in bins:
                with self.subTest(bin=b):
                    path = os.path.join(srv.dir, b)
                    mm = path[:-4] + ".minmax"
                    theirs = common.read(mm, "rb")
                    self.assertEqual(tool("summary", path).stdout, f"{mm} is up to date\n")
                    # missing, cut short, older than the data, a link planted at its name
                    for damage in ("missing", "short", "stale", "link"):
                        if damage == "missing":
                            os.unlink(mm)
                        elif damage == "short":
                            os.truncate(mm, max(0, len(theirs) - 3))
                        elif damage == "stale":
                            os.utime(mm, (0, 0))
                        else:
                            os.unlink(mm)
                            target = os.path.join(srv.root, "elsewhere")
                            with open(target, "wb") as f:
                                f.write(b"not ours")
                            os.symlink(target, mm)
                        r = tool("summary", path)
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                        self.assertTrue(common.read(mm, "rb") == theirs, f"{damage}: not the receiver's bytes")
                        self.assertFalse(os.path.islink(mm))
                        self.assertGreaterEqual(os.stat(mm).st_mtime_ns, os.stat(path).st_mtime_ns)
                        if damage == "link":
                            self.assertEqual(common.read(target, "rb"), b"not ours")
                    self.assertEqual(sorted(f for f in os.listdir(srv.dir) if f.startswith(b[:-4] + ".")),
                                     [b, b[:-4] + ".minmax", b[:-4] + ".sigmf-meta"])

    def test_refused(self):
        d = tempfile.mkdtemp(prefix="summary-")
        self.addCleanup(shutil.rmtree, d, True)
        bin_path = os.path.join(d, "2024-01-01_000000.bin")
        put(bin_path, 1000)
        fd = os.open(bin_path, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        for args, msg in [([bin_path], "is being written: its summary is the receiver's to write"),
                          ([os.path.join(d, "x.txt")], "is no stream file NAME.bin"),
                          ([os.path.join(d, "none.bin")], "No such file or directory"),
                          ([], "summary wants one stream file"),
                          ([d + "/"], "is no stream file")]:
            with self.subTest(args=args):
                r = tool("summary", *args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(msg, r.stderr)
                self.assertEqual(os.listdir(d), ["2024-01-01_000000.bin"])
        fcntl.flock(fd, fcntl.LOCK_UN)
        r = tool("summary", bin_path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(common.read(bin_path[:-4] + ".minmax", "rb") ==
                        common.minmax_reference(common.read(bin_path, "rb")))


if __name__ == "__main__":
    main()
