"""The receiver as a real process on loopback, writing real files."""
import os
import random
import re
import resource
import signal
import socket
import subprocess
import threading
import time
import unittest

from common import Server, children_of, free_port, host_cmd, read, sign_extend_reference, wait_for, main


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


class ServerTest(unittest.TestCase):
    def test_peer_that_sends_nothing(self):
        with Server() as srv:
            connect(srv.port).close()
            out = srv.written(1)
            files = srv.stream_files()
            self.assertEqual(len(files), 1)
            self.assertRegex(files[0], r"^\d{4}-\d\d-\d\d_\d{6}\.bin$")
            self.assertEqual(os.path.getsize(os.path.join(srv.dir, files[0])), 0)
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
            wait_for(lambda: "[-] Error opening file" in srv.out(), what="open error")
            self.assertNotIn("File Written", srv.out())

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


if __name__ == "__main__":
    main()
