"""wavetool on small hand-made files: each kind of fault, info, csv, plot,
and recordings with a sidecar (NAME.sigmf-meta) made here by hand."""
import json
import math
import os
import re
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET

from common import host_cmd, main
from sigmf import read_segments, validate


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


class Files(unittest.TestCase):
    """Hand-made files in a fresh folder, and wavetool run on them."""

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


class Tool(Files):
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
        p = subprocess.run(host_cmd("wavetool", "check", "--raw", "-"), input=pack([raw_word(n) for n in nums]),
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertIn(b"gaps: 0", p.stdout)
        # signed words are not raw words
        p = subprocess.run(host_cmd("wavetool", "check", "--raw", "-"), input=pack([signed_word(0x2000)]),
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 1)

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
        return [e for e in root.iter(ns + "polygon") if e.get("class") == "trace"]

    def test_plot_is_well_formed_svg(self):
        n = 200000
        words = [((i % 1000) - 500) & 0xFFFF for i in range(n)]
        path = self.file(pack(words))
        out = os.path.join(self.tmp, "p.svg")
        r = self.run_tool("plot", "--dec", "64", "--out", out, path)
        self.assertEqual(r.returncode, 0, r.stderr)
        traces = self.traces(out)
        self.assertEqual([t.get("data-channel") for t in traces], ["A", "B"])
        # reduced to pixel columns: a band through each column's maximum and back through its minimum
        self.assertEqual(len(traces[0].get("points").split()), 2 * COLS)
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


# A counter-pattern recording with two losses: runs of (first sample number,
# length). Sample 300 follows a gap of 7, sample 700 a gap of 100.
RUNS = [(5000, 300), (5307, 400), (5807, 300)]
RATE = 1953125.0
START = "2026-12-17T03:04:05.123456Z"


def counter_words(runs):
    return [signed_word(first + i) for first, n in runs for i in range(n)]


def sidecar(segments, losses, rate=RATE, **extra):
    """A sidecar as server writes it: segments (sample_start, global_index),
    losses (sample_start, lost, exact, cause)."""
    g = {"core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2,
         "core:dataset": "f.bin", "core:recorder": "server 1.1.0",
         "core:extensions": [{"name": "wavepath", "version": "1.0.0", "optional": True}],
         "wavepath:stream": "framed", "wavepath:complete": True, "wavepath:decimation": 64}
    if rate is not None:
        g["core:sample_rate"] = rate
    g.update(extra)
    caps = []
    for k, (start, gi) in enumerate(segments):
        c = {"core:sample_start": start, "core:global_index": gi}
        if k == 0:
            c["core:datetime"] = START
        if rate is not None:
            c["wavepath:sample_rate"] = rate
        caps.append(c)
    anns = [{"core:sample_start": s, "core:sample_count": 0, "core:label": "loss",
             "core:comment": f"{n} samples lost ({cause})", "wavepath:lost": n, "wavepath:exact": exact,
             "wavepath:cause": cause} for s, n, exact, cause in losses]
    return {"global": g, "captures": caps, "annotations": anns}


def good_sidecar():
    return sidecar([(0, 0), (300, 307), (700, 807)], [(300, 7, True, "count overrun"), (700, 100, True, "time overrun")])


def loss(s, n, exact=True, cause="count overrun"):
    return {"core:sample_start": s, "core:sample_count": 0, "core:label": "loss", "wavepath:lost": n,
            "wavepath:exact": exact, "wavepath:cause": cause}


class Sidecar(Files):
    """The sidecar beside NAME.bin, read by every command and proven by check."""

    def recording(self, meta, data=None, name="f"):
        """NAME.bin (the counter recording unless `data`) and NAME.sigmf-meta
        (a dict as JSON, or text as it is); the .bin path."""
        path = self.file(pack(counter_words(RUNS)) if data is None else data, name + ".bin")
        if meta is not None:
            text = meta if isinstance(meta, (str, bytes)) else json.dumps(meta, indent=1)
            with open(os.path.join(self.tmp, name + ".sigmf-meta"), "wb") as f:
                f.write(text.encode() if isinstance(text, str) else text)
        return path

    def plain(self, data=None):
        """The same data without a sidecar, for what must not change."""
        return self.recording(None, data, name="plain")

    def test_check_proves_positions(self):
        def edit(fn):
            m = good_sidecar()
            fn(m)
            return m

        def lower_first(lost, g1, g2):
            def fn(m):
                m["annotations"][0].update({"wavepath:lost": lost, "wavepath:exact": False})
                m["captures"][1]["core:global_index"] = g1
                m["captures"][2]["core:global_index"] = g2
            return fn

        def split(m):
            m["annotations"][1:] = [loss(700, 60, cause="time overrun"), loss(700, 40, cause="stall re-arm")]

        def unknown_keys(m):
            m["global"]["other:thing"] = {"x": [1, 2]}
            m["captures"][1]["other:gain"] = 3.5
            m["annotations"].insert(1, {"core:sample_start": 400, "core:label": "burst", "other:note": "by hand"})

        proven = "sidecar: 3 segments, 2 annotations: positions proven"
        cases = [
            # name, sidecar, extra bytes, status, lines that must be there
            ("exact match", good_sidecar(), b"", 0, [proven]),
            ("unknown keys and other annotations", edit(unknown_keys), b"", 0,
             ["sidecar: 3 segments, 2 annotations (and 1 other annotation, not of losses): positions proven"]),
            ("two events at one gap", edit(split), b"", 0, ["sidecar: 3 segments, 3 annotations: positions proven"]),
            ("lower bound below the gap", edit(lower_first(5, 305, 805)), b"", 0, [proven]),
            ("lower bound equal to the gap", edit(lower_first(7, 307, 807)), b"", 0, [proven]),
            ("lower bound of 0 where nothing was lost",
             edit(lambda m: (m["annotations"].insert(1, loss(500, 0, False, "foreign arm")),
                             m["captures"].insert(2, {"core:sample_start": 500, "core:global_index": 507}))), b"", 0,
             ["sidecar: 4 segments, 3 annotations: positions proven"]),
            ("loss at the end of the file", edit(lambda m: m["annotations"].append(loss(1000, 12, cause="end-of-stream drop"))),
             b"", 0, ["sidecar: 3 segments, 3 annotations: positions proven (1 at an end of the file, where no gap can show)"]),
            ("annotation at the wrong position", edit(lambda m: m["annotations"][0].update({"core:sample_start": 301})),
             b"", 1, ["  sample 300 (offset 1200): gap of 7 samples here has no annotation",
                      "  sample 301 (offset 1204): annotation says exactly 7 samples lost (count overrun), "
                      "the counter shows no gap here"]),
            ("wrong exact count", edit(lambda m: m["annotations"][1].update({"wavepath:lost": 99})), b"", 1,
             ["  sample 700 (offset 2800): annotation says exactly 99 samples lost (time overrun), "
              "the counter shows a gap of 100"]),
            ("lower bound above the gap", edit(lower_first(8, 307, 807)), b"", 1,
             ["  sample 300 (offset 1200): annotation says at least 8 samples lost (count overrun), "
              "more than the gap of 7 the counter shows"]),
            ("missing annotation", edit(lambda m: m["annotations"].pop(1)), b"", 1,
             ["  sample 700 (offset 2800): gap of 100 samples here has no annotation"]),
            ("annotation without a gap", edit(lambda m: m["annotations"].insert(1, loss(500, 3))), b"", 1,
             ["  sample 500 (offset 2000): annotation says exactly 3 samples lost (count overrun), "
              "the counter shows no gap here"]),
            ("exact annotation of 0 without a gap", edit(lambda m: m["annotations"].insert(1, loss(500, 0))), b"", 1,
             ["  sample 500 (offset 2000): annotation says exactly 0 samples lost (count overrun), "
              "the counter shows no gap here"]),
            ("annotation beyond the file", edit(lambda m: m["annotations"].append(loss(1001, 12))), b"", 1,
             ["  sample 1001 (offset 4004): annotation says exactly 12 samples lost (count overrun), "
              "beyond the file's 1000 samples"]),
            ("bad global_index", edit(lambda m: m["captures"][2].update({"core:global_index": 806})), b"", 1,
             ["  sample 700 (offset 2800): segment 2: core:global_index 806, the counter gives 807 "
              "(107 samples lost before it)"]),
            ("global_index above a lower bound", edit(lower_first(5, 305, 808)), b"", 1,
             ["  sample 700 (offset 2800): segment 2: core:global_index 808, above the counter's 807 (107 samples "
              "lost before it; after an inexact loss it may only be lower)"]),
            ("gap inside a segment", edit(lambda m: m["captures"].pop(2)), b"", 1,
             ["  sample 700 (offset 2800): gap of 100 samples inside segment 1 (from sample 300): "
              "no segment starts here"]),
            ("no segment at sample 0", edit(lambda m: m["captures"][0].update({"core:sample_start": 1, "core:global_index": 1})),
             b"", 1, ["  sample 0 (offset 0): no segment starts at sample 0 (the first starts at 1)"]),
            ("trailing bytes not told", good_sidecar(), b"\x01\x02", 1,
             ["  sample 1000 (offset 4000): core:trailing_bytes is 0, the file has 2 bytes after its last whole word"]),
            ("trailing bytes told", edit(lambda m: m["global"].update({"core:trailing_bytes": 2})), b"\x01\x02", 1,
             [proven, "trailing bytes: 2 (the file ends inside a word)"]),
        ]
        for name, meta, extra, status, lines in cases:
            with self.subTest(name):
                data = pack(counter_words(RUNS)) + extra
                path = self.recording(meta, data)
                r = self.run_tool("check", path)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                out = r.stdout.splitlines()
                for line in lines:
                    self.assertIn(line, out, r.stdout)
                if status == 1 and extra == b"":
                    self.assertRegex(r.stdout, r"(?m)^sidecar: .*: \d+ mismatch(es)?$")
                # the proof of the data itself reads as without a sidecar
                plain = self.run_tool("check", self.plain(data))
                self.assertEqual(self.summary(r), self.summary(plain))
                self.assertEqual([x for x in out if not x.startswith(("sidecar:", "  sample", "result:"))],
                                 [x for x in plain.stdout.splitlines() if not x.startswith("result:")])
                self.assertIn("result: sound" if status == 0 else "result: NOT SOUND", out)
                # --no-sidecar: the data alone
                r = self.run_tool("check", "--no-sidecar", path)
                self.assertEqual((r.returncode, r.stdout), (plain.returncode, plain.stdout))

    def test_check_many_losses_and_standard_input(self):
        # 2000 losses of 1 to 50 samples, each proven where it is
        runs, segs, losses, pos, num, lost = [], [], [], 0, 0, 0
        for k in range(2001):
            n = 40 + k % 17
            if k:
                gap = 1 + (k * 7) % 50
                num += gap
                lost += gap
                losses.append((pos, gap, True, "count overrun"))
            segs.append((pos, pos + lost))
            runs.append((num, n))
            pos += n
            num += n
        meta = sidecar(segs, losses)
        path = self.recording(meta, pack(counter_words(runs)))
        r = self.run_tool("check", path)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("sidecar: 2001 segments, 2000 annotations: positions proven\n", r.stdout)
        self.assertEqual(self.summary(r)["missing samples"], lost)
        # one wrong among them is found, where it is
        meta["annotations"][1234]["wavepath:lost"] += 1
        meta_path = self.file(json.dumps(meta).encode(), "other.json")
        at = losses[1234][0]
        with open(path, "rb") as data:
            p = subprocess.run(host_cmd("wavetool", "check", "--sidecar", meta_path, "-"), stdin=data,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn(f"  sample {at} (offset {4 * at}): annotation says exactly {losses[1234][1] + 1} samples lost",
                      p.stdout)
        self.assertIn("sidecar: 2001 segments, 2000 annotations: 1 mismatch\n", p.stdout)

    def test_malformed_sidecars(self):
        good = json.dumps(good_sidecar())

        def edit(fn):
            m = good_sidecar()
            fn(m)
            return json.dumps(m)

        deep = "[" * 100000 + "]" * 100000
        cases = [
            ("bad JSON", good[:-5], "bad JSON: parse error"),
            ("binary junk", bytes(range(256)) * 4, "bad JSON: parse error"),
            ("empty", "", "bad JSON"),
            ("not an object", "[]", "not a JSON object"),
            ("deeply nested", deep, "not a JSON object"),
            ("deeply nested value", good.replace('"core:global_index": 807', '"core:global_index": ' + deep),
             "captures[2]: core:global_index must be a whole number of at least 0, not an array"),
            ("captures missing", edit(lambda m: m.pop("captures")), "captures must be an array and is missing"),
            ("annotations not an array", edit(lambda m: m.update({"annotations": {}})), "annotations must be an array"),
            ("sample_start a string", edit(lambda m: m["captures"][1].update({"core:sample_start": "300"})),
             'captures[1]: core:sample_start must be a whole number of at least 0, not "300"'),
            ("sample_start negative", edit(lambda m: m["annotations"][0].update({"core:sample_start": -1})),
             "annotations[0]: core:sample_start must be a whole number of at least 0, not -1"),
            ("sample_start a fraction", edit(lambda m: m["annotations"][0].update({"core:sample_start": 300.5})),
             "annotations[0]: core:sample_start must be a whole number of at least 0, not 300.5"),
            ("sample_start missing", edit(lambda m: m["captures"][0].pop("core:sample_start")),
             "captures[0]: core:sample_start is required"),
            ("lost without exact", edit(lambda m: m["annotations"][1].pop("wavepath:exact")),
             "annotations[1]: wavepath:lost without wavepath:exact"),
            ("exact not a boolean", edit(lambda m: m["annotations"][1].update({"wavepath:exact": "yes"})),
             'annotations[1]: wavepath:exact must be true or false, not "yes"'),
            ("rate not a number", edit(lambda m: m["global"].update({"core:sample_rate": "fast"})),
             'global: core:sample_rate must be a number from 1 to 1e12 (samples per second), not "fast"'),
            ("rate 0", edit(lambda m: m["captures"][1].update({"wavepath:sample_rate": 0})),
             "captures[1]: wavepath:sample_rate must be a number from 1 to 1e12"),
            ("datetime not a string", edit(lambda m: m["captures"][0].update({"core:datetime": 20261217})),
             "captures[0]: core:datetime must be a string, not 20261217"),
            ("unsorted annotations", edit(lambda m: m["annotations"].reverse()),
             "annotations: not sorted by core:sample_start (annotations[1] at 300 after 700)"),
            ("unsorted captures", edit(lambda m: m["captures"].reverse()),
             "captures: not sorted by core:sample_start (captures[1] at 300 after 700)"),
            ("other data type", edit(lambda m: m["global"].update({"core:datatype": "cf32_le"})),
             'global: core:datatype is "cf32_le", not the stream file\'s "ri16_le"'),
            ("one channel", edit(lambda m: m["global"].update({"core:num_channels": 1})),
             "global: core:num_channels is 1, not the stream file's 2"),
            ("no version", edit(lambda m: m["global"].pop("core:version")),
             "global: core:datatype and core:version are required"),
        ]
        data = pack(counter_words(RUNS))
        plain = self.plain(data)
        info_plain = self.run_tool("info", plain).stdout
        plot_plain = self.run_tool("plot", plain).stdout.replace(plain, "f.bin")
        for name, text, msg in cases:
            with self.subTest(name):
                path = self.recording(text, data)
                meta = os.path.join(self.tmp, "f.sigmf-meta")
                # check cannot prove positions: unusable input, and why
                r = self.run_tool("check", path)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertIn(f"wavetool: {meta}: {msg}", r.stderr)
                self.assertIn("(--no-sidecar to go on without it)", r.stderr)
                self.assertEqual(self.run_tool("check", "--no-sidecar", path).returncode, 0)
                # the others say so and go on as without a sidecar
                r = self.run_tool("info", path)
                self.assertEqual((r.returncode, r.stdout), (0, info_plain))
                self.assertIn(f"wavetool: {meta}: {msg}", r.stderr)
                self.assertIn(": going on without the sidecar", r.stderr)
                r = self.run_tool("plot", path)
                self.assertEqual((r.returncode, r.stdout.replace(path, "f.bin")), (0, plot_plain))
                self.assertIn(f"wavetool: {meta}: {msg}", r.stderr)
                # named on the command line, it is needed
                r = self.run_tool("info", "--sidecar", meta, path)
                self.assertEqual(r.returncode, 2)
                self.assertIn(msg, r.stderr)
        # a sidecar that cannot be read at all
        path = self.recording(None, data)
        os.unlink(os.path.join(self.tmp, "f.sigmf-meta"))
        os.mkdir(os.path.join(self.tmp, "f.sigmf-meta"))
        r = self.run_tool("check", path)
        self.assertEqual(r.returncode, 2)
        self.assertIn("f.sigmf-meta: Is a directory", r.stderr)

    def test_info(self):
        path = self.recording(good_sidecar())
        plain = self.run_tool("info", self.plain()).stdout
        r = self.run_tool("info", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertTrue(r.stdout.startswith(plain), "the lines of a recording without a sidecar come first, unchanged")
        self.assertEqual(r.stdout[len(plain):].splitlines(), [
            "sample rate: 1953125 samples/s (decimation 64)",
            f"duration: {1000 / RATE:.6f} s at 1953125 samples/s",
            f"start: {START}",
            "segments: 3",
            "losses: 2, 107 samples lost",
            f"time spanned: {1107 / RATE:.6f} s with the lost samples",
        ])
        # --dec overrides the rate
        r = self.run_tool("info", "--dec", "125", path)
        self.assertEqual(r.stdout[len(plain):].splitlines(), [
            "duration: 0.001000 s at decimation 125 (1000000 samples/s)",
            f"start: {START}",
            "segments: 3",
            "losses: 2, 107 samples lost",
            "time spanned: 0.001107 s with the lost samples",
        ])
        self.assertEqual(self.run_tool("info", "--no-sidecar", path).stdout, plain)
        # a raw stream's sidecar: no rate, one segment, no losses
        path = self.recording(sidecar([(0, 0)], [], rate=None, **{"wavepath:stream": "raw"}), name="raw")
        r = self.run_tool("info", path)
        self.assertEqual(r.stdout[len(plain):].splitlines(), [
            "sample rate: unknown (the sidecar gives none; --dec D sets it)",
            f"start: {START}", "segments: 1", "losses: not recorded (a raw stream)"])
        # nor can check prove positions from it: a raw stream's gaps are not in its sidecar
        gappy = self.recording(sidecar([(0, 0)], [], rate=None, **{"wavepath:stream": "raw"}),
                               pack(counter_words([(0, 100), (150, 50)])), name="rawgap")
        r = self.run_tool("check", gappy)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("gaps: 1\n", r.stdout)
        self.assertIn("sidecar: of a raw stream, which records no losses: positions not proven\n", r.stdout)
        # lower bounds, and a rate that changes between segments
        m = good_sidecar()
        m["annotations"][0].update({"wavepath:lost": 5, "wavepath:exact": False})
        m["captures"][1].update({"core:global_index": 305, "wavepath:sample_rate": RATE / 2})
        m["captures"][2]["core:global_index"] = 805
        r = self.run_tool("info", self.recording(m, name="varied"))
        t_end = 305 / RATE + (805 - 305) / (RATE / 2) + 300 / RATE
        self.assertEqual(r.stdout[len(plain):].splitlines(), [
            "sample rate: changes between segments",
            f"duration: {300 / RATE + 400 / (RATE / 2) + 300 / RATE:.6f} s",
            f"start: {START}", "segments: 3",
            "losses: 2, at least 105 samples lost (1 of them lower bounds)",
            f"time spanned: {t_end:.6f} s with the lost samples"])

    def test_a_sidecar_written_while_the_stream_ran(self):
        # wavepath:described_samples: the samples the receiver had synced when
        # it last wrote the sidecar; a kill leaves more in the .bin (here 1000)
        unknown = sidecar([(0, 0)], [], rate=None, **{"wavepath:complete": False, "wavepath:described_samples": 0})
        del unknown["global"]["wavepath:stream"]
        part = lambda n: {"wavepath:complete": False, "wavepath:described_samples": n}
        tail = "not described: the receiver stopped before describing the last {} samples\n"
        cases = [
            # (what, sidecar, check's status, lines of check, lines of info)
            ("the first loss described, the second not", sidecar([(0, 0), (300, 307)], [(300, 7, True, "count overrun")],
                                                                 **part(500)), 0,
             ["sidecar: 2 segments, 1 annotation: positions proven in the first 500 samples, those it describes\n",
              tail.format(500), "result: sound as far as described\n"],
             ["losses: 1, 7 samples lost in the first 500 samples, those described\n", tail.format(500)]),
            ("written before the first byte", unknown, 0,
             ["sidecar: written before the stream's first sample, it describes none\n", tail.format(1000),
              "result: sound as far as described\n"],
             ["losses: not known (the sidecar was written before the first sample)\n", tail.format(1000)]),
            ("every sample described", sidecar([(0, 0), (300, 307), (700, 807)],
                                               [(300, 7, True, "count overrun"), (700, 100, True, "time overrun")],
                                               **part(1000)), 0,
             ["sidecar: 3 segments, 2 annotations: positions proven\n", "result: sound\n"],
             ["losses: 2, 107 samples lost\n"]),
            ("a gap inside the described samples still needs its annotation", sidecar([(0, 0)], [], **part(500)), 1,
             ["  sample 300 (offset 1200): gap of 7 samples here has no annotation\n", tail.format(500),
              "result: NOT SOUND\n"], [tail.format(500)]),
            ("more described than the file holds", sidecar([(0, 0), (300, 307), (700, 807)],
                                                           [(300, 7, True, "count overrun"),
                                                            (700, 100, True, "time overrun")], **part(1001)), 1,
             ["  sample 1000 (offset 4000): wavepath:described_samples is 1001, beyond the file's 1000 samples\n",
              "result: NOT SOUND\n"], ["losses: 2, 107 samples lost\n"]),
        ]
        for what, meta, status, check_lines, info_lines in cases:
            with self.subTest(what=what):
                path = self.recording(meta, name="live")
                r = self.run_tool("check", path)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                for line in check_lines:
                    self.assertIn(line, r.stdout)
                if status == 0 and "result: sound\n" in check_lines:
                    self.assertNotIn("not described", r.stdout)
                r = self.run_tool("info", path)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                for line in info_lines:
                    self.assertIn(line, r.stdout)
        # not a count: unusable, as any malformed key
        r = self.run_tool("check", self.recording(sidecar([(0, 0)], [], **{"wavepath:described_samples": -1}),
                                                  name="bad"))
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("wavepath:described_samples must be a whole number of at least 0, not -1", r.stderr)

    def svg(self, text):
        root = ET.fromstring(text)
        ns = "{http://www.w3.org/2000/svg}"
        texts = [e for e in root.iter(ns + "text")]
        # x ticks: small labels centred under the frame
        ticks = [(float(e.get("x")), float(e.text)) for e in texts
                 if e.get("font-size") == "11" and e.get("text-anchor") == "middle"]
        label = [e.text for e in texts if e.get("font-size") == "12" and e.get("text-anchor") == "middle"
                 and "transform" not in e.attrib][0]
        marks = [(int(g.get("data-sample")), int(g.get("data-lost")), g.get("data-exact"),
                  float(g.find(ns + "line").get("x1")), g.find(ns + "title").text)
                 for g in root.iter(ns + "g") if g.get("class") == "loss"]
        return label, ticks, marks

    def axis(self, ticks):
        """The pixel of an axis value, from the first and last tick."""
        (xa, va), (xb, vb) = ticks[0], ticks[-1]
        return lambda v: xa + (xb - xa) * (v - va) / (vb - va)

    def breaks(self, text):
        """The sample indices where the time axis is broken."""
        root = ET.fromstring(text)
        return [int(e.get("data-sample")) for e in root.iter("{http://www.w3.org/2000/svg}path")
                if e.get("class") == "break"]

    def squeezed(self, ticks, runs, rate=RATE):
        """The pixel of a sample index on a time axis with the gaps squeezed out. `runs` are the runs of
        samples unbroken in time, (first, last, time of first): each tick's time names a sample of one
        of them, and the ticks of all of them lie on one line of pixel against sample index; their step
        is one round number of seconds (1, 2 or 5 times a power of ten) on every side of a gap."""
        at = []
        for x, t in ticks:
            inside = [(i0, t0) for i0, i1, t0 in runs if t0 - 1e-12 <= t <= t0 + (i1 - i0) / rate + 1e-12]
            self.assertEqual(len(inside), 1, (t, runs))
            i0, t0 = inside[0]
            at.append((i0 + (t - t0) * rate, x, t, i0))
        (ia, xa, _, _), (ib, xb, _, _) = at[0], at[-1]
        px = lambda i: xa + (xb - xa) * (i - ia) / (ib - ia)
        for i, x, _, _ in at:
            self.assertAlmostEqual(x, px(i), delta=0.11)
        steps = [b[2] - a[2] for a, b in zip(at, at[1:]) if a[3] == b[3]]
        self.assertTrue(steps, ticks)
        step = min(steps)
        mantissa = step / 10 ** math.floor(math.log10(step) + 1e-9)
        self.assertTrue(any(abs(mantissa - m) < 1e-6 for m in (1, 2, 5)), step)
        for d in steps:  # a label left out beside a gap leaves a multiple
            self.assertAlmostEqual(d / step, round(d / step), delta=1e-6)
        return px

    def test_plot_marks_losses_on_a_time_axis(self):
        path = self.recording(good_sidecar())

        def t_of(sample):  # each sample at its stream time: the losses before it move it on
            return (sample + (0 if sample < 300 else 7 if sample < 700 else 107)) / RATE
        # the axis runs from the stream time of the first sample drawn to the last's, jumping at each loss
        for args, first, last, losses in [
            ((), 0, 999, [(300, 7, "true", "count overrun"), (700, 100, "true", "time overrun")]),
            (("--from", "500", "--to", "900"), 500, 899, [(700, 100, "true", "time overrun")]),
        ]:
            with self.subTest(args=args):
                r = self.run_tool("plot", *args, path)
                self.assertEqual(r.returncode, 0, r.stderr)
                label, ticks, marks = self.svg(r.stdout)
                self.assertEqual(label, "time (s)")
                # the ticks are seconds over the samples drawn, even on each side of a loss, and the
                # samples either side of it side by side: the axis is broken there
                self.assertGreaterEqual(len(ticks), 3)
                t_first, t_last = t_of(first), t_of(last)
                self.assertTrue(all(t_first - 1e-12 <= v <= t_last + 1e-12 for _, v in ticks), ticks)
                self.assertLess(ticks[0][1] - t_first, (t_last - t_first) / 4)
                runs = [(i0, i1, t_of(i0)) for i0, i1 in [(0, 299), (300, 699), (700, 999)]
                        if i1 >= first and i0 <= last]
                runs = [(max(i0, first), min(i1, last), t_of(max(i0, first))) for i0, i1, _ in runs]
                px = self.squeezed(ticks, runs)
                # the samples fill the frame (70 to 1180 pixels): no room goes to a gap
                self.assertAlmostEqual(px(first), 70, delta=0.2)
                self.assertAlmostEqual(px(last), 1180, delta=0.2)
                self.assertEqual([m[:3] for m in marks], [l[:3] for l in losses])
                for (sample, n, _, x, title), (_, _, _, cause) in zip(marks, losses):
                    self.assertAlmostEqual(x, px(sample), delta=0.11)
                    self.assertEqual(title, f"sample {sample}: {n} samples lost ({cause})")
                    self.assertIn(sample, self.breaks(r.stdout))
        # without a rate: sample index axis, the marks still where they are
        # (the sidecar's text, whatever it holds, stays well-formed XML)
        m = sidecar([(0, 0), (300, 307), (700, 807)],
                    [(300, 7, False, "foreign arm"), (700, 100, True, "<odd> & \x01 cause")], rate=None)
        r = self.run_tool("plot", self.recording(m, name="norate"))
        label, ticks, marks = self.svg(r.stdout)
        self.assertEqual(label, "sample index")
        px = self.axis(ticks)
        self.assertEqual([(s, n, e, t) for s, n, e, _, t in marks],
                         [(300, 7, "false", "sample 300: at least 7 samples lost (foreign arm)"),
                          (700, 100, "true", "sample 700: 100 samples lost (<odd> &   cause)")])
        for sample, _, _, x, _ in marks:
            self.assertAlmostEqual(x, px(sample), delta=0.11)
        # a rate that changes inside the samples drawn: sample index axis, and
        # why; inside one segment, that segment's rate
        m = good_sidecar()
        m["captures"][2]["wavepath:sample_rate"] = RATE / 2
        varied = self.recording(m, name="varied")
        r = self.run_tool("plot", varied)
        self.assertEqual(self.svg(r.stdout)[0], "sample index")
        self.assertIn("the sample rate changes between the samples drawn: sample index axis", r.stderr)
        r = self.run_tool("plot", "--from", "700", varied)
        label, ticks, marks = self.svg(r.stdout)
        self.assertEqual((label, r.stderr), ("time (s)", ""))
        t700 = 807 / RATE  # the samples before it at the first rate
        self.assertTrue(all(t700 - 1e-12 <= v <= t700 + 299 / (RATE / 2) + 1e-12 for _, v in ticks), ticks)
        self.assertAlmostEqual(marks[0][3], self.axis(ticks)(t700), delta=0.11)
        # without a sidecar, or told to leave it out: as before
        self.assertEqual(self.run_tool("plot", "--no-sidecar", path).stdout.replace(path, "P"),
                         self.run_tool("plot", self.plain()).stdout.replace(self.plain(), "P"))

    def test_plot_of_many_losses_stays_small(self):
        # 20000 losses of 3 samples, one every 10 samples: at most one mark per pixel
        runs = [(k * 13, 10) for k in range(20000)]
        segs = [(k * 10, k * 13) for k in range(20000)]
        losses = [(k * 10, 3, True, "count overrun") for k in range(1, 20000)]
        path = self.recording(sidecar(segs, losses), pack(counter_words(runs)))
        r = self.run_tool("plot", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        _, ticks, marks = self.svg(r.stdout)
        self.assertLessEqual(len(marks), 1200)
        self.assertEqual(sum(n for _, n, _, _, _ in marks), 3 * 19999)
        xs = [x for _, _, _, x, _ in marks]
        self.assertEqual(xs, sorted(xs))
        self.assertGreater(min(b - a for a, b in zip(xs, xs[1:])), 0.5)

    def test_csv_time_column(self):
        path = self.recording(good_sidecar())
        plain = self.plain()
        # the default output does not change
        self.assertEqual(self.run_tool("csv", path).stdout, self.run_tool("csv", plain).stdout)
        r = self.run_tool("csv", "--time", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "index,time,a,b")
        self.assertEqual(len(lines), 1001)
        rows = [line.split(",") for line in lines[1:]]
        # seconds since the stream began: each segment from its stream index
        for i, (index, t, a, b) in enumerate(rows):
            start, gi = max(s for s in [(0, 0), (300, 307), (700, 807)] if s[0] <= i)
            self.assertEqual(int(index), i)
            self.assertAlmostEqual(float(t), (gi + i - start) / RATE, delta=1e-12)
            self.assertEqual(len(t.split(".")[1]), 9)
        self.assertEqual([r[2:] for r in rows], [line.split(",")[1:] for line in
                                                  self.run_tool("csv", plain).stdout.splitlines()[1:]])
        # --from/--to; --dec overrides the rate; standard input with --sidecar
        r = self.run_tool("csv", "--time", "--from", "299", "--to", "301", "--dec", "125", path)
        self.assertEqual(r.stdout, "index,time,a,b\n299,0.000299000,5299,0\n300,0.000307000,5307,0\n")
        with open(path, "rb") as data:
            p = subprocess.run(host_cmd("wavetool", "csv", "--time", "--to", "2", "--sidecar",
                                        os.path.join(self.tmp, "f.sigmf-meta"), "-"),
                               stdin=data, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.stdout, f"index,time,a,b\n0,{0:.9f},5000,0\n1,{1 / RATE:.9f},5001,0\n")
        # a rate that changes: each segment at its own, its losses at the rate before them
        m = good_sidecar()
        m["captures"][1]["wavepath:sample_rate"] = RATE / 4
        r = self.run_tool("csv", "--time", "--from", "699", "--to", "701", self.recording(m, name="varied"))
        t699 = 307 / RATE + 399 / (RATE / 4)
        t700 = 307 / RATE + 500 / (RATE / 4)
        self.assertEqual([float(x.split(",")[1]) for x in r.stdout.splitlines()[1:]],
                         [as_written(t699), as_written(t700)])
        # no rate: the time column cannot be made
        r = self.run_tool("csv", "--time", plain)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--time needs the sample rate: a sidecar that gives it, or --dec D", r.stderr)
        r = self.run_tool("csv", "--time", self.recording(sidecar([(0, 0)], [], rate=None), name="raw"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("the sidecar does not give", r.stderr)
        r = self.run_tool("csv", "--time", "--dec", "125", plain)
        self.assertEqual(r.stdout.splitlines()[:3], ["index,time,a,b", "0,0.000000000,5000,0", "1,0.000001000,5001,0"])

    def test_one_time_convention_with_measured_times(self):
        # an exact loss at 300 (timed by the samples) and one at 700 that is only a lower bound, after which
        # the board's clock put the next segment 0.25 s on: csv, plot and info all take the sidecar's times
        m = sidecar([(0, 0), (300, 307), (700, 807)],
                    [(300, 7, True, "count overrun"), (700, 100, False, "foreign arm")])
        for c, (t, source) in zip(m["captures"], [(0.0, "samples"), (307 / RATE, "samples"), (0.25, "board clock")]):
            c.update({"wavepath:time": t, "wavepath:time_source": source})
        path = self.recording(m, name="clocked")

        def t_of(i):  # the segment's start plus the sample's place in it over the rate
            start, t0 = max(x for x in [(0, 0.0), (300, 307 / RATE), (700, 0.25)] if x[0] <= i)
            return t0 + (i - start) / RATE
        r = self.run_tool("csv", "--time", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [line.split(",") for line in r.stdout.splitlines()[1:]]
        self.assertEqual(len(rows), 1000)
        for index, t, _, _ in rows:
            self.assertAlmostEqual(float(t), t_of(int(index)), delta=1e-12)
        self.assertGreater(float(rows[700][1]) - float(rows[699][1]), 0.24, "the gap the board's clock measured")

        r = self.run_tool("plot", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        label, ticks, marks = self.svg(r.stdout)
        self.assertEqual(label, "time (s)")
        self.assertTrue(all(-1e-12 <= v <= t_of(999) + 1e-12 for _, v in ticks), ticks)
        self.assertGreater(ticks[-1][1], 0.2, "the axis runs on to the samples after the gap")
        # a picture mostly made of gap in time (0.25 s against 0.5 ms of samples): the gap takes no room,
        # both sides have tick labels, evenly spaced
        px = self.squeezed(ticks, [(0, 299, 0.0), (300, 699, t_of(300)), (700, 999, 0.25)])
        self.assertGreaterEqual(len([t for _, t in ticks if t < 0.25]), 3, ticks)
        self.assertGreaterEqual(len([t for _, t in ticks if t >= 0.25]), 3, ticks)
        self.assertEqual([(s, n, e) for s, n, e, _, _ in marks], [(300, 7, "true"), (700, 100, "false")])
        for sample, _, _, x, _ in marks:
            self.assertAlmostEqual(x, px(sample), delta=0.11)
        root = ET.fromstring(r.stdout)
        ns = "{http://www.w3.org/2000/svg}"
        # the axis broken where the time jumps, and nowhere else
        self.assertEqual(self.breaks(r.stdout), [300, 700])
        labels = [e.text for g in root.iter(ns + "g") if g.get("class") == "loss" for e in g.iter(ns + "text")]
        # a lower bound whose time the board's clock measured says the time: from one period
        # after sample 699 to sample 700, three significant digits
        gap = 0.25 - t_of(699) - 1 / RATE
        self.assertIn(f"at least 100 lost, {gap:.3f} s without samples (foreign arm)", labels)
        self.assertIn("7 lost (count overrun)", labels)
        # the samples of a trace band never join across the gap the clock measured
        bands = [e for e in root.iter(ns + "polygon") if e.get("data-channel") == "A"]
        self.assertGreaterEqual(len(bands), 2)
        for band in bands:
            xs = [float(p.split(",")[0]) for p in band.get("points").split()]
            self.assertFalse(min(xs) < px(699) - 1 and max(xs) > px(700) + 1, "a band across the gap")

        r = self.run_tool("info", path)
        self.assertIn(f"time spanned: {t_of(1000):.6f} s with the lost samples", r.stdout)
        self.assertIn("segments timed by the board's clock: 1 (after losses counted only as lower bounds)", r.stdout)

        # a time that would run back (a file anybody may write) is taken as the samples before it end
        back = json.loads(json.dumps(m))
        back["captures"][2]["wavepath:time"] = 0.0
        r = self.run_tool("csv", "--time", "--from", "699", "--to", "701", self.recording(back, name="back"))
        self.assertEqual([float(x.split(",")[1]) for x in r.stdout.splitlines()[1:]],
                         [as_written(t_of(699)), as_written(t_of(699) + 1 / RATE)])
        # and one that is no time at all is refused, as any key the sidecar gets wrong
        bad = json.loads(json.dumps(m))
        bad["captures"][2]["wavepath:time"] = -1
        r = self.run_tool("csv", "--time", self.recording(bad, name="bad"))
        self.assertEqual(r.returncode, 2, r.stdout[:200])
        self.assertIn("captures[2]: wavepath:time must be a number of seconds from 0 to 1e17, not -1", r.stderr)

    def test_sidecar_names(self):
        data = pack(counter_words(RUNS))
        m = good_sidecar()
        m["annotations"].pop()  # a mismatch, so that its use shows
        # NAME.bin and NAME.sigmf-data have their sidecar; other names and a pipe none
        for name, used in [("rec.bin", True), ("rec.sigmf-data", True), ("rec.dat", False), ("rec.bin.old", False)]:
            with self.subTest(name):
                d = tempfile.mkdtemp(dir=self.tmp)
                with open(os.path.join(d, name), "wb") as f:
                    f.write(data)
                with open(os.path.join(d, "rec.sigmf-meta"), "w") as f:
                    json.dump(m, f)
                r = self.run_tool("check", os.path.join(d, name))
                self.assertEqual(r.returncode, 1 if used else 0, r.stdout)
                self.assertEqual("sidecar:" in r.stdout, used)
        r = self.run_tool("check", "--sidecar", "x.json", "--numdat", "10", "f.bin")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--sidecar goes with a stream file", r.stderr)


NS = "{http://www.w3.org/2000/svg}"
COLS = 1200 - 90  # the pixel columns of the default width


def halves(w):
    """Channels A and B of a signed sample word."""
    return struct.unpack("<hh", struct.pack("<I", w))


def word(a, b):
    return struct.unpack("<I", struct.pack("<hh", a, b))[0]


def column_bounds(n, cols=COLS):
    """The samples [lo, hi) of each pixel column of n samples."""
    if n <= cols:
        return [(i, i + 1) for i in range(n)]
    return [(n * c // cols, n * (c + 1) // cols) for c in range(cols)]


def panels(text):
    """Each panel of a picture: its title, y axis (value to pixel), x labels,
    per channel the (top, bottom) pixel of each column, and the trigger mark."""
    root = ET.fromstring(text)
    texts = list(root.iter(NS + "text"))
    titles = [t.text for t in texts if t.get("font-size") == "14"]
    yticks = [(float(t.text), float(t.get("y")) - 4) for t in texts
              if t.get("font-size") == "11" and t.get("text-anchor") == "end"]
    xticks = [t.text for t in texts if t.get("font-size") == "11" and t.get("text-anchor") == "middle"]
    labels = [t.text for t in texts if t.get("font-size") == "12" and t.get("text-anchor") == "middle"]
    polys = [p for p in root.iter(NS + "polygon") if p.get("class") == "trace"]
    triggers = [g for g in root.iter(NS + "g") if g.get("class") == "trigger"]
    out = []
    per = len(yticks) // len(titles)
    for k, title in enumerate(titles):
        yt = yticks[k * per:(k + 1) * per]
        (va, pa), (vb, pb) = yt[0], yt[-1]
        bands = []
        for poly in polys[2 * k:2 * k + 2]:
            pts = [tuple(map(float, p.split(","))) for p in poly.get("points").split()]
            top, bottom = pts[:len(pts) // 2], pts[len(pts) // 2:][::-1]
            assert [x for x, _ in top] == [x for x, _ in bottom]
            bands.append([(t[1], b[1]) for t, b in zip(top, bottom)])
        out.append({"title": title, "y": lambda v, va=va, pa=pa, vb=vb, pb=pb: pa + (pb - pa) * (v - va) / (vb - va),
                    "yticks": yt, "xticks": xticks[k * len(xticks) // len(titles):(k + 1) * len(xticks) // len(titles)],
                    "labels": labels[2 * k:2 * k + 2], "bands": bands, "xs": [x for x, _ in pts[:len(pts) // 2]],
                    "trigger": [float(t.find(NS + "line").get("x1")) for t in triggers]})
    return out


def peak_rss_kib(cmd, stdin=subprocess.DEVNULL, feed=None):
    """Runs cmd to its end: (status, stdout, its peak resident memory in KiB),
    the kernel's own accounting of that one process. `feed` writes to its
    standard input (a pipe) and closes it."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE if feed else stdin, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    out = []
    t = threading.Thread(target=lambda: out.append(p.stdout.read()))
    t.start()
    if feed:
        try:
            feed(p.stdin)
            p.stdin.close()
        except BrokenPipeError:
            pass
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    t.join()
    p.stderr.close()
    return p.returncode, out[0], usage.ru_maxrss


class PlantedBeside(Files):
    """Whatever someone put at the name of a sidecar or a capture
    description: a FIFO nobody writes, a link to a device that never ends, a
    file too long for one. Read without waiting and within a bound: said, and
    the command goes on without it (or stops, when it needs it)."""

    def test_fifo_link_and_huge_file(self):
        stream = self.file(pack(counter_words(RUNS)), "s.bin")
        records = self.file(b"".join(record(1000 * (k + 1), [signed_word(k)]) for k in range(3)), "r.bin")

        def fifo(p):
            os.mkfifo(p)

        def zero(p):
            os.symlink("/dev/zero", p)

        def huge(p):
            with open(p, "wb") as f:
                f.truncate(64 << 20)

        # a sidecar's bound is 16 MiB; a description's that and 256 bytes for
        # each record (and one more)
        kinds = [("FIFO", fifo, lambda bound: "a FIFO, not a regular file"),
                 ("link to /dev/zero", zero, lambda bound: "a character device, not a regular file"),
                 ("file past the bound", huge, lambda bound: f"larger than {bound} bytes ({64 << 20}), not read")]
        inputs = ((stream, (), "the sidecar", 16 << 20),
                  (records, ("--numdat", "1"), "the description", (16 << 20) + 256 * 4))
        for what, plant, says in kinds:
            for data, opts, left, bound in inputs:
                msg = says(bound)
                with self.subTest(what, input=os.path.basename(data)):
                    meta = data[:-4] + ".sigmf-meta"
                    if os.path.lexists(meta):
                        os.unlink(meta)
                    plant(meta)
                    r = self.run_tool("info", *opts, data)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn(f"wavetool: {meta}: {msg}: going on without {left}\n", r.stderr)
                    if not opts:
                        r = self.run_tool("check", data)
                        self.assertEqual(r.returncode, 2, r.stderr)
                        self.assertIn(f"wavetool: {meta}: {msg} (--no-sidecar to go on without it)", r.stderr)


class Plot(Files):
    """plot's picture: each column its samples' extremes, readable axes,
    capture records against time from the trigger."""

    def plot(self, *args, stdin=None):
        """The picture; `stdin` (bytes) through a pipe."""
        r = subprocess.run(host_cmd("wavetool", "plot", *args), capture_output=True, timeout=120, input=stdin)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def assert_bands(self, panel, samples, bucket=0, tol=0.15):
        """Each column a bar from its samples' minimum to their maximum: exact
        (bucket 0), or within a bucket of samples at either edge (a pipe)."""
        bounds = column_bounds(len(samples))
        self.assertEqual(len(panel["xs"]), len(bounds))
        y = panel["y"]
        for ch in range(2):
            vals = [s[ch] for s in samples]
            for c, ((top, bottom), (lo, hi)) in enumerate(zip(panel["bands"][ch], bounds)):
                # the samples surely in the column, and those that may be
                inner = vals[lo + bucket:hi - bucket] if hi - lo > 2 * bucket else []
                outer = vals[max(0, lo - bucket):hi + bucket]
                hi_least, lo_most = max(inner, default=min(outer)), min(inner, default=max(outer))
                # pixels grow downwards
                self.assertTrue(y(max(outer)) - tol <= top <= y(hi_least) + tol, (ch, c, top, max(outer), hi_least))
                self.assertTrue(y(lo_most) - tol <= bottom <= y(min(outer)) + tol, (ch, c, bottom, min(outer), lo_most))

    def test_each_column_is_a_bar_from_its_minimum_to_its_maximum(self):
        n = 100000
        cases = [
            # a ramp up and one down; a slow sine and one of 333 samples a period (some in each column)
            ("ramps", [(-8000 + 16000 * i // n, 8000 - 16000 * i // n) for i in range(n)]),
            ("sines", [(round(7000 * math.sin(2 * math.pi * i / 20000)), round(3000 * math.cos(2 * math.pi * i / 333)))
                       for i in range(n)]),
            ("fewer samples than columns", [(i * 7 - 2000, (i * 13) % 500) for i in range(500)]),
        ]
        for name, samples in cases:
            with self.subTest(name):
                data = pack([word(a, b) for a, b in samples])
                p = panels(self.plot(self.file(data)))[0]
                self.assertEqual(p["labels"], ["sample index", "sample code"])
                self.assert_bands(p, samples)
                if name == "ramps":
                    # a ramp draws as a ramp: tops and bottoms only rise, and the band is thin
                    for ch, sign in ((0, 1), (1, -1)):
                        tops = [t for t, _ in p["bands"][ch]]
                        self.assertEqual(tops, sorted(tops, reverse=sign > 0))
                        self.assertLess(max(b - t for t, b in p["bands"][ch]), 1.0)
                # from a pipe: the count is not known ahead, the columns come out
                # within a bucket of samples (fine buckets: a power of two, as
                # many as 16 a column before two merge)
                piped = panels(self.plot("-", stdin=data))[0]
                bucket = 1
                while 16 * COLS * bucket <= len(samples):
                    bucket *= 2
                if len(samples) <= 16 * COLS:
                    self.assertEqual(piped["bands"], p["bands"])
                else:
                    self.assert_bands(piped, samples, bucket)

    def test_axes(self):
        # sample indices in full, never 1e+06; ten or so y ticks
        path = self.file(b"", "sparse.bin")
        os.truncate(path, 4 * 2500000)
        p = panels(self.plot(path))[0]
        self.assertIn("1000000", p["xticks"])
        self.assertTrue(all(re.fullmatch(r"\d+", t) for t in p["xticks"]), p["xticks"])
        samples = [(round(8000 * math.sin(i / 50)), -3 * i) for i in range(3000)]
        path = self.file(pack([word(a, b) for a, b in samples]))
        codes = panels(self.plot(path))[0]
        self.assertGreaterEqual(len(codes["yticks"]), 8)
        # --fullscale V: the same picture, the y axis in volts (code -8192 at -V, as the viewer reads it)
        for args in (("--fullscale", "2.5"), ("--fullscale=2.5",)):
            volts = panels(self.plot(*args, path))[0]
            self.assertEqual(volts["labels"], ["sample index", "voltage (V)"])
            self.assertEqual(volts["bands"], codes["bands"])
            self.assertGreaterEqual(len(volts["yticks"]), 8)
            for v, px in volts["yticks"]:
                self.assertAlmostEqual(px, codes["y"](v * 8192 / 2.5), delta=0.15)
        # time axes keep their decimals, not exponents
        p = panels(self.plot("--dec", "1", "--to", "2000", path))[0]
        self.assertTrue(all(re.fullmatch(r"0\.0000\d+|0", t) for t in p["xticks"]), p["xticks"])

    def test_capture_records_against_time_from_the_trigger(self):
        stamps = [3 * 125000000 + 1, 2**64 - 1, 12345]
        recs = [[word(round(5000 * math.sin(i / 30 + k)), i - 500) for i in range(1000)] for k in range(3)]
        path = self.file(b"".join(record(s, w) for s, w in zip(stamps, recs)))

        def seconds(ticks):  # 8 ns a tick, to the tick
            return f"{ticks // 125000000}.{ticks % 125000000 * 8:09d}"
        self.assertEqual(seconds(stamps[0]), "3.000000008")
        for args, label, last, trigger in [
            (("--dec", "8"), "time from the trigger (ms)", 999 * 8 * 8e-6, True),
            ((), "sample index", 999, True),
            (("--dec=8", "--from=10"), "time from the trigger (ms)", 999 * 8 * 8e-6, False),
        ]:
            with self.subTest(args=args):
                ps = panels(self.plot("--numdat", "1000", "--records", "3", *args, path))
                self.assertEqual([p["title"] for p in ps],
                                 [f"{path}: record {k} of 3 at {seconds(s)} s (board clock)" for k, s in enumerate(stamps)])
                for p, words in zip(ps, recs):
                    self.assertEqual(p["labels"][0], label)
                    ticks = [float(t) for t in p["xticks"]]
                    self.assertTrue(all(0 <= t <= last * (1 + 1e-9) for t in ticks), ticks)
                    self.assertEqual(p["trigger"], [70.0] * 3 if trigger else [])
                    first = 10 if "--from=10" in args else 0
                    self.assert_bands(p, [halves(w) for w in words[first:]])


RING = 16384


def capture(numdat, dly, n_trig, old=None):
    """One capture as the board takes it, modelled on its ring: after the arm
    the writer puts sample n (counter value 10**6 + n) at ring position n mod
    16384; the trigger fires once sample n_trig is written (TrgWpt is its
    position), the writer stops dly samples later, and the record is read
    from TrgWpt on. Positions never written hold `old` (the previous
    acquisition's values). Returns the record's words and each sample's time
    from the trigger, in samples."""
    ring = list(old) if old else [None] * RING
    when = [None] * RING
    for n in range(n_trig + dly + 1):
        ring[n % RING] = signed_word(10**6 + n)
        when[n % RING] = n - n_trig
    start = n_trig % RING
    pos = [(start + j) % RING for j in range(numdat)]
    return [ring[p] for p in pos], [when[p] for p in pos]


# NumDat, trigger delay, samples written before the trigger
TIMED = [
    (5000, 1000, 20000),   # a record of both: 1001 after the trigger, the rest a ring lap before it
    (5000, 0, 20000),      # only the trigger sample after it
    (5000, 4998, 20000),   # the last sample of the record before it
    (300, 5000, 0),        # every sample after it
    (16384, 100, 16383),   # the whole ring
    (500, 20000, 0),       # a delay past a ring: the trigger overwritten, two runs after it
    (1, 0, 17),
]


class CaptureTime(Files):
    """Capture records with the trigger delay known: each sample at its time
    from the trigger."""

    def records_file(self, numdat, dly, n_trig, name="cap.bin", count=2):
        words, times = capture(numdat, dly, n_trig)
        return self.file(b"".join(record(1000 * (k + 1), words) for k in range(count)), name), words, times

    def csv_times(self, r, rate=None):
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        rows = [l.split(",") for l in lines[1:]]
        return lines[0], rows

    def test_csv_gives_each_sample_its_time(self):
        for numdat, dly, n_trig in TIMED:
            with self.subTest(numdat=numdat, dly=dly):
                path, words, times = self.records_file(numdat, dly, n_trig)
                head, rows = self.csv_times(self.run_tool("csv", "--numdat", str(numdat), "--trgdelay", str(dly),
                                                          path))
                self.assertEqual(head, "record,time_stamp,index,samples,a,b")
                self.assertEqual([int(r[3]) for r in rows[:numdat]], times)
                head, rows = self.csv_times(self.run_tool("csv", "--numdat", str(numdat), "--trgdelay", str(dly),
                                                          "--dec", "64", path))
                self.assertEqual(head, "record,time_stamp,index,time,a,b")
                secs = [float(r[3]) for r in rows[:numdat]]
                for s, t in zip(secs, times):
                    self.assertAlmostEqual(s, t * 64 / 125e6, delta=1e-9)
                if dly < RING:
                    self.assertEqual(secs[0], 0.0, "the trigger sample")
                self.assertTrue(all((s < 0) == (t < 0) for s, t in zip(secs, times)))
                # the columns but the time are those without it
                plain = self.run_tool("csv", "--numdat", str(numdat), path).stdout.splitlines()
                self.assertEqual(plain[1:], [",".join(r[:3] + r[4:]) for r in rows])

    def test_description_beside_the_records(self):
        numdat, dly, n_trig = 5000, 1000, 20000
        path, words, times = self.records_file(numdat, dly, n_trig)
        meta = os.path.join(self.tmp, "cap.sigmf-meta")
        r = self.run_tool("meta", "--numdat", str(numdat), "--dec", "64", "--trgdelay", str(dly), "--trgsrc", "7",
                          "--out", meta, path)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        with open(meta) as f:
            desc = json.load(f)
        validate(self, desc)
        g = desc["global"]
        self.assertEqual((g["core:datatype"], g["core:num_channels"], g["core:sample_rate"], g["core:dataset"]),
                         ("ri16_le", 2, 125e6 / 64, "cap.bin"))
        self.assertEqual((g["wavepath:NumDat"], g["wavepath:Dec"], g["wavepath:TrgDelay"], g["wavepath:TrgSrc"]),
                         (numdat, 64, dly, 7))
        self.assertEqual([c["wavepath:board_clock"] for c in desc["captures"]], [1000, 2000])
        with open(path, "rb") as f:
            self.assertEqual(read_segments(desc, f.read()), [pack(words)] * 2)
        # to standard output, the same text
        r = self.run_tool("meta", "--numdat", str(numdat), "--dec", "64", "--trgdelay", str(dly), "--trgsrc", "7",
                          path)
        with open(meta) as f:
            self.assertEqual(r.stdout, f.read())
        # now every command knows the trigger delay and the rate
        head, rows = self.csv_times(self.run_tool("csv", "--numdat", str(numdat), path))
        self.assertEqual(head, "record,time_stamp,index,time,a,b")
        for row, t in zip(rows, times):
            self.assertAlmostEqual(float(row[3]), t * 64 / 125e6, delta=1e-9)
        info = self.run_tool("info", "--numdat", str(numdat), path)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertIn(f"trigger delay: 1000 samples ({meta})\n"
                      "samples 1001 to 4999 of each record: before the trigger, -15383 to -11385 samples from it "
                      "(-7.876096 to -5.829120 ms)\n"
                      "samples 0 to 1000 of each record: after the trigger, 0 to 1000 samples from it "
                      "(0.000000 to 0.512000 ms)\n", info.stdout)
        r = self.run_tool("check", "--numdat", str(numdat), path)
        self.assertEqual(r.returncode, 0, r.stdout)
        # --no-sidecar: the records alone, as before: most samples of each
        # record go back from the one before them in the file
        r = self.run_tool("check", "--numdat", str(numdat), "--no-sidecar", path)
        self.assertEqual(r.returncode, 2)
        self.assertIn("not counter-pattern data", r.stderr)
        # a description of other records is refused by check, and named by the others
        # no option: the description says they are records, and how they were taken
        told = self.run_tool("check", "--numdat", str(numdat), path)
        r = self.run_tool("check", path)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, told.stdout, ""))
        # a --numdat that says otherwise overrides the description, which then
        # describes other records and is left out, and says so once
        self.records_file(2500, 100, 20000, name="cap.bin")
        said = f"wavetool: {meta}: --numdat 2500 overrides the description's NumDat 5000: going on without the " \
               "description\n"
        for cmd in ("check", "csv"):
            r = self.run_tool(cmd, "--numdat", "2500", path)
            self.assertTrue(r.stderr.startswith(said), r.stderr)
            self.assertEqual(r.stderr.count("overrides"), 1)
        self.assertTrue(r.stdout.startswith("record,time_stamp,index,a,b\n"))
        # a description that cannot be read: a command told no --numdat cannot frame the records
        with open(meta, "w") as f:
            f.write('{"global": {"wavepath:NumDat": 0}, "captures": [], "annotations": []}')
        r = self.run_tool("info", path)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("(--numdat N --no-sidecar reads the records without it)", r.stderr)

    def test_output_that_is_the_input_is_refused(self):
        # --out naming the input (by its name, another link to it, or the file
        # standard input reads) would replace what it is made from: refused,
        # the input as it was
        path, _, _ = self.records_file(100, 50, 20000)
        with open(path, "rb") as f:
            before = f.read()
        hard, soft = os.path.join(self.tmp, "hard"), os.path.join(self.tmp, "soft")
        os.link(path, hard)
        os.symlink(path, soft)
        meta = ("meta", "--numdat", "100", "--dec", "64", "--trgdelay", "50")
        cases = [(meta, path, path, path), (meta, hard, path, path), (meta, soft, path, path),
                 (meta, path, "-", "standard input"), (("plot", "--numdat", "100"), path, path, path)]
        for cmd, out, arg, shown in cases:
            with self.subTest(cmd=cmd[0], out=out, input=arg):
                with open(path, "rb") as stdin:
                    r = subprocess.run(host_cmd("wavetool", *cmd, "--out", out, arg), stdin=stdin,
                                       capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr, f"wavetool: --out {out} is the input file ({shown}): refused, nothing "
                                           "written\n")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["cap.bin", "hard", "soft"])

    def test_check_any_trigger_delay(self):
        for numdat, dly, n_trig in TIMED:
            with self.subTest(numdat=numdat, dly=dly):
                path, _, _ = self.records_file(numdat, dly, n_trig)
                r = self.run_tool("check", "--numdat", str(numdat), "--trgdelay", str(dly), path)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn(f"records: 2 of {numdat} samples, trigger delay {dly}\nrecords with faults: 0\n"
                              "result: sound\n", r.stdout)
                # a trigger delay that splits the records elsewhere does not prove them
                if dly % RING < numdat - 1:
                    r = self.run_tool("check", "--numdat", str(numdat), "--trgdelay", str(dly + 1), path)
                    self.assertEqual(r.returncode, 1, r.stdout)

    def test_check_finds_samples_left_from_before_the_capture(self):
        # the trigger came 3000 samples after the arm: of the 3999 samples
        # before it in the record, those a lap earlier than the arm are the
        # last acquisition's
        old = [signed_word(5 * 10**5 + p) for p in range(RING)]
        words, times = capture(5000, 1000, 14000, old=old)
        path = self.file(record(7, words) + record(8, words))
        r = self.run_tool("check", "--numdat", "5000", "--trgdelay", "1000", path)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("record 0 (time stamp 7): not in time order around the trigger\n", r.stdout)
        stale = [j for j, t in enumerate(times) if t is None]
        self.assertEqual(stale, list(range(1001, 1001 + len(stale))))
        # the first sample written after the arm follows the stale ones
        self.assertIn(f"  sample {stale[-1] + 1}: the counter skips", r.stdout)
        self.assertIn("records with faults: 2\nresult: NOT SOUND\n", r.stdout)

    def test_info_says_the_split(self):
        path, _, _ = self.records_file(500, 20000, 0)
        r = self.run_tool("info", "--numdat", "500", "--trgdelay", "20000", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith(
            "trigger delay: 20000 samples (--trgdelay)\n"
            "trigger sample: overwritten (a delay of a ring or more): every sample is after it\n"
            "samples 0 to 499 of each record: after the trigger, 16384 to 16883 samples from it\n"), r.stdout)
        self.assertEqual(self.run_tool("info", "--trgdelay", "5", path).stderr,
                         "wavetool: --trgdelay goes with capture records (--numdat N)\n")

    def test_plot_on_the_time_axis(self):
        numdat, dly = 5000, 1000
        path, words, times = self.records_file(numdat, dly, 20000)
        svg = subprocess.run(host_cmd("wavetool", "plot", "--numdat", str(numdat), "--trgdelay", str(dly), "--dec",
                                      "64", "--records", "1", path), capture_output=True, timeout=60)
        self.assertEqual(svg.returncode, 0, svg.stderr)
        root = ET.fromstring(svg.stdout.decode())
        labels = [t.text for t in root.iter(NS + "text")]
        self.assertIn("time from the trigger (ms)", labels)
        xticks = [float(t.text) for t in root.iter(NS + "text")
                  if t.get("font-size") == "11" and t.get("text-anchor") == "middle"]
        self.assertLessEqual(min(xticks), -7)
        self.assertGreaterEqual(max(xticks), 0)
        # the axis: left edge at the earliest sample, right edge at the latest
        left, right = 70, 1200 - 20
        t0, t1 = min(times) * 64e3 / 125e6, max(times) * 64e3 / 125e6

        def px(v):
            return left + (right - left) * (v - t0) / (t1 - t0)
        marks = {g.get("class"): g for g in root.iter(NS + "g")}
        end = marks["post-trigger-end"]
        self.assertEqual(end.find(NS + "text").text, "end of post-trigger samples")
        self.assertAlmostEqual(float(end.find(NS + "line").get("x1")), px(1000 * 64e3 / 125e6), delta=0.06)
        self.assertAlmostEqual(float(marks["trigger"].find(NS + "line").get("x1")), px(0), delta=0.06)
        # two bands a channel, apart: before the trigger, and from it on
        polys = [p for p in root.iter(NS + "polygon") if p.get("class") == "trace"]
        self.assertEqual(len(polys), 4)
        xs = [[float(pt.split(",")[0]) for pt in p.get("points").split()] for p in polys]
        before, after = xs[0], xs[2]
        self.assertAlmostEqual(min(before), px(t0), delta=0.06)
        self.assertLess(max(before), px(-11000 * 64e3 / 125e6))
        self.assertAlmostEqual(min(after), px(0), delta=0.06)
        self.assertAlmostEqual(max(after), px(t1), delta=1)  # the last column's first sample
        # without the trigger delay, the picture of before
        plain = subprocess.run(host_cmd("wavetool", "plot", "--numdat", str(numdat), "--dec", "64", path),
                               capture_output=True, timeout=60).stdout.decode()
        self.assertNotIn("post-trigger-end", plain)
        self.assertIn("time from the trigger (ms)", plain)


class Refusals(Files):
    """Input a command can make nothing of: a message, and status 2 (or 1 for
    a check that has no samples); nothing on standard output, no picture."""

    def test_refused(self):
        counter = pack([signed_word(n) for n in range(1000, 1100)])
        caps = record(0x12345678ABCDEF, [signed_word(n) for n in range(10)]) * 2
        sine = pack([word(round(7000 * math.sin(i / 9)), round(900 * math.cos(i / 4))) for i in range(5000)])
        three = pack([1, 2, 3])
        legit = pack([word(-8192, 8191), word(8191, -8192), word(0, -1)])
        bad_middle = legit[:4] + pack([0x00002000]) + legit[4:]
        out = os.path.join(self.tmp, "p.svg")
        cases = [
            # args, data, status, message
            (("info",), caps, 2, "not a stream file: the word at offset 0 (0x78abcdef) holds a value outside "
                                 "-8192..8191, which a stream file's samples never do (capture records? --numdat N reads them)"),
            (("info",), bad_middle, 2, "not a stream file: the word at offset 4 (0x00002000)"),
            (("check",), sine, 2, "not counter-pattern data: fewer than half of its words follow the word before them"),
            (("check",), bytes(4 * 5000), 2, "not counter-pattern data"),
            (("check", "--raw"), bytes(4 * 5000), 2, "not counter-pattern data"),
            (("check", "--numdat", "10"), record(1, [word(5, 5)] * 10) * 3, 2, "not counter-pattern data"),
            (("check",), b"", 1, None),
            (("check", "--numdat", "10"), b"", 1, None),
            (("csv", "--from", "10", "--to", "5"), counter, 2, "--from 10 is not below --to 5: no samples to show"),
            (("csv", "--from=5", "--to=5"), counter, 2, "--from 5 is not below --to 5"),
            (("plot", "--out", out, "--from", "10", "--to", "5"), counter, 2, "--from 10 is not below --to 5"),
            (("plot", "--out", out), b"", 2, "no samples to draw: it holds no samples"),
            (("plot", "--out", out), b"\x01\x02", 2, "no samples to draw: it holds no samples"),
            (("plot", "--out", out, "--from", "3"), three, 2, "no samples to draw: --from 3 is not below its 3 samples"),
            (("plot", "--out", out, "--numdat", "10", "--from", "10"), caps, 2,
             "no samples to draw: --from 10 is not below its 10 samples a record"),
            (("plot", "--out", out, "--numdat", "10"), b"", 2, "no records to draw"),
            (("plot", "--out", out, "--width", "0"), counter, 2, "--width must be 200 to 10000 pixels, not 0"),
            (("plot", "--out", out, "--width=199"), counter, 2, "--width must be 200 to 10000 pixels, not 199"),
            (("plot", "--out", out, "--width", "10001"), counter, 2, "--width must be 200 to 10000 pixels"),
            (("plot", "--out", out, "--fullscale", "0"), counter, 2, "--fullscale wants the input's full scale in volts (code -8192)"),
            (("plot", "--out", out, "--fullscale=-1"), counter, 2, "a number above 0, not '-1'"),
            (("plot", "--out", out, "--fullscale", "1V"), counter, 2, "not '1V'"),
        ]
        for args, data, status, msg in cases:
            with self.subTest(args=args, size=len(data)):
                path = self.file(data)
                for src in ("file", "pipe"):
                    r = self.run_tool(*args, path) if src == "file" else subprocess.run(
                        host_cmd("wavetool", *args, "-"), input=data, capture_output=True, timeout=60)
                    err = r.stderr if src == "file" else r.stderr.decode()
                    stdout = r.stdout if src == "file" else r.stdout.decode()
                    self.assertEqual(r.returncode, status, (src, stdout, err))
                    if msg is None:  # a check without samples says so
                        self.assertTrue(stdout.endswith("result: no samples\n"), stdout)
                        self.assertEqual(err, "")
                        continue
                    # after a word on trailing bytes, if any
                    self.assertIn(msg, err.splitlines()[-1])
                    self.assertLessEqual(err.count("\n"), 2, err)
                    self.assertEqual(stdout, "")
                    self.assertFalse(os.path.exists(out))
        # what a stream file holds is never refused: the extremes of -8192..8191
        r = self.run_tool("info", self.file(legit))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("channel A: min -8192 max 8191", r.stdout)
        r = self.run_tool("check", self.file(pack([signed_word(7)])))
        self.assertEqual((r.returncode, r.stdout.splitlines()[-1]), (0, "result: sound"))
        r = self.run_tool("check", self.file(b""))
        self.assertEqual(r.stdout, "words: 0\ngaps: 0\nmissing samples: 0\nfaults: 0\nresult: no samples\n")

    def test_check_of_many_faults(self):
        # a writer stuck on one word for a while, then on again: every repeat a
        # fault, twenty of them listed
        stuck = [signed_word(n) for n in range(10000)] + [signed_word(9999)] * 3000 + \
            [signed_word(n) for n in range(10000, 20000)]
        # every fifth word repeats the one before it: a fault and a gap each
        fifths = [signed_word(n - 1 if n % 5 == 4 else n) for n in range(50000)]
        for name, words, faults, gaps, first in [
            ("stuck", stuck, 3000, 0, "  offset 40000: sample 9999 after 9999: repeated (stale)"),
            # (the last word is a repeat, with no word after it to show a gap)
            ("every fifth", fifths, 10000, 9999, "  offset 16: sample 3 after 3: repeated (stale)"),
        ]:
            with self.subTest(name):
                data = pack(words)
                r = self.run_tool("check", self.file(data))
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(self.summary(r), {"words": len(words), "gaps": gaps, "missing samples": gaps,
                                                   "faults": faults})
                lines = r.stdout.splitlines()
                self.assertEqual(lines[4], first)
                self.assertEqual(sum(line.startswith("  offset ") for line in lines), 20)
                self.assertIn(f"  ... and {faults - 20} more", lines)
                # from a pipe, in other pieces: the same report
                p = subprocess.run(host_cmd("wavetool", "check", "-"), input=data, capture_output=True, timeout=60)
                self.assertEqual(p.stdout.decode(), r.stdout)


class Options(Files):
    def test_option_values_after_an_equals_sign(self):
        words = [word(i, -i) for i in range(50)]
        path = self.file(pack(words))
        caps = self.file(record(5, [signed_word(n) for n in range(10)]) + record(6, [signed_word(n) for n in range(10)]),
                         "caps.bin")
        for spaced, joined in [
            (("csv", "--from", "3", "--to", "7", path), ("csv", "--from=3", "--to=7", path)),
            (("csv", path, "--to", "2"), ("csv", path, "--to=2")),
            (("info", "--dec", "125", path), ("info", "--dec=125", path)),
            (("check", "--numdat", "10", caps), ("check", "--numdat=10", caps)),
            (("plot", "--width", "400", "--dec", "64", path), ("plot", "--width=400", "--dec=64", path)),
            (("csv", "--numdat", "10", caps), ("csv", "--numd=10", caps)),  # a unique abbreviation
        ]:
            with self.subTest(joined):
                a, b = self.run_tool(*spaced), self.run_tool(*joined)
                self.assertEqual(a.returncode, 0, a.stderr)
                self.assertEqual((b.returncode, b.stdout, b.stderr), (0, a.stdout, a.stderr))
        for args, msg in [
            (("check", "--raw=1", path), "option --raw takes no value"),
            (("check", "--numdat"), "option --numdat needs a value"),
            (("csv", "--from=x", path), "option --from wants a whole number, not 'x'"),
            (("info", "--bogus=3", path), "unknown option --bogus=3 (see --help)"),
            (("info", "-x", path), "unknown option -x (see --help)"),
            (("info", path, path), f"one input file at a time: '{path}'"),
        ]:
            with self.subTest(args):
                r = self.run_tool(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", f"wavetool: {msg}\n"))


class Resources(Files):
    """A command reads what it needs: a few lines of a large file read a few
    pages, and a pipe of any length takes a block at a time."""

    LIMIT_KIB = 100 * 1024  # generous for the tool; a whole file or pipe held would be gigabytes

    def test_a_few_lines_of_a_large_file(self):
        path = self.file(pack([word(1, 2), word(3, 4)]), "big.bin")
        os.truncate(path, 2 << 30)  # 2 GiB, sparse
        status, out, peak = peak_rss_kib(host_cmd("wavetool", "csv", "--to", "3", path))
        self.assertEqual((status, out), (0, b"index,a,b\n0,1,2\n1,3,4\n2,0,0\n"))
        self.assertLess(peak, self.LIMIT_KIB)
        status, out, peak = peak_rss_kib(host_cmd("wavetool", "csv", "--from", str((512 << 20) - 1), path))
        self.assertEqual((status, out), (0, b"index,a,b\n536870911,0,0\n"))
        self.assertLess(peak, self.LIMIT_KIB)
        # an endless input: only what was asked for is read
        with open("/dev/zero", "rb") as zero:
            status, out, peak = peak_rss_kib(host_cmd("wavetool", "csv", "--to", "2", "-"), stdin=zero)
        self.assertEqual((status, out), (0, b"index,a,b\n0,0,0\n1,0,0\n"))

    def test_pipes_stream_in_bounded_memory(self):
        block = pack([word(i % 16000 - 8000, -(i % 999)) for i in range(1 << 18)])  # 1 MiB
        count = 400
        n = count * len(block) // 4

        def feed(pipe):
            for _ in range(count):
                pipe.write(block)
        status, out, peak = peak_rss_kib(host_cmd("wavetool", "plot", "-"), feed=feed)
        self.assertEqual(status, 0)
        self.assertIn(f"standard input: samples 0 to {n - 1} of {n}".encode(), out)
        self.assertLess(peak, self.LIMIT_KIB)
        status, out, peak = peak_rss_kib(host_cmd("wavetool", "csv", "--from", str(n - 2), "-"), feed=feed)
        last = [halves(struct.unpack_from("<I", block, len(block) - 8 + 4 * k)[0]) for k in range(2)]
        self.assertEqual((status, out.decode()), (0, f"index,a,b\n{n - 2},{last[0][0]},{last[0][1]}\n"
                                                       f"{n - 1},{last[1][0]},{last[1][1]}\n"))
        self.assertLess(peak, self.LIMIT_KIB)



def as_written(t):
    """A time as the csv column writes it."""
    return float(f"{t:.9f}")


if __name__ == "__main__":
    main()
