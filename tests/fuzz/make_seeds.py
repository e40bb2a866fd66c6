#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the project's own tools and tests.

    tests/fuzz/make_seeds.py [BIN_DIR]      # BIN_DIR holds mkstream (default build/bin)

shotgrab_params/: every command line of the PARAMS table in
tests/e2e/test_shotgrab.py, one argument a line, and one line with NUL
separators.

wavetool_check/: windows of a counter-pattern stream file written by mkstream
(the benchmarks' stream writer, the format `server` writes), some as raw words,
some cut with the faults `wavetool check` must find: gaps, stale, repeated,
swapped, corrupted and malformed words, trailing bytes. The first byte of each
file picks the word kind (1: raw), as the target reads it.
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def write(folder, name, data):
    d = os.path.join(HERE, folder)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def shotgrab_params():
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    from test_shotgrab import PARAMS
    for i, (args, _, _, _) in enumerate(PARAMS):
        write("shotgrab_params", f"params_{i:02d}", "".join(a + "\n" for a in args).encode())
    write("shotgrab_params", "nul_separated", b"--NumDat=5\0--Count=2\0--TrgSrc=-3\0--verbose")


def wavetool_check(bin_dir):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "stream.bin")
        subprocess.run([os.path.join(bin_dir, "mkstream"), "20000", path], check=True)
        with open(path, "rb") as f:
            data = f.read()
    w = list(struct.unpack(f"<{len(data) // 4}I", data))

    def seed(name, words, raw=False, tail=b""):
        if raw:
            words = [x & 0x3FFF3FFF for x in words]
        write("wavetool_check", name, bytes([1 if raw else 0]) + struct.pack(f"<{len(words)}I", *words) + tail)

    seed("signed_a_sign_flip", w[8150:8250])  # channel A's bit 13 sets at 8192
    seed("signed_b_carry", w[16340:16440])  # channel B counts on at 16384
    seed("signed_gap", w[100:150] + w[160:300])
    seed("signed_stale_repeated", w[200:236] + [w[230]] + w[236:241] + [w[240]] + w[241:260])
    seed("signed_swapped", w[500:520] + [w[521], w[520]] + w[522:560])
    s = w[700:780]
    s[20] ^= 1 << 5  # a corrupted sample number
    s[50] ^= 0x4000  # bit 14 no longer a copy of bit 13
    seed("signed_corrupted_malformed", s)
    seed("signed_trailing", w[0:50], tail=b"\x01\x02\x03")
    seed("signed_block_edge", w[3000:4030] + [w[4000]] + w[4030:4130])  # a stale word past the 1024th
    seed("raw_gap", w[9000:9040] + w[9045:9100], raw=True)
    r = [x & 0x3FFF3FFF for x in w[12000:12060]]
    r[10] |= 0x80000000  # top bits set in a raw word
    r[30] = w[12030]  # a sign-extended word among raw ones
    write("wavetool_check", "raw_malformed", b"\x01" + struct.pack(f"<{len(r)}I", *r))


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin")
    shotgrab_params()
    wavetool_check(bin_dir)


if __name__ == "__main__":
    main()
