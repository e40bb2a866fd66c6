"""The receiver as a real process on loopback, writing real files."""
import ctypes
import os
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from common import (Server, assert_summary, children_of, free_port, host_cmd, read, sign_extend_reference,
                    wait_for, main, plant)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def send_stream(port, data, pieces=None, pause=0.0):
    with connect(port) as s:
        if pieces is None:
            s.sendall(data)
        else:
            pos = 0
            for n in pieces:
                s.sendall(data[pos:pos + n])
                pos += n
                if pause:
                    time.sleep(pause)
            s.sendall(data[pos:])


def burst(port, payloads, timeout=120.0):
    """One connection per payload, all started before any is served: the
    connects are non-blocking, so every handshake reaches the listener within
    the same few milliseconds, as when several boards start together. Each
    connection sends its payload and closes. Returns the connect errors."""
    socks = []
    sel = selectors.DefaultSelector()
    try:
        for data in payloads:
            s = socket.socket()
            socks.append(s)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_WRITE, [s, memoryview(data)])
        errors = []
        end = time.monotonic() + timeout
        while sel.get_map():
            if time.monotonic() > end:
                raise AssertionError(f"{len(sel.get_map())} connections still sending")
            for key, _ in sel.select(timeout=1.0):
                s, rest = key.data
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                try:
                    if err:
                        raise OSError(err, os.strerror(err))
                    rest = key.data[1] = rest[s.send(rest):]
                except BlockingIOError:
                    continue
                except OSError as e:
                    errors.append(str(e))
                    rest = rest[:0]
                if not rest:
                    sel.unregister(s)
                    s.close()
        return errors
    finally:
        sel.close()
        for s in socks:
            s.close()


def ss_seconds(text):
    """A timer as ss prints it (29sec, 4.512ms, 812ms, 119min, 1min5sec) in seconds."""
    m = re.fullmatch(r"(?:(\d+)min)?(?:(\d+)(?:sec|\.))?(?:(\d+)ms)?", text)
    if not m:
        raise AssertionError("unknown ss timer: " + text)
    mins, secs, ms = (int(g) if g else 0 for g in m.groups())
    return mins * 60 + secs + ms / 1000


def keepalive_timer(port, peer_port):
    """ss's keepalive timer of the receiver's end of one connection, or None."""
    r = subprocess.run(["ss", "-tnoeH", "state", "established",
                        f"( sport = :{port} and dport = :{peer_port} )"],
                       capture_output=True, text=True, timeout=30)
    m = re.search(r"timer:\(keepalive,([^,]*),(\d+)\)", r.stdout)
    return (ss_seconds(m.group(1)), int(m.group(2))) if m else None


def connection_children(server_pid):
    """(pid, fd) of every child of the receiver with its connection, by /proc."""
    found = []
    for pid in children_of(server_pid):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                    found.append((pid, int(fd)))
        except OSError:
            pass
    return found


PIDFD_GETFD = 438  # the same number on every architecture


def steal_fd(pid, fd):
    """A duplicate of another process's descriptor (pidfd_getfd)."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        got = libc.syscall(PIDFD_GETFD, pidfd, fd, 0)
        if got < 0:
            e = ctypes.get_errno()
            raise OSError(e, os.strerror(e))
        return got
    finally:
        os.close(pidfd)


def tcp_keepalive_settings(fd):
    with socket.socket(fileno=os.dup(fd)) as s:
        return (s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT))


CLONE_NEWNET = 0x40000000


def own_network_namespace():
    """preexec: the process gets a network namespace of its own (loopback only)."""
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")


def netns_unavailable():
    """Why this process cannot make network namespaces, or None."""
    for tool in ("unshare", "nsenter", "ip"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    r = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"], capture_output=True,
                       text=True, timeout=30)
    if r.returncode != 0:
        return "cannot create a network namespace: " + r.stderr.strip()
    return None


# A board in the receiver's network namespace: it streams from 127.0.0.2,
# reports, and then holds its connection open without a word until its input
# closes.
SILENT_PEER = r"""
import random, socket, sys
port, n, seed = map(int, sys.argv[1:])
s = socket.socket()
s.bind(("127.0.0.2", 0))
s.connect(("127.0.0.1", port))
s.sendall(random.Random(seed).randbytes(n))
print("sent", flush=True)
sys.stdin.read()
"""


class ServerTest(unittest.TestCase):
    def test_peer_that_sends_nothing(self):
        with Server() as srv:
            connect(srv.port).close()
            out = srv.written(1)
            files = srv.stream_files()
            self.assertEqual(len(files), 1)
            self.assertRegex(files[0], r"^\d{4}-\d\d-\d\d_\d{6}\.bin$")
            self.assertEqual(os.path.getsize(os.path.join(srv.dir, files[0])), 0)
            assert_summary(self, os.path.join(srv.dir, files[0]))  # the header alone
            self.assertRegex(out, r"\[\+\] New incoming connection at \d\d:\d\d:\d\d\n")
            self.assertIn(f"[+] File Written: {files[0]}\n", out)
            self.assertEqual(srv.err(), "")

    def test_start_up_messages_once_each_into_a_file(self):
        with Server() as srv:
            for _ in range(3):
                connect(srv.port).close()
            out = srv.written(3)
            self.assertTrue(out.startswith("[+] Server socket created successfully.\n"
                                           "[+] Binding successfull.\n[+] Listening....\n"), out)
            self.assertEqual(out.count("[+] Listening...."), 1)
            self.assertEqual(out.count("[+] New incoming connection at"), 3)
            self.assertEqual(out.count("[+] File Written:"), 3)

    def test_odd_pieces_are_sign_extended_by_stream_offset(self):
        rng = random.Random(1)
        data = rng.randbytes(3 * 1024 * 1024 + 2)
        pieces = []
        total = 0
        while total < len(data) - 200000:
            n = rng.choice([1, 3, 5, 7, 999, 4097, 65537, 131071])
            pieces.append(n)
            total += n
        with Server() as srv:
            send_stream(srv.port, data, pieces, pause=0.002)
            srv.written(1)
            got = read(os.path.join(srv.dir, srv.stream_files()[0]), "rb")
            self.assertEqual(len(got), len(data))
            self.assertTrue(got == sign_extend_reference(data), "stream file differs from the rule")
            assert_summary(self, os.path.join(srv.dir, srv.stream_files()[0]))

    def test_connection_broken_inside_a_word(self):
        data = bytes([0x34, 0x12, 0xBC, 0x2A] * 100 + [0x00, 0x20, 0xFF])
        with Server() as srv:
            s = connect(srv.port)
            s.sendall(data)
            # an abortive close: the receive ends with a reset, not an orderly end
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            time.sleep(0.2)
            s.close()
            srv.written(1)
            got = read(os.path.join(srv.dir, srv.stream_files()[0]), "rb")
            self.assertEqual(len(got) % 4, 3)
            self.assertEqual(got, sign_extend_reference(data))
            assert_summary(self, os.path.join(srv.dir, srv.stream_files()[0]))  # one bucket, the rest too short

    def concurrent(self, n):
        streams = [bytes([i]) * 4 + random.Random(i).randbytes(200000 + 4 * i) for i in range(n)]
        with Server() as srv:
            socks = [connect(srv.port) for _ in range(n)]
            # interleave the senders so every child has a connection open at once
            for off in range(0, 200000, 50000):
                for s, d in zip(socks, streams):
                    s.sendall(d[off:off + 50000])
            for s, d in zip(socks, streams):
                s.sendall(d[200000:])
                s.close()
            out = srv.written(n)
            files = srv.stream_files()
            self.assertEqual(len(files), n, out)
            want = {sign_extend_reference(d) for d in streams}
            got = {read(os.path.join(srv.dir, f), "rb") for f in files}
            self.assertEqual(got, want)
            for f in files:
                assert_summary(self, os.path.join(srv.dir, f))
            names = re.findall(r"File Written: (\S+)\n", out)
            self.assertEqual(sorted(names), files)

    def test_two_concurrent_connections(self):
        self.concurrent(2)

    def test_sixteen_concurrent_connections(self):
        self.concurrent(16)

    def test_same_second_never_overwrites(self):
        with Server() as srv:
            send_stream(srv.port, b"\x01\x00\x01\x00")
            send_stream(srv.port, b"\x02\x00\x02\x00")
            srv.written(2)
            files = srv.stream_files()
            self.assertEqual(len(files), 2)
            contents = {read(os.path.join(srv.dir, f), "rb") for f in files}
            self.assertEqual(contents, {b"\x01\x00\x01\x00", b"\x02\x00\x02\x00"})
            # A name already taken: the next connection in that second gets a suffix.
            stamp = files[0][:17]
            if all(f.startswith(stamp) for f in files):
                self.assertEqual(sorted(files), sorted([stamp + ".bin", stamp + "-2.bin"]))

    def test_existing_file_is_kept(self):
        with Server() as srv:
            # plant files under every name the next few seconds could take
            now = time.time()
            planted = []
            for dt in range(0, 4):
                name = time.strftime("%Y-%m-%d_%H%M%S.bin", time.localtime(now + dt))
                with open(os.path.join(srv.dir, name), "wb") as f:
                    f.write(b"keep")
                planted.append(name)
            send_stream(srv.port, b"\x05\x00\x05\x00")
            out = srv.written(1)
            used = re.search(r"File Written: (\S+)\n", out).group(1)
            self.assertRegex(used, r"-2\.bin$")
            self.assertEqual(read(os.path.join(srv.dir, used), "rb"), b"\x05\x00\x05\x00")
            for name in planted:
                self.assertEqual(read(os.path.join(srv.dir, name), "rb"), b"keep")

    def test_what_sits_at_the_summarys_name(self):
        # A summary's name is free whenever its stream file's is, unless something was left there: a
        # file or a link is replaced, never written through, a folder cannot be written. The recording
        # is stored whole whatever becomes of its summary.
        data = random.Random(9).randbytes(256 * 1000 + 77)
        cases = [("file", None), ("link", None), ("folder", "Is a directory")]
        for kind, error in cases:
            with self.subTest(kind), Server() as srv:
                # under every name the next half minute of connections could take
                target, planted = plant(srv, ".minmax", kind)
                send_stream(srv.port, data, pieces=[1, 255, 4096, 3] * 10)
                out = srv.written(1)
                name, = srv.stream_files()
                self.assertIn(name, planted, "connected later than the planted names reach")
                self.assertIn(f"[+] File Written: {name}\n", out)
                path = os.path.join(srv.dir, name)
                self.assertTrue(read(path, "rb") == sign_extend_reference(data), "stream file differs")
                if error is None:
                    assert_summary(self, path)
                    self.assertEqual(srv.err(), "")
                else:
                    self.assertEqual(srv.err(), f"[-] Error writing {name[:-4]}.minmax: {error}\n")
                self.assertEqual(read(target, "rb"), b"not ours")

    def test_port_in_use(self):
        with socket.socket() as s:
            s.bind(("0.0.0.0", 0))
            s.listen()
            port = s.getsockname()[1]
            r = subprocess.run(host_cmd("server"), env=dict(os.environ, SERVER_PORT=str(port)),
                               capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "[-] Error in bind: Address already in use\n")
        self.assertEqual(r.stdout, "[+] Server socket created successfully.\n")

    def test_bad_port_setting(self):
        r = subprocess.run(host_cmd("server"), env=dict(os.environ, SERVER_PORT="60x"),
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertIn("SERVER_PORT", r.stderr)

    def test_write_failure_is_reported_not_written(self):
        # A file size limit makes write() fail with EFBIG part-way (SIGXFSZ is
        # ignored, and the ignored disposition survives exec): a full disk
        # without needing one.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (10000, 10000))

        with Server(preexec=limit) as srv:
            s = connect(srv.port)
            try:
                s.sendall(bytes(50000))
            except OSError:
                pass
            wait_for(lambda: "[-] Error writing file" in srv.err(), what="write error")
            # the child ended and closed the connection
            s.settimeout(10)
            try:
                while s.recv(100):
                    pass
            except ConnectionResetError:
                pass
            s.close()
            self.assertEqual(srv.err(), "[-] Error writing file: File too large\n")
            self.assertNotIn("File Written", srv.out())
            self.assertEqual(os.path.getsize(os.path.join(srv.dir, srv.stream_files()[0])), 10000)
            # the server itself goes on
            send_stream(srv.port, b"\x01\x00\x01\x00")
            srv.written(1)

    def test_file_cannot_be_created(self):
        with Server() as srv:
            os.rmdir(srv.dir)  # the working directory is gone: no file can be made there
            connect(srv.port).close()
            wait_for(lambda: "[-] Error opening file" in srv.out() and "\n" in srv.err(), what="open error")
            self.assertNotIn("File Written", srv.out())
            self.assertRegex(srv.err(), r"^\[-\] Cannot create \d{4}-\d\d-\d\d_\d{6}\.bin in the working folder: "
                             r"No such file or directory\n$")

    def test_folder_that_cannot_be_written(self):
        # Root writes anywhere, whatever the permission bits: the receiver runs as nobody in a folder of
        # root's, from a copy of the program that nobody may run.
        root = tempfile.mkdtemp(prefix="srv-ro-")
        try:
            os.chmod(root, 0o755)
            work = os.path.join(root, "work")
            os.makedirs(work, mode=0o755)
            program = os.path.join(root, "server")
            shutil.copy2(host_cmd("server")[0], program)
            os.chmod(program, 0o755)
            if os.geteuid() == 0:
                def as_nobody():
                    os.setgroups([])
                    os.setresgid(65534, 65534, 65534)
                    os.setresuid(65534, 65534, 65534)
                preexec = as_nobody
            else:
                os.chmod(work, 0o555)
                preexec = None
            with Server(workdir=work, preexec=preexec, cmd=[program]) as srv:
                for _ in range(2):
                    send_stream(srv.port, b"\x01\x00\x01\x00" * 100)
                    connect(srv.port).close()
                wait_for(lambda: srv.out().count("[-] Error opening file") == 4 and srv.err().count("\n") == 4,
                         what="four refused connections")
                # standard output as ever; standard error says which file and why, once per connection
                self.assertEqual(srv.out().count("[-] Error opening file"), 4)
                self.assertNotIn("[-] Error opening file\n", srv.out())
                lines = srv.err().splitlines()
                self.assertEqual(len(lines), 4, srv.err())
                for line in lines:
                    self.assertRegex(line, r"^\[-\] Cannot create \d{4}-\d\d-\d\d_\d{6}(-\d+)?\.bin in "
                                     + re.escape(work) + ": Permission denied$")
                self.assertEqual(os.listdir(work), [])
                self.assertNotIn("File Written", srv.out())
                self.assertIsNone(srv.proc.poll(), "the receiver itself ended")
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_no_zombies_after_many_connections(self):
        with Server() as srv:
            for _ in range(60):
                connect(srv.port).close()
            srv.written(60)

            wait_for(lambda: not children_of(srv.proc.pid), what="children gone")
            self.assertEqual(children_of(srv.proc.pid), [])

    def test_close_is_noticed_at_once(self):
        with Server() as srv:
            s = connect(srv.port)
            s.sendall(b"\x00\x20" * 1000)
            s.close()
            srv.written(1)  # waits at most seconds; no 100001-receive drain remains
            self.assertEqual(len(read(os.path.join(srv.dir, srv.stream_files()[0]), "rb")), 2000)

    def test_burst_of_connections_each_stored(self):
        # 200 handshakes at once overflowed a short accept queue: the senders
        # saw no error and most streams never reached a file.
        n = 200
        payloads = [i.to_bytes(2, "little") + random.Random(i).randbytes(500 + 41 * i)
                    for i in range(n)]
        with Server() as srv:
            self.assertEqual(burst(srv.port, payloads), [])
            out = wait_for(lambda: srv.out().count("[+] File Written: ") >= n and srv.out(),
                           timeout=180, step=0.1, what=f"{n} finished connections")
            files = srv.stream_files()
            self.assertEqual(len(files), n)
            got = sorted(read(os.path.join(srv.dir, f), "rb") for f in files)
            self.assertEqual(got, sorted(sign_extend_reference(d) for d in payloads))
            self.assertEqual(sorted(re.findall(r"File Written: (\S+)\n", out)), files)
            self.assertEqual(srv.err(), "")

    def test_closed_log_loses_no_stream(self):
        # server | head -n 3: the reader of our output is gone before the
        # first connection, so every message a child writes meets EPIPE.
        root = tempfile.mkdtemp(prefix="srv-")
        work = os.path.join(root, "work")
        os.makedirs(work)
        port = free_port()
        streams = [bytes([i, 0x20]) + random.Random(100 + i).randbytes(1024 * 1024 * (i + 1) + i)
                   for i in range(4)]
        with open(os.path.join(root, "server.err"), "wb") as err:
            proc = subprocess.Popen(host_cmd("server"), cwd=work, stdout=subprocess.PIPE,
                                    stderr=err, env=dict(os.environ, SERVER_PORT=str(port)))
        try:
            start = [proc.stdout.readline() for _ in range(3)]
            self.assertEqual(start[2], b"[+] Listening....\n")
            proc.stdout.close()
            # one at a time, then two at once
            send_stream(port, streams[0])
            send_stream(port, streams[1], pieces=[1, 3, 4096] * 50, pause=0.001)
            both = [threading.Thread(target=send_stream, args=(port, d)) for d in streams[2:]]
            for t in both:
                t.start()
            for t in both:
                t.join()
            want = sorted(sign_extend_reference(d) for d in streams)

            def stored():
                files = sorted(f for f in os.listdir(work) if f.endswith(".bin"))
                return sorted(read(os.path.join(work, f), "rb") for f in files) == want
            wait_for(stored, timeout=120, step=0.1, what="every stream stored")
            wait_for(lambda: not children_of(proc.pid), timeout=60, what="children ended")
            self.assertIsNone(proc.poll(), "the receiver itself ended")
            bins = lambda: [f for f in os.listdir(work) if f.endswith(".bin")]
            self.assertEqual(len(bins()), len(streams))
            self.assertEqual(sorted(os.listdir(work)),
                             sorted(bins() + [f[:-4] + ext for f in bins() for ext in (".sigmf-meta", ".minmax")]),
                             "each with its sidecar and summary")
            for f in bins():
                assert_summary(self, os.path.join(work, f))
            self.assertEqual(read(os.path.join(root, "server.err")), "")
            # and it still takes connections
            send_stream(port, b"\x07\x00\x07\x00")
            wait_for(lambda: len(bins()) == len(streams) + 1, timeout=60,
                     what="one more stream")
        finally:
            proc.kill()
            proc.wait()
            shutil.rmtree(root, ignore_errors=True)

    def test_accepted_connection_probes_a_silent_peer(self):
        with Server() as srv, connect(srv.port) as s:
            s.sendall(b"\x01\x00\x01\x00")
            peer_port = s.getsockname()[1]
            left, probes = wait_for(lambda: keepalive_timer(srv.port, peer_port), timeout=60,
                                    step=0.05, what="keepalive timer on the accepted connection")
            # the kernel's default would first probe after two hours
            self.assertLessEqual(left, 30)
            self.assertEqual(probes, 0)  # the peer is here and answers
            s.close()
            srv.written(1)

    def test_keepalive_settings_of_accepted_and_listening_sockets(self):
        with Server() as srv, connect(srv.port) as s:
            s.sendall(b"\x01\x00\x01\x00")
            peer_port = s.getsockname()[1]
            # once the child has armed its connection the timer shows in ss
            wait_for(lambda: keepalive_timer(srv.port, peer_port), timeout=60, step=0.05,
                     what="keepalive armed")
            (child, fd), = connection_children(srv.proc.pid)
            try:
                stolen = steal_fd(child, fd)
            except OSError as e:
                self.skipTest("cannot look at another process's socket here: " + e.strerror)
            try:
                self.assertEqual(tcp_keepalive_settings(stolen), (1, 30, 5, 6))
            finally:
                os.close(stolen)
            # the listener keeps the defaults: keepalive is the connection's
            listeners = [int(fd) for fd in os.listdir(f"/proc/{srv.proc.pid}/fd")
                         if os.readlink(f"/proc/{srv.proc.pid}/fd/{fd}").startswith("socket:")]
            self.assertEqual(len(listeners), 1)
            stolen = steal_fd(srv.proc.pid, listeners[0])
            try:
                self.assertEqual(tcp_keepalive_settings(stolen)[0], 0)
            finally:
                os.close(stolen)
            s.close()
            srv.written(1)

    def test_dead_peer_ends_its_connection_and_keeps_its_stream(self):
        why = netns_unavailable()
        if why:
            self.skipTest(why)
        data_len, seed = 1_500_003, 13
        data = random.Random(seed).randbytes(data_len)
        # The receiver in a network namespace of its own, so that the test can
        # make a peer vanish without touching the machine's network.
        with Server(preexec=own_network_namespace) as srv:
            inside = ["nsenter", f"--net=/proc/{srv.proc.pid}/ns/net"]
            subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True, timeout=30)
            with subprocess.Popen(inside + [sys.executable, "-c", SILENT_PEER, str(srv.port),
                                            str(data_len), str(seed)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE) as peer:
                try:
                    self.assertEqual(peer.stdout.readline(), b"sent\n")
                    self.dead_peer(srv, inside, data)
                finally:
                    # only a receiver that never noticed leaves a child behind
                    for child in children_of(srv.proc.pid):
                        os.kill(child, signal.SIGKILL)

    def dead_peer(self, srv, inside, data):
        name, = wait_for(srv.stream_files, timeout=60, what="the stream file")
        path = os.path.join(srv.dir, name)
        wait_for(lambda: os.path.getsize(path) == len(data), timeout=60, what="the stream on disk")
        # The board loses power: its address leaves the namespace and traffic
        # to it goes nowhere, so no probe is ever answered.
        subprocess.run(inside + ["ip", "route", "add", "blackhole", "127.0.0.2/32", "table", "local"],
                       check=True, timeout=30)
        # About a minute with our probes; the kernel's defaults would wait over
        # two hours.
        out = wait_for(lambda: "[+] File Written: " in srv.out() and srv.out(), timeout=300,
                       step=0.5, what="the dead peer's stream ended")
        self.assertIn(f"[+] File Written: {name}\n", out)
        self.assertTrue(read(path, "rb") == sign_extend_reference(data),
                        "stream file differs from what was sent")
        wait_for(lambda: not children_of(srv.proc.pid), timeout=60, what="child ended")
        self.assertEqual(srv.err(), "")
        self.assertIsNone(srv.proc.poll())


if __name__ == "__main__":
    main()
