#!/usr/bin/env python3
"""How long a connection that arrives while the receiver restarts waits for
its first stored byte. A socket held here plays the service manager's: it is
handed to one server, that server is stopped (SIGTERM, as a restart stops
it), a board connects and sends at once, and a new server is started on the
same socket, as a restart starts it. Measured from the board's connect to
its first byte in the new server's file; and, as the baseline, the same
connection to a server that was running all along.

    python3 bench/restart.py [BIN_DIR] [--runs N]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def start(server, sock, d):
    fd = sock.fileno()
    move = f"exec 3<&{fd} {fd}<&-; " if fd != 3 else ""
    p = subprocess.Popen(["bash", "-c", move + 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$@"', "bash", server], cwd=d,
                         pass_fds=(fd,), stdout=subprocess.PIPE, text=True)
    for line in p.stdout:
        if line == "[+] Listening....\n":
            return p
    raise SystemExit("server did not start")


def first_byte(d, since, timeout=10.0):
    """Seconds from `since` until a stream file in `d` holds a byte."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for f in os.listdir(d):
            if f.endswith(".bin") and os.path.getsize(os.path.join(d, f)) > 0:
                return time.monotonic() - since
        time.sleep(0.0005)
    raise SystemExit(f"no byte stored in {d}: {os.listdir(d)}")


def stop(p):
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--runs", type=int, default=20)
    a = ap.parse_args()
    server = os.path.abspath(os.path.join(a.bin, "server"))
    work = tempfile.mkdtemp(prefix="restart-bench-", dir="/dev/shm")
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    restart, running = [], []
    try:
        for run in range(a.runs):
            d1, d2 = (os.path.join(work, f"{run}-{k}") for k in (1, 2))
            os.makedirs(d1)
            os.makedirs(d2)
            old = start(server, sock, d1)
            # the running server: a connection stored at once
            with socket.create_connection(sock.getsockname()) as c:
                t = time.monotonic()
                c.sendall(b"\1\0\1\0\2\0\2\0")
                running.append(first_byte(d1, t))
            stop(old)  # the restart begins
            with socket.create_connection(sock.getsockname()) as c:
                t = time.monotonic()
                c.sendall(b"\1\0\1\0\2\0\2\0")
                new = start(server, sock, d2)  # and ends
                restart.append(first_byte(d2, t))
            stop(new)
    finally:
        sock.close()
        shutil.rmtree(work, ignore_errors=True)
    for name, v in (("during a restart", restart), ("to a running server", running)):
        v.sort()
        print(f"a connection {name}: first byte stored after {1000 * v[len(v) // 2]:.1f} ms median, "
              f"{1000 * v[-1]:.1f} ms worst ({len(v)} runs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
