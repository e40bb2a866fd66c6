"""The receiver under a service manager: a listening socket handed over
(LISTEN_FDS), a restart that cuts no stream and loses no connection, and a
child that is told to stop storing what arrived and finishing its files."""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from common import (Server, assert_summary, children_of, free_port, host_cmd, read, sign_extend_reference, wait_for,
                    main)
from test_recording import samples_frame, start_frame


def listener():
    """The socket a service manager would hold: bound, listening, ours."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(128)
    return s


def activated(sock, **kw):
    """A server started as a service manager starts it: the socket as
    descriptor 3, LISTEN_FDS=1 and LISTEN_PID its own process id."""
    fd = sock.fileno()
    move = f"exec 3<&{fd} {fd}<&-; " if fd != 3 else ""
    cmd = ["bash", "-c", move + 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@"', "bash", *host_cmd("server")]
    return Server(cmd=cmd, pass_fds=(fd,), port=sock.getsockname()[1], **kw)


def stored(srv):
    """{file name: bytes} of every stream file in the server's folder."""
    return {f: read(os.path.join(srv.dir, f), "rb") for f in srv.stream_files()}


def sidecar(srv, name):
    with open(os.path.join(srv.dir, name[:-4] + ".sigmf-meta")) as f:
        return json.load(f)


def payload(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


class Restart(unittest.TestCase):
    def test_handed_over_socket_is_used_and_bound_otherwise(self):
        with listener() as sock:
            with activated(sock) as srv:
                out = srv.out()
                self.assertIn("[+] Listening on the socket handed over by the service manager.\n", out)
                self.assertNotIn("Binding", out)
                data = payload(random.Random(1), 40001)
                with socket.create_connection(sock.getsockname()) as c:
                    c.sendall(data)
                srv.written(1)
                (name, got), = stored(srv).items()
                self.assertEqual(got, sign_extend_reference(data))
                assert_summary(self, os.path.join(srv.dir, name))
        # variables meant for another process: it binds its own port as ever
        with Server(env={"LISTEN_PID": "1", "LISTEN_FDS": "1"}) as srv:
            self.assertIn("[+] Binding successfull.\n", srv.out())

    def test_under_systemd_socket_activate(self):
        """systemd's own tool holds the socket and starts the server on the
        first connection, handing it over as a socket unit does."""
        port = free_port()
        root = tempfile.mkdtemp(prefix="activate-")
        self.addCleanup(shutil.rmtree, root, True)
        out = os.path.join(root, "out")
        with open(out, "wb") as f:
            p = subprocess.Popen(["systemd-socket-activate", "-l", f"127.0.0.1:{port}", *host_cmd("server")],
                                 cwd=root, stdout=f, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
        wait_for(lambda: "Listening on" in read(out), what="systemd-socket-activate listening")
        data = payload(random.Random(5), 100003)
        with socket.create_connection(("127.0.0.1", port)) as c:
            c.sendall(data)
        wait_for(lambda: "[+] File Written: " in read(out), timeout=60, what="the stream stored")
        self.assertIn("[+] Listening on the socket handed over by the service manager.\n", read(out))
        name, = [f for f in os.listdir(root) if f.endswith(".bin")]
        self.assertEqual(read(os.path.join(root, name), "rb"), sign_extend_reference(data))

    def test_restart_cuts_no_stream_and_loses_no_connection(self):
        rng = random.Random(7)
        with listener() as sock:
            addr = sock.getsockname()
            first = activated(sock)
            second = None
            try:
                # four boards streaming throughout, in pieces
                long = [payload(rng, 300000) for _ in range(4)]
                conns = [socket.create_connection(addr) for _ in long]
                wait_for(lambda: first.out().count("New incoming connection") == 4, what="four streams accepted")
                for c, d in zip(conns, long):
                    c.sendall(d[:100000])
                first.proc.send_signal(signal.SIGTERM)  # the receiver alone, as a restart stops it
                first.proc.wait(timeout=60)
                # while no receiver runs: they wait in the socket's queue
                short = [payload(rng, 5000 + k) for k in range(6)]
                for d in short[:3]:
                    with socket.create_connection(addr) as c:
                        c.sendall(d)
                for c, d in zip(conns, long):
                    c.sendall(d[100000:200000])
                second = activated(sock)
                for d in short[3:]:
                    with socket.create_connection(addr) as c:
                        c.sendall(d)
                for c, d in zip(conns, long):
                    c.sendall(d[200000:])
                    c.close()
                wait_for(lambda: first.out().count("[+] File Written: ") == 4, timeout=60,
                         what="the four streams finished by the first receiver's children")
                second.written(6)
                got = sorted(stored(first).values()) + sorted(stored(second).values())
                want = sorted(sign_extend_reference(d) for d in long) + \
                    sorted(sign_extend_reference(d) for d in short)
                self.assertEqual(len(got), 10)
                self.assertTrue(got == want, "every stream stored byte-exact")
                for srv in (first, second):
                    for name in srv.stream_files():
                        meta = sidecar(srv, name)["global"]
                        self.assertIs(meta["wavepath:complete"], True, name)
                        self.assertNotIn("wavepath:stopped", meta)
                        assert_summary(self, os.path.join(srv.dir, name))
            finally:
                first.__exit__(None, None, None)
                if second:
                    second.__exit__(None, None, None)

    def test_child_told_to_stop_stores_what_arrived(self):
        rng = random.Random(3)
        raw = payload(rng, 200002)  # ends inside a word
        framed = start_frame() + samples_frame(range(1000)) + samples_frame(range(5000))[:-8]  # inside a frame
        # small codes: stored as sent
        samples = b"".join(v.to_bytes(4, "little") for v in [*range(1000), *range(4998)])
        for what, data, kept in (("raw", raw, sign_extend_reference(raw)),
                                 ("framed, inside a sample frame", framed, samples)):
            with self.subTest(what), Server() as srv:
                c = socket.create_connection(("127.0.0.1", srv.port))
                try:
                    c.sendall(data[:4000])
                    wait_for(lambda: srv.stream_files() and os.path.getsize(
                        os.path.join(srv.dir, srv.stream_files()[0])) > 0, timeout=60, what="the first bytes stored")
                    # the rest arrives while the child is held: it is queued
                    # on the connection when the child learns to stop
                    child, = children_of(srv.proc.pid)
                    os.kill(child, signal.SIGSTOP)
                    c.sendall(data[4000:])
                    os.kill(child, signal.SIGTERM)
                    os.kill(child, signal.SIGCONT)
                    srv.written(1)
                finally:
                    c.close()
                name = srv.stream_files()[0]
                self.assertTrue(read(os.path.join(srv.dir, name), "rb") == kept, "everything sent is stored")
                self.assertIn(f"[!] {name}: stopped by a signal; everything that arrived is stored\n", srv.out())
                self.assertNotIn("bad framed stream", srv.out())
                meta = sidecar(srv, name)
                self.assertIs(meta["global"]["wavepath:complete"], True)
                self.assertIn("SIGTERM", meta["global"]["wavepath:stopped"])
                self.assertNotIn("wavepath:refused", meta["global"])
                assert_summary(self, os.path.join(srv.dir, name))

    def test_child_stops_while_its_board_goes_on_sending(self):
        """A board that never pauses does not keep a stopped child alive: it
        ends, its file a true beginning of the stream."""
        rng = random.Random(4)
        data = payload(rng, 1 << 20)
        with Server() as srv:
            c = socket.create_connection(("127.0.0.1", srv.port))
            sent = [0]
            stop = threading.Event()

            def board():
                try:
                    while not stop.is_set():
                        c.sendall(data)
                        sent[0] += 1
                except OSError:
                    pass  # the child ended and the connection with it
            t = threading.Thread(target=board, daemon=True)
            t.start()
            try:
                wait_for(lambda: sent[0] >= 2, timeout=60, what="a stream under way")
                # the socket's buffers take megabytes before the receiver has
                # accepted and forked: the child may come after them
                wait_for(lambda: children_of(srv.proc.pid), timeout=60, what="the connection's child")
                child, = children_of(srv.proc.pid)
                os.kill(child, signal.SIGTERM)
                srv.written(1)
            finally:
                stop.set()
                c.close()
                t.join(timeout=60)
            name = srv.stream_files()[0]
            got = read(os.path.join(srv.dir, name), "rb")
            whole = sign_extend_reference(data)
            self.assertGreater(len(got), 0)
            self.assertTrue(all(got[k:k + len(whole)] == whole[:len(got) - k] for k in range(0, len(got), len(whole))),
                            "the file is the stream's beginning")
            self.assertIn("stopped by a signal", srv.out())
            self.assertIs(sidecar(srv, name)["global"]["wavepath:complete"], True)


if __name__ == "__main__":
    main()
