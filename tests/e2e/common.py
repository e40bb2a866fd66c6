"""Helpers for the multi-process tests: binaries, ports, a running receiver."""
import array
import functools
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# Native tools (server, boardsim, wavetool) and the board programs under test,
# which may be the armhf build run through qemu-arm.
BIN = os.environ.get("BIN_DIR", os.path.join(ROOT, "build", "bin"))
HOST_BIN = os.environ.get("HOST_BIN_DIR", BIN)
BOARD_BIN = os.environ.get("BOARD_BIN_DIR", BIN)
BOARD_EMU = os.environ.get("BOARD_EMULATOR", "").split()


def host_cmd(name, *args):
    return [os.path.join(HOST_BIN, name), *map(str, args)]


def board_cmd(name, *args):
    return [*BOARD_EMU, os.path.join(BOARD_BIN, name), *map(str, args)]


_ports = None


def free_port():
    """A port free at this moment, taken below the kernel's ephemeral range
    so that the outgoing connections of tests running beside this one cannot
    land on it between now and the moment a program binds it. Tests running
    in parallel draw from the same range in a different order."""
    global _ports
    if _ports is None:
        import random
        _ports = list(range(20000, 32768))
        random.Random(os.getpid() ^ time.monotonic_ns()).shuffle(_ports)
    while _ports:
        port = _ports.pop()
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port left below the ephemeral range")


def wait_for(pred, timeout=10.0, step=0.01, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class Server:
    """A real `server` process in its own working directory on a free port."""

    def __init__(self, workdir=None, port=None, preexec=None, env=None, cmd=None, pass_fds=()):
        self.root = tempfile.mkdtemp(prefix="srv-")
        self.dir = workdir or os.path.join(self.root, "work")
        os.makedirs(self.dir, exist_ok=True)
        self.out_path = os.path.join(self.root, "server.out")
        self.err_path = os.path.join(self.root, "server.err")
        # A port we chose ourselves may still be taken by another test between
        # our check and the server's bind: then we take another one.
        for _ in range(1 if port else 5):
            self.port = port or free_port()
            penv = dict(os.environ, SERVER_PORT=str(self.port), **(env or {}))
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen(cmd or host_cmd("server"), cwd=self.dir, env=penv, stdout=out,
                                             stderr=err, preexec_fn=preexec, pass_fds=pass_fds)
            wait_for(lambda: "[+] Listening....\n" in self.out() or self.proc.poll() is not None,
                     what="server listening")
            if self.proc.poll() is None or "Error in bind: Address already in use" not in self.out():
                break
        if self.proc.poll() is not None:
            raise AssertionError("server ended: " + self.out() + self.err())

    def out(self):
        return read(self.out_path)

    def err(self):
        return read(self.err_path)

    def stream_files(self):
        return sorted(f for f in os.listdir(self.dir) if f.endswith(".bin"))

    def written(self, count):
        """Waits until `count` connections have finished and returns the lines."""
        return wait_for(lambda: self.out().count("[+] File Written: ") >= count and self.out(),
                        what=f"{count} finished connections")

    def stop(self):
        if self.proc.poll() is None:
            # the children are in the same process group only if we made one;
            # they finish on their own once their peers have closed
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def plant(srv, suffix, kind, seconds=30):
    """Leaves a `kind` of thing (file, link to a file outside the folder,
    fifo, folder, full folder) at NAME`suffix` for every stream name the
    next `seconds` of connections could take. Returns the link's target
    and the stream names covered."""
    target = os.path.join(srv.root, "elsewhere")
    with open(target, "wb") as f:
        f.write(b"not ours")
    now = time.time()
    planted = set()
    for dt in range(-1, seconds):
        stamp = time.strftime("%Y-%m-%d_%H%M%S", time.localtime(now + dt))
        path = os.path.join(srv.dir, stamp + suffix)
        if kind == "link":
            os.symlink(target, path)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "file":
            with open(path, "wb") as f:
                f.write(b"left over " * 100)
        else:
            os.mkdir(path)
            if kind == "full folder":
                with open(os.path.join(path, "x"), "wb") as f:
                    f.write(b"x")
        planted.add(stamp + ".bin")
    return target, planted


def sign_extend_reference(data: bytes) -> bytes:
    """The stream file rule, computed independently: odd offsets are high bytes."""
    b = bytearray(data)
    hi = b[1::2]
    b[1::2] = bytes(x | 0xC0 if x & 0x20 else x for x in hi)
    return bytes(b)


def minmax_reference(data: bytes) -> bytes:
    """NAME.minmax as the format says, computed from NAME.bin's bytes: the header, then per whole
    64-word bucket the min and max of channel A and of channel B."""
    out = bytearray(b"WPMINMAX" + struct.pack("<II", 1, 64))
    buckets = len(data) // 256
    h = array.array("h", data[:buckets * 256])
    if sys.byteorder != "little":
        h.byteswap()
    for k in range(buckets):
        a, b = h[128 * k:128 * (k + 1):2], h[128 * k + 1:128 * (k + 1):2]
        out += struct.pack("<4h", min(a), max(a), min(b), max(b))
    return bytes(out)


def assert_summary(test, bin_path):
    """The summary beside a finished stream file is the reduction of that file."""
    summary = bin_path[:-4] + ".minmax"
    test.assertTrue(os.path.isfile(summary), f"no summary beside {bin_path}")
    test.assertTrue(read(summary, "rb") == minmax_reference(read(bin_path, "rb")),
                    f"{summary} is not the reduction of {bin_path}")


def main():
    unittest.main(verbosity=2)


@functools.cache
def phys(name):
    """A register's (or a block's: osc_base, lock_base) physical address, from the
    register map that boardsim is built from."""
    out = subprocess.run(host_cmd("boardsim", "--regs"), capture_output=True, text=True, check=True).stdout
    return {n: int(a, 16) for n, a in (line.split() for line in out.splitlines())}[name]


class Board:
    """boardsim in real time on a fresh memory image; BOARD_MEM for the programs."""

    made = []  # every board of the current run, for faithful()

    def __init__(self, *args):
        Board.made.append(self)
        self.report = None
        fd, self.mem = tempfile.mkstemp(prefix="boardmem-", dir="/dev/shm")
        os.close(fd)
        os.unlink(self.mem)  # boardsim creates it, sparse
        self.log = tempfile.NamedTemporaryFile(prefix="boardsim-", suffix=".out", delete=False).name
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(host_cmd("boardsim", "--mem", self.mem, *args), stdout=out,
                                         stderr=subprocess.STDOUT)
        wait_for(lambda: "boardsim: ready" in self.out() or self.proc.poll() is not None,
                 what="boardsim ready")
        if self.proc.poll() is not None:
            raise AssertionError("boardsim ended: " + self.out())

    def env(self, **extra):
        return dict(os.environ, BOARD_MEM=self.mem, **extra)

    def out(self):
        return self.report if self.report is not None else read(self.log)

    UNFAITHFUL = re.compile(r"^boardsim: unfaithful (at .*|moments: .*)$", re.M)

    def unfaithful(self):
        """The moments at which the model said it may not have acted as the board would."""
        return self.UNFAITHFUL.findall(self.out())

    def reg(self, name):
        fd = os.open(self.mem, os.O_RDONLY)
        try:
            return int.from_bytes(os.pread(fd, 4, phys(name)), "little")
        finally:
            os.close(fd)

    def set_reg(self, name, value):
        fd = os.open(self.mem, os.O_WRONLY)
        try:
            os.pwrite(fd, value.to_bytes(4, "little"), phys(name))
        finally:
            os.close(fd)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        if self.report is None:
            self.report = read(self.log)
        return self.report

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        for p in (self.mem, self.log):
            try:
                os.unlink(p)
            except OSError:
                pass


STATS = re.compile(r"^\[(?P<tag>[^\]]+)\] samples=(?P<samples>\d+) wp_glitch=(?P<wp_glitch>\d+) "
                   r"wp_back=(?P<wp_back>\d+) resync=(?P<resync>\d+) ext_arm=(?P<ext_arm>\d+) "
                   r"rearm=(?P<rearm>\d+) overrun=(?P<overrun>\d+) lost=(?P<lost>\d+) "
                   r"end_drop=(?P<end_drop>\d+)$", re.M)


def final_stats(err):
    """The last statistics line of wavepump's standard error, as numbers and its tag."""
    found = list(STATS.finditer(err))
    if not found:
        raise AssertionError("no statistics line in: " + err)
    m = found[-1]
    d = {k: int(v) for k, v in m.groupdict().items() if k != "tag"}
    d["tag"] = m.group("tag")
    return d


def check(path, *opts):
    """wavetool check of a stream file: its report as numbers, and the exit status."""
    r = subprocess.run(host_cmd("wavetool", "check", *opts, path), capture_output=True, text=True,
                       timeout=120)
    rep = {"status": r.returncode, "text": r.stdout + r.stderr}
    for key, name in (("words", "words"), ("gaps", "gaps"), ("missing", "missing samples"),
                      ("faults", "faults")):
        m = re.search(rf"^{name}: (\d+)$", r.stdout, re.M)
        rep[key] = int(m.group(1)) if m else None
    return rep


def processes():
    """(pid, state, parent pid, process group) of every process now running."""
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            stat = read(f"/proc/{p}/stat")
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        yield int(p), fields[0], int(fields[1]), int(fields[2])


def children_of(pid):
    return [p for p, _, ppid, _ in processes() if ppid == pid]


# Machines that are paused now and then for about 100 ms (a shared host
# taking its CPU back) make runs unfaithful in bursts: enough tries that one
# faithful run comes through them.
def faithful(tries=8):
    """Runs an end-to-end test on the simulated board until one run has a
    model that stayed faithful throughout, and judges only that run.

    A run in which boardsim reported an unfaithful moment (a command it took
    late, a writer that stood still because the model was not running) proves
    nothing either way: it is reported as inconclusive, with its verdict, and
    run again. A faithful run's failure fails at once. With no faithful run in
    `tries`, the test fails and names why."""
    def wrap(test):
        @functools.wraps(test)
        def run(self, *args, **kw):
            reasons = []
            for attempt in range(1, tries + 1):
                Board.made = []
                failure = None
                try:
                    test(self, *args, **kw)
                except unittest.SkipTest:
                    raise
                except Exception as e:  # judged below, with the board's report
                    failure = e
                for b in Board.made:
                    b.stop()
                moments = [m for b in Board.made for m in b.unfaithful()]
                if not moments:
                    if failure is not None:
                        raise failure
                    return
                reason = "; ".join(moments[:3]) + (f" (and {len(moments) - 3} more)" if len(moments) > 3 else "")
                verdict = f"failed: {failure}" if failure is not None else "passed"
                sys.stderr.write(f"{self.id()}: run {attempt} inconclusive, the simulated board was not "
                                 f"faithful: {reason}; its verdict, not trusted: {verdict}\n")
                reasons.append(reason)
            self.fail(f"no faithful run in {tries} tries: " + " | ".join(reasons))
        return run
    return wrap


def exe_is_streamer(target):
    """The capture tool's rule: '/c/streaming' or '/c/wavepump' ending the path or before a space."""
    for name in ("/c/streaming", "/c/wavepump"):
        at = target.find(name)
        if at >= 0 and target[at + len(name):at + len(name) + 1] in ("", " "):
            return True
    return False


def foreign_streamer():
    """A streamer that some other program runs on this machine, which makes
    shotgrab refuse; None when there is none."""
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) <= 1 or int(p) == os.getpid():
            continue
        try:
            target = os.readlink(f"/proc/{p}/exe")
        except OSError:
            continue
        if exe_is_streamer(target):
            return f"process {p} ({target})"
    return None


def skip_beside_foreign_streamer(test):
    """Skips a test whose capture tool would rightly refuse to run beside a
    streamer that is not the test's own."""
    found = foreign_streamer()
    if found:
        test.skipTest(f"a streamer runs on this machine ({found}): the capture tool refuses to run beside it")
