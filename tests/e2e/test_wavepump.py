"""boardsim -> wavepump -> server on loopback, and every stream proven."""
import os
import signal
import socket
import tempfile
import subprocess
import time
import unittest

from common import (Board, Server, board_cmd, check, children_of, faithful, final_stats, free_port, host_cmd, main, phys,
                    read, wait_for, BOARD_EMU)

UNDER_EMU = bool(BOARD_EMU)


class Pump:
    """A wavepump process streaming to a server."""

    def __init__(self, board, port, send_min_len=4096, host="127.0.0.1", env=None, prefix=()):
        self.err_path = os.path.join(os.path.dirname(board.log), f"pump-{os.getpid()}-{time.monotonic_ns()}.err")
        self.out_path = self.err_path[:-4] + ".out"
        with open(self.err_path, "wb") as err, open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([*prefix, *board_cmd("wavepump", host, port, send_min_len)],
                                         env=env or board.env(), stdout=out, stderr=err)

    def wait(self, timeout=60):
        self.proc.wait(timeout=timeout)
        out, err = read(self.out_path), read(self.err_path)
        os.unlink(self.out_path)
        os.unlink(self.err_path)
        return self.proc.returncode, out, err

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.wait()


def streaming(srv, nbytes=100000):
    """Waits until the stream file holds nbytes: the streamer is past its start-up, however slow."""
    def grown():
        files = srv.stream_files()
        return files and os.path.getsize(os.path.join(srv.dir, files[0])) >= nbytes
    wait_for(grown, timeout=120, what=f"{nbytes} bytes streamed")


def first_sample_number(path):
    """The counter of the file's first sample: boardsim numbers the first sample after its first arm 0, so
    a stream that starts later lost the ones before, where no checker can see a gap."""
    with open(path, "rb") as f:
        w = int.from_bytes(f.read(4).ljust(4, b"\0"), "little")
    return (w & 0x3FFF) | (((w >> 16) & 0x3FFF) << 14)


def stream_file(srv):
    srv.written(1)
    files = srv.stream_files()
    assert len(files) == 1, files
    return os.path.join(srv.dir, files[0])


class Streaming(unittest.TestCase):
    def assert_proven(self, srv, stats, exact=True):
        """The stream file holds every kept sample in order; its gaps are the counted losses."""
        path = stream_file(srv)
        rep = check(path)
        self.assertEqual(rep["status"], 0, rep["text"])
        self.assertEqual(rep["words"], stats["samples"], rep["text"])
        missing = rep["missing"] + (first_sample_number(path) if rep["words"] else 0)
        if exact:
            self.assertEqual(missing, stats["lost"], rep["text"])
        else:
            self.assertGreaterEqual(missing, stats["lost"], rep["text"])
        return rep

    @faithful()
    def test_clean_run_stopped_by_the_app(self):
        with Board("--dec", "128", "--stop-after", "1.5") as board, Server() as srv:
            st, out, err = Pump(board, srv.port).wait()
            self.assertEqual(st, 0, err)
            self.assertEqual(out, "")
            self.assertTrue(err.startswith("[+] Connected with 127.0.0.1:%d\n" % srv.port), err)
            self.assertIn("[+] stream_cmd = 0: stopping\n", err)
            stats = final_stats(err)
            self.assertEqual(stats["tag"], "+ Finished sending")
            self.assertTrue(err.endswith("\n") and err.splitlines()[-1].startswith("[+ Finished sending]"))
            self.assertGreater(stats["samples"], 100000)
            self.assert_proven(srv, stats)

    @faithful()
    def test_sigterm_stops_in_order(self):
        with Board("--dec", "128") as board, Server() as srv:
            pump = Pump(board, srv.port, 1000)
            streaming(srv)
            st, _, err = pump.stop(signal.SIGTERM)
            self.assertEqual(st, 0, err)
            self.assertNotIn("stopping", err)
            stats = final_stats(err)
            self.assertEqual(stats["tag"], "+ Finished sending")
            self.assertGreater(stats["samples"], 10000)
            self.assert_proven(srv, stats)

    @faithful()
    def test_stream_cmd_zero_at_start(self):
        with Board("--stream-cmd", "0") as board, Server() as srv:
            st, _, err = Pump(board, srv.port).wait()
            self.assertEqual(st, 0)
            self.assertIn("[+] stream_cmd = 0: stopping\n", err)
            self.assertEqual(err.splitlines()[-1], "[+ Finished sending] samples=0 wp_glitch=0 wp_back=0 "
                             "resync=0 ext_arm=0 rearm=0 overrun=0 lost=0 end_drop=0")
            self.assertEqual(os.path.getsize(stream_file(srv)), 0)

    @faithful()
    def test_app_taking_the_scope_does_not_stop_the_stream(self):
        with Board("--dec", "128", "--fault", "app-grab@0.3", "--stop-after", "1.2", "--times-from", "arm") as board, \
                Server() as srv:
            t0 = time.monotonic()
            st, _, err = Pump(board, srv.port).wait()
            # it ran on through the 2 until the App's 0 at 1.2 s
            self.assertGreater(time.monotonic() - t0, 1.0)
            self.assertEqual(st, 0, err)
            self.assertIn("[+] stream_cmd = 0: stopping\n", err)
            self.assert_proven(srv, final_stats(err))

    def run_fault(self, fault, exact=True, dec="128", seconds="2.0"):
        """Streams through one injected fault; the stream must stay sound."""
        with Board("--dec", dec, "--fault", fault, "--stop-after", seconds, "--times-from", "arm") as board, \
                Server() as srv:
            st, _, err = Pump(board, srv.port).wait()
            self.assertEqual(st, 0, err)
            self.assertIn("faults injected 1", board.stop())
            stats = final_stats(err)
            self.assert_proven(srv, stats, exact)
            return stats, err

    @faithful()
    def test_fault_glitch(self):
        self.run_fault("glitch@0.5")

    @faithful()
    def test_fault_pointer_steps_back(self):
        stats, _ = self.run_fault("backstep@0.5:0.01")
        self.assertGreaterEqual(stats["wp_back"], 1)

    @faithful()
    def test_fault_stalled_writer(self):
        stats, err = self.run_fault("stall@0.5:0.3")
        self.assertRegex(err, r"\[!\] write pointer stopped at \d+ for \d+ ms: re-arming the scope\n")
        self.assertGreaterEqual(stats["rearm"], 1)
        self.assertEqual(stats["ext_arm"], 0)

    @faithful()
    def test_fault_foreign_arm(self):
        # the samples between the foreign arm and our own are gone without a count
        stats, err = self.run_fault("foreign-arm@0.5", exact=False)
        self.assertRegex(err, r"\[!\] scope armed/reset by someone else \(written \d+ -> \d+ -> \d+\): re-arming\n")
        self.assertEqual(stats["ext_arm"], 1)
        self.assertEqual(stats["rearm"], 1)

    @faithful()
    def test_fault_unusable_count(self):
        # the count coming back from 0xFFFFFFFF goes down: taken as an arm by someone else
        stats, _ = self.run_fault("stuck-count@0.5:0.2", exact=False)
        self.assertGreaterEqual(stats["ext_arm"], 1)

    def test_board_paused_sends_no_stale_sample(self):
        # The model stopped for 0.4 s: the streamer finds a stalled writer and
        # re-arms, but the model takes the arm only when it runs again, so for
        # a while the registers still show the old acquisition. The model says
        # it was away; the stream must stay sound all the same, with no loss
        # counted that is not missing.
        with Board("--dec", "128", "--stop-after", "2.0", "--times-from", "arm") as board, Server() as srv:
            pump = Pump(board, srv.port)
            streaming(srv)
            os.kill(board.proc.pid, signal.SIGSTOP)
            try:
                wait_for(lambda: "write pointer stopped" in read(pump.err_path), timeout=120,
                         what="the streamer re-arming the stopped board")
                time.sleep(0.3)  # the streamer waits for its arm meanwhile
            finally:
                os.kill(board.proc.pid, signal.SIGCONT)
            st, _, err = pump.wait()
            self.assertEqual(st, 0, err)
            self.assertRegex(err, r"\[!\] write pointer stopped at \d+ for \d+ ms: re-arming the scope\n")
            report = board.stop()
            self.assertTrue(any("writer stood still" in m for m in board.unfaithful()), report)
            stats = final_stats(err)
            path = stream_file(srv)
            rep = check(path)
            self.assertEqual(rep["status"], 0, rep["text"] + err)
            self.assertEqual(rep["words"], stats["samples"], rep["text"])
            self.assertGreaterEqual(rep["missing"] + first_sample_number(path), stats["lost"], rep["text"] + err)

    @faithful()
    def test_slow_receiver_overruns_are_counted(self):
        with Board("--dec", "32") as board, Server() as srv:
            pump = Pump(board, srv.port, 16384)
            child = wait_for(lambda: children_of(srv.proc.pid), what="server child")[0]
            # stopped long enough to fill the loopback socket buffers and then some
            streaming(srv)
            for _ in range(2):
                time.sleep(0.3)
                os.kill(child, signal.SIGSTOP)
                time.sleep(2.0)
                os.kill(child, signal.SIGCONT)
            st, _, err = pump.stop()
            self.assertEqual(st, 0, err)
            stats = final_stats(err)
            self.assertGreater(stats["overrun"], 0, err)
            self.assertGreater(stats["lost"], 0, err)
            self.assertIn("[!] overrun #1: ", err)
            self.assert_proven(srv, stats)

    @faithful()
    def test_receiver_that_dies(self):
        with Board("--dec", "32") as board, Server() as srv:
            pump = Pump(board, srv.port, 16384)
            child = wait_for(lambda: children_of(srv.proc.pid), what="server child")[0]
            streaming(srv)
            os.kill(child, signal.SIGKILL)
            st, _, err = pump.wait()
            self.assertEqual(st, 1, err)
            self.assertRegex(err, r"\[-\] send: (Broken pipe|Connection reset by peer)\n")
            self.assertEqual(final_stats(err)["tag"], "-")
            self.assertNotIn("Finished sending", err)


class StartUp(unittest.TestCase):
    def run_pump(self, *args, env=None, timeout=30):
        return subprocess.run(board_cmd("wavepump", *args), env=env, capture_output=True, text=True,
                              timeout=timeout)

    def test_usage(self):
        for args in ((), ("host",), ("host", "6000")):
            r = self.run_pump(*args)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, "<host> <port> <send_min_len>\n")
            self.assertEqual(r.stderr, "")

    def test_unknown_host(self):
        r = self.run_pump("nosuchhost.invalid", "6000", "100")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "[-] Host not found: nosuchhost.invalid \n")

    def test_refused_connection(self):
        # the board is mapped before the connection: a memory image that maps (no board need run), so
        # that the connection is what fails
        with tempfile.NamedTemporaryFile(dir="/dev/shm") as mem:
            mem.truncate(phys("lock_base") + 0x1000)
            env = dict(os.environ, BOARD_MEM=mem.name)
            port = free_port()
            for port_arg, shown in ((str(port), port), ("abc", 0)):
                r = self.run_pump("127.0.0.1", port_arg, "100", env=env)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"[-] Error trying to connect to the host 127.0.0.1:{shown}\n")

    @faithful()
    def test_port_takes_its_low_16_bits(self):
        with Board("--stream-cmd", "0") as board:
            try:
                srv = Server(port=4464)
            except AssertionError:
                self.skipTest("port 4464 is taken on this machine")
            with srv:
                r = self.run_pump("127.0.0.1", "70000", "100", env=board.env())
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("[+] Connected with 127.0.0.1:4464\n", r.stderr)

    @faithful()
    def test_nice_setting(self):
        cases = ((None, "-10"), ("0", str(os.getpriority(os.PRIO_PROCESS, 0))), ("-30", "-20"), ("25", "19"),
                 ("", "-10"))
        with Board("--stream-cmd", "0") as board, Server() as srv:
            for value, shown in cases:
                env = board.env()
                env.pop("STREAM_NICE", None)
                if value is not None:
                    env["STREAM_NICE"] = value
                r = self.run_pump("127.0.0.1", srv.port, "0", env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"[+] nice {shown}\n", r.stderr, value)
                self.assertNotIn("setpriority", r.stderr)

    @faithful()
    def test_send_min_len_edges_stream_soundly(self):
        for arg in ("0", "-5", "100000"):
            with Board("--dec", "256", "--stop-after", "0.6") as board, Server() as srv:
                r = self.run_pump("127.0.0.1", srv.port, arg, env=board.env())
                self.assertEqual(r.returncode, 0, r.stderr)
                stats = final_stats(r.stderr)
                rep = check(stream_file(srv))
                self.assertEqual(rep["status"], 0, rep["text"])
                self.assertEqual(rep["words"], stats["samples"])

    def test_no_device(self):
        # The board is mapped before the connection: a board that cannot be mapped leaves no recording
        # (an empty one, before), and the file that could not be opened is named.
        with Server() as srv:
            env = dict(os.environ, BOARD_MEM="/nonexistent/mem")
            r = self.run_pump("127.0.0.1", srv.port, "100", env=env)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, "[-] Cannot open /nonexistent/mem (BOARD_MEM): No such file or directory\n"
                             "[-] Error trying to open /dev/mem: No such file or directory\n")
            # a connection of our own after it: the receiver accepts in order, so had the streamer
            # connected, its connection would be the first of two
            socket.create_connection(("127.0.0.1", srv.port)).close()
            srv.written(1)
            self.assertEqual(srv.out().count("New incoming connection"), 1, srv.out())
            self.assertEqual(len(srv.stream_files()), 1)

    def test_no_device_and_no_receiver(self):
        # the device's failure comes first: nothing is connected to
        env = dict(os.environ, BOARD_MEM="/nonexistent/mem")
        r = self.run_pump("127.0.0.1", free_port(), "100", env=env)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.endswith("[-] Error trying to open /dev/mem: No such file or directory\n"), r.stderr)
        self.assertNotIn("Error trying to connect", r.stderr)

    def mmapfail(self, offset):
        return [host_cmd("mmapfail")[0], hex(offset), "19", "--"]

    @faithful()
    def test_osc_block_not_mapped(self):
        with Board() as board, Server() as srv:
            r = subprocess.run([*self.mmapfail(phys("osc_base")), *board_cmd("wavepump", "127.0.0.1", srv.port, "100")],
                               env=board.env(), capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 255, r.stderr)
            self.assertTrue(r.stderr.endswith("[-] osc mmap() failed: 19\n"), r.stderr)

    @faithful()
    def test_lock_block_not_mapped(self):
        # decimation 128 and no StreamCmd stop: the App's 0 is never seen
        with Board("--dec", "64", "--stop-after", "0.2") as board, Server() as srv:
            pump = Pump(board, srv.port, 1000, prefix=self.mmapfail(phys("lock_base")))
            streaming(srv)
            time.sleep(0.5)  # well past the App's stop, which it cannot see
            self.assertIsNone(pump.proc.poll(), "runs until a signal")
            st, _, err = pump.stop()
            self.assertEqual(st, 0, err)
            self.assertIn("[-] lock mmap() failed: 19 (decimation taken as 128, stream_cmd not checked)\n", err)
            self.assertNotIn("stopping", err)
            stats = final_stats(err)
            self.assertGreater(stats["samples"], 10000)
            rep = check(stream_file(srv))
            self.assertEqual(rep["status"], 0, rep["text"])


if __name__ == "__main__":
    main()
