"""Helpers for the multi-process tests: binaries, ports, a running receiver."""
import os
import shutil
import signal
import socket
import subprocess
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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

    def __init__(self, workdir=None, port=None, preexec=None):
        self.root = tempfile.mkdtemp(prefix="srv-")
        self.dir = workdir or os.path.join(self.root, "work")
        os.makedirs(self.dir, exist_ok=True)
        self.port = port or free_port()
        self.out_path = os.path.join(self.root, "server.out")
        self.err_path = os.path.join(self.root, "server.err")
        env = dict(os.environ, SERVER_PORT=str(self.port))
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(host_cmd("server"), cwd=self.dir, env=env, stdout=out,
                                         stderr=err, preexec_fn=preexec)
        wait_for(lambda: "[+] Listening....\n" in self.out() or self.proc.poll() is not None,
                 what="server listening")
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


def sign_extend_reference(data: bytes) -> bytes:
    """The stream file rule, computed independently: odd offsets are high bytes."""
    b = bytearray(data)
    hi = b[1::2]
    b[1::2] = bytes(x | 0xC0 if x & 0x20 else x for x in hi)
    return bytes(b)


def main():
    unittest.main(verbosity=2)
