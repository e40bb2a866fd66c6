"""wavetool on small hand-made files: each kind of fault, info, csv, plot."""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from common import host_cmd, main


def signed_word(n):
    """The stream file word of counter-pattern sample n (14-bit codes sign-extended)."""
    def ext(code):
        return code | 0xC000 if code & 0x2000 else code
    return ext(n & 0x3FFF) | (ext((n >> 14) & 0x3FFF) << 16)


def raw_word(n):
    return (n & 0x3FFF) | (((n >> 14) & 0x3FFF) << 16)


def pack(words):
    return struct.pack(f"<{len(words)}I", *words)


def record(stamp, words):
    return struct.pack("<Q", stamp) + pack(words) + struct.pack("<I", 0xFFFFFFFF)


class Tool(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="wavetool-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def file(self, data, name="f.bin"):
        p = os.path.join(self.tmp, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def run_tool(self, *args, stdin=None):
        return subprocess.run(host_cmd("wavetool", *args), capture_output=True, text=True, timeout=60,
                              input=stdin)

    def summary(self, r):
        return {k: int(v) for k, v in re.findall(r"^(words|gaps|missing samples|faults): (\d+)$", r.stdout, re.M)}

    def test_check_finds_each_fault(self):
        base = list(range(40000, 40100))
        flipped = [signed_word(n) for n in base]
        flipped[50] ^= 1 << 3
        swapped = [signed_word(n) for n in base]
        swapped[40], swapped[41] = swapped[41], swapped[40]
        stale = [signed_word(n) for n in base]
        stale[60] = signed_word(base[60] - 16384)  # the previous lap
        bad_ext = [signed_word(n) for n in base]
        bad_ext[70] = raw_word(base[70] | 0x2000)  # a high byte not sign-extended
        gap = [signed_word(n) for n in base[:30] + base[37:]]
        cases = [
            ("sound", pack([signed_word(n) for n in base]), 0, 0, 0, None),
            ("gap", pack(gap), 0, 1, 7, None),
            ("flipped bit", pack(flipped), 1, 1, 1, 50 * 4),
            ("swapped words", pack(swapped), 1, None, None, 40 * 4),
            ("stale word", pack(stale), 1, 1, 1, 60 * 4),
            ("corrupted word", pack(bad_ext), 1, None, None, 70 * 4),
            ("truncated last word", pack([signed_word(n) for n in base]) + b"\x01\x02", 1, 0, 0, None),
        ]
        for name, data, status, gaps, missing, offset in cases:
            with self.subTest(name):
                r = self.run_tool("check", self.file(data))
                self.assertEqual(r.returncode, status, r.stdout)
                s = self.summary(r)
                self.assertEqual(s["words"], len(data) // 4)
                if gaps is not None:
                    self.assertEqual(s["gaps"], gaps)
                    self.assertEqual(s["missing samples"], missing)
                self.assertEqual(s["faults"], 0 if offset is None else 1, r.stdout)
                if offset is not None:
                    self.assertIn(f"offset {offset}:", r.stdout)
                self.assertIn("result: sound" if status == 0 else "result: NOT SOUND", r.stdout)
        r = self.run_tool("check", self.file(cases[-1][1]))
        self.assertIn("trailing bytes: 2", r.stdout)

    def test_check_wraps_and_reads_raw_words_from_a_pipe(self):
        nums = [(1 << 28) - 3 + i for i in range(6)]  # across the 28-bit wrap
        r = self.run_tool("check", "--raw", stdin=None)
        p = subprocess.run(host_cmd("wavetool", "check", "--raw", "-"), input=pack([raw_word(n) for n in nums]),
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn(b"gaps: 0", p.stdout)
        # signed words are not raw words
        p = subprocess.run(host_cmd("wavetool", "check", "--raw", "-"), input=pack([signed_word(0x2000)]),
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(r.returncode, 0)  # an empty input is sound

    def test_check_capture_records(self):
        good = record(100, [signed_word(n) for n in range(500, 510)]) + \
            record(200, [signed_word(n) for n in range(900, 910)])
        r = self.run_tool("check", "--numdat", "10", self.file(good))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("records: 2 of 10 samples", r.stdout)
        broken = record(100, [signed_word(n) for n in range(500, 510)]) + \
            record(200, [signed_word(n) for n in list(range(900, 905)) + list(range(906, 911))])
        r = self.run_tool("check", "--numdat", "10", self.file(broken))
        self.assertEqual(r.returncode, 1)
        self.assertIn("record 1 (time stamp 200): not one unbroken run", r.stdout)
        # framing: end markers not where --numdat puts them
        r = self.run_tool("check", "--numdat", "9", self.file(good + good[:0]))
        self.assertEqual(r.returncode, 2)
        self.assertIn("record 0", r.stderr)
        r = self.run_tool("check", "--numdat", "10", self.file(good[:-4] + b"\0\0\0\0"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("record 1: no end marker where --numdat 10 puts it", r.stderr)

    def test_info_and_csv(self):
        words = [(1 & 0xFFFF) | ((-3 & 0xFFFF) << 16), (-5 & 0xFFFF) | (7 << 16), (4 & 0xFFFF) | (0 << 16)]
        path = self.file(pack(words) + b"\x07")
        r = self.run_tool("info", "--dec", "125", path)
        self.assertEqual(r.returncode, 0)
        self.assertIn("words: 3\n", r.stdout)
        self.assertIn("channel A: min -5 max 4 mean 0.000 rms 3.742\n", r.stdout)
        self.assertIn("channel B: min -3 max 7 mean 1.333 rms 4.397\n", r.stdout)
        self.assertIn("duration: 0.000003 s at decimation 125 (1000000 samples/s)", r.stdout)
        self.assertIn("1 trailing bytes", r.stderr)
        r = self.run_tool("csv", path)
        self.assertEqual(r.stdout, "index,a,b\n0,1,-3\n1,-5,7\n2,4,0\n")
        r = self.run_tool("csv", "--from", "1", "--to", "2", path)
        self.assertEqual(r.stdout, "index,a,b\n1,-5,7\n")
        caps = record(7, words) + record(9, words)
        r = self.run_tool("csv", "--numdat", "3", self.file(caps))
        self.assertEqual(r.stdout.splitlines()[:3], ["record,time_stamp,index,a,b", "0,7,0,1,-3", "0,7,1,-5,7"])
        self.assertEqual(r.stdout.splitlines()[-1], "1,9,2,4,0")
        r = self.run_tool("info", "--numdat", "3", self.file(caps))
        self.assertIn("records: 2 of 3 samples\nrecord 0: time stamp 7\nrecord 1: time stamp 9\n", r.stdout)

    def traces(self, svg_path):
        root = ET.parse(svg_path).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        return [e for e in root.iter(ns + "polyline") if e.get("class") == "trace"]

    def test_plot_is_well_formed_svg(self):
        n = 200000
        words = [((i % 1000) - 500) & 0xFFFF for i in range(n)]
        path = self.file(pack(words))
        out = os.path.join(self.tmp, "p.svg")
        r = self.run_tool("plot", "--dec", "64", "--out", out, path)
        self.assertEqual(r.returncode, 0, r.stderr)
        traces = self.traces(out)
        self.assertEqual([t.get("data-channel") for t in traces], ["A", "B"])
        # reduced to at most two points per pixel column
        self.assertLessEqual(len(traces[0].get("points").split()), 2 * 1200)
        ys = [float(p.split(",")[1]) for p in traces[0].get("points").split()]
        self.assertGreater(max(ys) - min(ys), 150, "the envelope spans the panel")
        caps = b"".join(record(k, [signed_word(k * 10 + i) for i in range(50)]) for k in range(6))
        r = self.run_tool("plot", "--numdat", "50", "--records", "3", "--out", out, self.file(caps))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.traces(out)), 6)

    def test_usage_errors(self):
        self.assertEqual(self.run_tool().returncode, 2)
        self.assertEqual(self.run_tool("frobnicate").returncode, 2)
        self.assertEqual(self.run_tool("check", "--bogus").returncode, 2)
        r = self.run_tool("info", "/nonexistent/file")
        self.assertEqual(r.returncode, 2)
        self.assertIn("No such file or directory", r.stderr)
        for cmd in ("check", "info", "csv", "plot"):
            r = self.run_tool(cmd, "--help")
            self.assertEqual(r.returncode, 0)
            self.assertTrue(r.stdout.startswith(f"Usage: wavetool {cmd}"))


if __name__ == "__main__":
    main()
