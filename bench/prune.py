#!/usr/bin/env python3
"""wavetool prune over a folder of a million files (a third of a million
recordings, each NAME.bin, NAME.sigmf-meta and NAME.minmax): its time and its
peak memory when it only looks, when it deletes the oldest half and when it
deletes everything; beside `find DIR -type f -delete` on the same folder, the
baseline for deleting that many files."""
import argparse
import os
import shutil
import subprocess
import tempfile
import time


def fill(d, recordings):
    os.makedirs(d)
    t0 = 1_600_000_000
    for k in range(recordings):
        stem = time.strftime("%Y-%m-%d_%H%M%S", time.gmtime(t0 + 7 * k))
        for x, size in ((".bin", 256), (".sigmf-meta", 64), (".minmax", 24)):
            fd = os.open(os.path.join(d, stem + x), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, b"\0" * size)
            os.close(fd)


def measured(cmd):
    """Seconds and peak resident size (MiB) of one run of cmd, as GNU time sees them."""
    r = subprocess.run(["/usr/bin/time", "-f", "%e %M", *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True)
    if r.returncode != 0:
        raise SystemExit(f"{cmd}: status {r.returncode}: {r.stderr}")
    dt, kib = r.stderr.split()[-2:]
    return float(dt), int(kib) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--work", default="/dev/shm")
    a = ap.parse_args()
    wavetool = os.path.join(a.bin, "wavetool")
    recordings = a.files // 3
    root = tempfile.mkdtemp(prefix="wavepath-prune-", dir=a.work)
    try:
        d = os.path.join(root, "rec")
        t = time.monotonic()
        fill(d, recordings)
        print(f"{3 * recordings} files made in {time.monotonic() - t:.1f} s")
        total = 344 * recordings
        runs = [
            ("looks, deletes nothing (--keep-days 100000)", ["--keep-days", "100000"], False),
            ("deletes the oldest half (--keep-size half)", ["--keep-size", str(total // 2)], False),
            ("deletes everything (--keep-size 0)", ["--keep-size", "0"], True),
        ]
        for what, opts, last in runs:
            dt, rss = measured([wavetool, "prune", *opts, d])
            left = len(os.listdir(d))
            print(f"prune {what}: {dt:.2f} s, peak {rss:.1f} MiB, {left} files left")
        shutil.rmtree(d)
        fill(d, recordings)
        dt, rss = measured(["find", d, "-type", "f", "-delete"])
        print(f"baseline find -delete of all {3 * recordings} files: {dt:.2f} s, peak {rss:.1f} MiB")
        _, small = measured([wavetool, "--help"])
        print(f"(wavetool --help alone: peak {small:.1f} MiB)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
