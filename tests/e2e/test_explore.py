"""waveview's close looks at a window: samples, measurements and spectra, against numpy and
scipy.signal.welch on the same samples (Debian's python3-numpy and python3-scipy)."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

import numpy as np
from scipy import signal as sps

from common import host_cmd, main, minmax_reference, read, wait_for

FULL = 8192.0  # 0 dB: a full-scale code, board::full_scale_code
RATE = 1_000_000.0
SINE = "2031-01-01_000000.bin"      # two sines and noise, one unbroken run
LOSSY = "2031-01-01_000001.bin"     # the same kind, a loss in the middle and a second segment
LONG = "2031-01-01_000002.bin"      # long enough that a spectrum is spread over it
RANDOM = "2031-01-01_000003.bin"    # random codes, with its min/max file, no rate
N = 262144
NFFT = 1024
LOSS_AT, LOST = 100_000, 5000


def codes(a, b):
    """Stream file bytes: each sample word channel A then B, little-endian int16."""
    w = np.empty(2 * len(a), dtype="<i2")
    w[0::2] = a
    w[1::2] = b
    return w.tobytes()


def decode(data):
    w = np.frombuffer(data, dtype="<i2")
    return w[0::2].astype(np.int64), w[1::2].astype(np.int64)


def tone_pair(n, seed, k_a=100.0, k_b=230.5):
    """A sine on bin k_a, another between bins (k_b) of an NFFT transform, white noise on both."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    a = 4000 * np.sin(2 * np.pi * k_a / NFFT * t) + rng.normal(0, 30, n)
    b = 3000 * np.sin(2 * np.pi * k_b / NFFT * t + 0.3) + rng.normal(0, 30, n)
    return np.clip(np.round(a), -8192, 8191).astype(np.int16), np.clip(np.round(b), -8192, 8191).astype(np.int16)


def sidecar(name, rate=None, losses=(), segments=None):
    """NAME.sigmf-meta as the receiver writes it: segments (sample_start, global_index), losses
    (sample, lost, exact, cause)."""
    g = {"core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2, "core:dataset": name,
         "wavepath:stream": "framed" if rate else "raw", "wavepath:complete": True}
    if rate:
        g["core:sample_rate"] = rate
    caps = []
    for start, index in segments or [(0, 0)]:
        c = {"core:sample_start": start, "core:global_index": index, "core:datetime": "2031-01-01T00:00:00Z"}
        if rate:
            c["wavepath:sample_rate"] = rate
        caps.append(c)
    anns = [{"core:sample_start": s, "core:sample_count": 0, "core:label": "loss", "wavepath:lost": lost,
             "wavepath:exact": exact, "wavepath:cause": cause} for s, lost, exact, cause in losses]
    return json.dumps({"global": g, "captures": caps, "annotations": anns})


def db(p):
    return 10 * np.log10(np.asarray(p) / FULL ** 2)


def welch(x, fs, nfft=NFFT):
    return sps.welch(np.asarray(x, dtype=np.float64), fs=fs, window="hann", nperseg=nfft, noverlap=nfft // 2)


class Viewer:
    """A real waveview on a folder, on a free port."""

    def __init__(self, d):
        self.log = tempfile.NamedTemporaryFile(prefix="waveview-", suffix=".out", delete=False).name
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(host_cmd("waveview", "--port", "0", d), stdout=out, stderr=subprocess.STDOUT)
        line = wait_for(lambda: self._line() or self.proc.poll() is not None, timeout=30, what="waveview ready")
        if line is True:
            raise AssertionError("waveview ended: " + read(self.log))
        self.url = line.rsplit(" at ", 1)[1].rstrip("/")

    def _line(self):
        return next((l for l in read(self.log, "rb").decode("utf-8", "replace").splitlines()
                     if l.startswith("waveview: serving ")), None)

    def get(self, path, **params):
        q = "?" + urllib.parse.urlencode(params) if params else ""
        try:
            with urllib.request.urlopen(self.url + path + q, timeout=60) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def ok(self, path, **params):
        st, body = self.get(path, **params)
        assert st == 200, (path, params, st, body)
        return body

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        os.unlink(self.log)


class ExploreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="waveview-explore-")
        cls.sine = tone_pair(N, 1)
        cls.lossy = tone_pair(N, 2)
        cls.long = tone_pair(4 << 20, 3)
        rng = np.random.default_rng(4)
        cls.random = (rng.integers(-8192, 8192, 300_000).astype(np.int16),
                      rng.integers(-8192, 8192, 300_000).astype(np.int16))
        for name, (a, b) in ((SINE, cls.sine), (LOSSY, cls.lossy), (LONG, cls.long), (RANDOM, cls.random)):
            with open(os.path.join(cls.dir, name), "wb") as f:
                f.write(codes(a, b))
        for name, meta in ((SINE, sidecar(SINE, RATE)), (LONG, sidecar(LONG, RATE)),
                           (LOSSY, sidecar(LOSSY, RATE, [(LOSS_AT, LOST, False, "count overrun")],
                                           [(0, 0), (LOSS_AT, LOSS_AT + LOST)]))):
            with open(os.path.join(cls.dir, name[:-4] + ".sigmf-meta"), "w") as f:
                f.write(meta)
        data = read(os.path.join(cls.dir, RANDOM), "rb")
        with open(os.path.join(cls.dir, RANDOM[:-4] + ".minmax"), "wb") as f:
            f.write(minmax_reference(data))
        cls.v = Viewer(cls.dir)
        # read whole before the windows are looked at
        for name, (a, _) in ((SINE, cls.sine), (LOSSY, cls.lossy), (LONG, cls.long), (RANDOM, cls.random)):
            wait_for(lambda: cls.v.get("/api/timeline", name=name)[1].get("samples") == len(a), timeout=120,
                     step=0.05, what=f"{name} read")

    @classmethod
    def tearDownClass(cls):
        cls.v.close()
        shutil.rmtree(cls.dir)

    # ---- spectra ----

    def test_spectrum_matches_welch(self):
        r = self.v.ok("/api/spectrum", name=SINE, nfft=NFFT)
        self.assertEqual((r["from"], r["to"], r["nfft"], r["unit"]), (0, N, NFFT, "Hz"))
        self.assertEqual(r["bin_width"], RATE / NFFT)
        self.assertIn("8192^2", r["reference"])
        self.assertFalse(r["spread"])
        self.assertFalse(r["split_by_losses"])
        self.assertEqual(r["samples_used"], N)
        a, b = self.sine
        for ch, x, k in (("a_db", a, 100), ("b_db", b, 230)):
            f, p = welch(x, RATE)
            ref, got = db(p), np.asarray(r[ch])
            self.assertEqual(len(got), len(ref))
            self.assertEqual(r["segments"], (N - NFFT) // (NFFT // 2) + 1)
            self.assertEqual(int(np.argmax(got)), int(np.argmax(ref)), ch)
            self.assertIn(int(np.argmax(got)), (k, k + 1))
            self.assertAlmostEqual(got.max(), ref.max(), delta=0.1, msg=ch)
            self.assertAlmostEqual(float(np.median(got)), float(np.median(ref)), delta=0.5, msg=ch)
            # the noise well away from the tone, bin by bin
            far = np.r_[5:k - 20, k + 20:len(ref)]
            self.assertLess(float(np.max(np.abs(got[far] - ref[far]))), 0.5, ch)

    def test_spectrum_of_a_window_and_without_a_rate(self):
        a, _ = self.random
        r = self.v.ok("/api/spectrum", name=RANDOM, **{"from": 1000, "to": 9192, "nfft": 256})
        self.assertEqual((r["unit"], r["bin_width"], r["sample_rate"]), ("cycles/sample", 1 / 256, None))
        _, p = welch(a[1000:9192], 1.0, 256)
        self.assertLess(float(np.max(np.abs(np.asarray(r["a_db"]) - db(p)))), 0.05)
        self.assertEqual(r["segments"], (8192 - 256) // 128 + 1)

    def test_spectrum_across_a_loss_uses_the_unbroken_runs(self):
        r = self.v.ok("/api/spectrum", name=LOSSY, nfft=NFFT, **{"from": 50_000, "to": 150_000})
        self.assertTrue(r["split_by_losses"])
        self.assertEqual((r["runs"], r["runs_used"]), (2, 2))
        self.assertEqual([(l["sample"], l["lost"], l["exact"], l["cause"]) for l in r["losses"]],
                         [(LOSS_AT, LOST, False, "count overrun")])
        a, _ = self.lossy
        runs = [a[50_000:LOSS_AT], a[LOSS_AT:150_000]]
        counts = [(len(x) - NFFT) // (NFFT // 2) + 1 for x in runs]
        self.assertEqual(r["segments"], sum(counts))
        ref = sum(c * welch(x, RATE)[1] for c, x in zip(counts, runs)) / sum(counts)
        self.assertLess(float(np.max(np.abs(np.asarray(r["a_db"]) - db(ref)))), 0.05)
        # not the same as a transform straight over the gap
        over = db(welch(a[50_000:150_000], RATE)[1])
        self.assertGreater(float(np.max(np.abs(over - db(ref)))), 0.05)

    def test_long_window_is_spread_over_a_bounded_number_of_samples(self):
        n = len(self.long[0])
        for nfft in (64, 4096, 65536):
            r = self.v.ok("/api/spectrum", name=LONG, nfft=nfft)
            self.assertTrue(r["spread"], nfft)
            self.assertLess(r["segments"], r["segments_possible"])
            self.assertEqual(r["segments_possible"], (n - nfft) // (nfft // 2) + 1)
            self.assertLessEqual(r["samples_used"], 1 << 20)
            self.assertGreater(r["samples_used"], 1 << 19)
            peak = int(np.argmax(r["a_db"]))
            self.assertAlmostEqual(peak * r["bin_width"], 100 * RATE / NFFT, delta=r["bin_width"])

    # ---- samples and measurements ----

    def test_samples_and_stats_against_numpy(self):
        a, b = decode(read(os.path.join(self.dir, RANDOM), "rb"))
        n = len(a)
        for lo, hi, what in ((0, 1, "first sample"), (n - 1, n, "last sample"), (70, 100, "inside one bucket"),
                             (63, 129, "across bucket edges"), (0, n, "whole file"), (12345, 250_001, "many buckets")):
            if hi - lo <= 65536:
                s = self.v.ok("/api/samples", name=RANDOM, **{"from": lo, "to": hi})
                self.assertEqual((s["from"], s["to"], s["count"]), (lo, hi, hi - lo), what)
                self.assertEqual(s["a"], a[lo:hi].tolist(), what)
                self.assertEqual(s["b"], b[lo:hi].tolist(), what)
            st = self.v.ok("/api/stats", name=RANDOM, **{"from": lo, "to": hi})
            whole = hi - lo <= 1 << 18  # longer: mean and RMS of 2^18 samples spread over the window
            self.assertEqual((st["count"], st["used"], st["whole"], st["minmax_exact"]),
                             (hi - lo, min(hi - lo, 1 << 18), whole, True), what)
            for ch, x in (("a", a[lo:hi]), ("b", b[lo:hi])):
                got = st[ch]
                # min and max exact whatever the length
                self.assertEqual((got["min"], got["max"], got["peak_to_peak"]),
                                 (int(x.min()), int(x.max()), int(x.max() - x.min())), (what, ch))
                rms = float(np.sqrt(np.mean(x.astype(np.float64) ** 2)))
                self.assertAlmostEqual(got["mean"], float(x.mean()), delta=1e-9 * max(1, abs(x.mean())) if whole else 50)
                self.assertAlmostEqual(got["rms"], rms, delta=1e-6 if whole else 20)

    def test_stats_across_a_loss_and_the_time_after_it(self):
        a, b = self.lossy
        lo, hi = LOSS_AT - 3000, LOSS_AT + 3000
        st = self.v.ok("/api/stats", name=LOSSY, **{"from": lo, "to": hi})
        self.assertTrue(st["split_by_losses"])
        self.assertEqual(st["runs"], 2)
        self.assertEqual((st["a"]["min"], st["a"]["max"]), (int(a[lo:hi].min()), int(a[lo:hi].max())))
        self.assertAlmostEqual(st["b"]["mean"], float(b[lo:hi].astype(np.float64).mean()), delta=1e-9)
        # dominant frequency: the tone's, within the resolution of the transform it came from
        self.assertAlmostEqual(st["a"]["frequency"], 100 * RATE / NFFT, delta=RATE / st["frequency_nfft"])
        self.assertAlmostEqual(st["b"]["frequency"], 230.5 * RATE / NFFT, delta=RATE / st["frequency_nfft"])
        self.assertEqual(st["frequency_unit"], "Hz")
        # time: the stream index over the rate, the lost samples counted
        self.assertAlmostEqual(st["time_from"], lo / RATE, delta=1e-12)
        self.assertAlmostEqual(st["time_to"], (hi + LOST) / RATE, delta=1e-12)
        s = self.v.ok("/api/samples", name=LOSSY, **{"from": LOSS_AT - 1, "to": LOSS_AT + 1})
        self.assertEqual(s["a"], a[LOSS_AT - 1:LOSS_AT + 1].tolist())
        self.assertEqual([(x["sample"], x["time"]) for x in s["timeline"]],
                         [(0, 0.0), (LOSS_AT, (LOSS_AT + LOST) / RATE)])
        self.assertEqual(s["losses"][0]["time"], (LOSS_AT + LOST) / RATE)

    def test_dominant_frequency_carries_its_resolution(self):
        a, b = self.sine
        true = {"a": 100 * RATE / NFFT, "b": 230.5 * RATE / NFFT}
        for lo, hi, nfft in [(0, N, 4096), (1000, 1700, 512), (0, 64, 64)]:
            st = self.v.ok("/api/stats", name=SINE, **{"from": lo, "to": hi})
            res = st["frequency_resolution"]
            self.assertEqual((st["frequency_nfft"], res), (nfft, RATE / nfft), (lo, hi))
            for ch, x in (("a", a[lo:hi]), ("b", b[lo:hi])):
                got = st[ch]["frequency"]
                # the tone's within half a bin, and numpy's peak of the same transform within one
                self.assertLessEqual(abs(got - true[ch]), res / 2, (lo, hi, ch))
                seg = x[:nfft].astype(np.float64)
                seg -= seg.mean()
                peak = int(np.argmax(np.abs(np.fft.rfft(seg * np.hanning(nfft + 1)[:-1]))[1:])) + 1
                self.assertLessEqual(abs(got - peak * res), res, (lo, hi, ch))
        # too short for a tone: channel A's period is 10.24 samples, under 4 of them in the 16-sample
        # transform that 30 samples allow, or in the runs either side of a loss; 8 samples allow none
        for name, lo, hi, nfft in [(SINE, 0, 30, 16), (LOSSY, LOSS_AT - 20, LOSS_AT + 15, 16), (SINE, 0, 8, 0)]:
            st = self.v.ok("/api/stats", name=name, **{"from": lo, "to": hi})
            self.assertEqual(st["frequency_nfft"], nfft, (name, lo, hi))
            self.assertIsNone(st["a"]["frequency"], (name, lo, hi))
            self.assertEqual(st["frequency_resolution"], RATE / nfft if nfft else None)

    def test_long_window_stats_are_bounded_and_say_so(self):
        a, _ = self.long
        st = self.v.ok("/api/stats", name=LONG)
        self.assertEqual(st["count"], len(a))
        self.assertFalse(st["whole"])
        self.assertEqual(st["used"], 1 << 18)
        self.assertEqual((st["a"]["min"], st["a"]["max"]), (int(a.min()), int(a.max())))
        self.assertAlmostEqual(st["a"]["rms"], float(np.sqrt(np.mean(a.astype(np.float64) ** 2))), delta=20)
        self.assertAlmostEqual(st["a"]["frequency"], 100 * RATE / NFFT, delta=RATE / st["frequency_nfft"])

    # ---- refusals ----

    def test_bad_parameters(self):
        os.symlink(RANDOM, os.path.join(self.dir, "2031-01-01_000009.bin"))
        os.mkdir(os.path.join(self.dir, "2031-01-01_000010.bin"))
        big = str(1 << 64)
        cases = [
            ("/api/samples", {}, 400, "name: missing"),
            ("/api/stats", {"name": "../" + RANDOM}, 404, "no recording named"),
            ("/api/spectrum", {"name": "/etc/passwd"}, 404, "no recording named"),
            ("/api/samples", {"name": "2031-01-01_000000.sigmf-meta"}, 404, "no recording named"),
            ("/api/samples", {"name": "2031-01-01_000009.bin", "to": 10}, 404, "no recording named"),
            ("/api/stats", {"name": "2031-01-01_000010.bin"}, 404, "no recording named"),
            ("/api/stats", {"name": "2031-01-01_999999.bin"}, 404, "no recording named"),
            ("/api/samples", {"name": RANDOM, "from": "-1", "to": 5}, 400, "from: not a sample index"),
            ("/api/samples", {"name": RANDOM, "from": "1e3", "to": 5000}, 400, "from: not a sample index"),
            ("/api/samples", {"name": RANDOM, "from": " 1", "to": 5}, 400, "from: not a sample index"),
            ("/api/samples", {"name": RANDOM, "to": big}, 400, "to: not a sample index"),
            ("/api/samples", {"name": RANDOM, "to": "0x10"}, 400, "to: not a sample index"),
            ("/api/stats", {"name": RANDOM, "from": 10, "to": 10}, 400, "from must be less than to"),
            ("/api/stats", {"name": RANDOM, "from": 300_000, "to": 300_001}, 400, "not before the end"),
            ("/api/samples", {"name": RANDOM}, 400, "at most 65536"),
            ("/api/samples", {"name": RANDOM, "from": 0, "to": 65537}, 400, "at most 65536"),
            ("/api/spectrum", {"name": RANDOM, "nfft": 1000}, 400, "nfft: not a power of two"),
            ("/api/spectrum", {"name": RANDOM, "nfft": 8}, 400, "nfft: not a power of two"),
            ("/api/spectrum", {"name": RANDOM, "nfft": 131072}, 400, "nfft: not a power of two"),
            ("/api/spectrum", {"name": RANDOM, "nfft": ""}, 400, "nfft: not a power of two"),
            ("/api/spectrum", {"name": RANDOM, "nfft": 4096, "from": 0, "to": 4000}, 400, "longest unbroken run"),
            ("/api/spectrum", {"name": LOSSY, "nfft": 65536, "from": 50_000, "to": 150_000}, 400,
             "cut by losses"),
        ]
        for path, params, status, text in cases:
            st, body = self.v.get(path, **params)
            self.assertEqual(st, status, (path, params, body))
            self.assertIn(text, body["error"], (path, params))
        # a window that runs past the end is cut at the end
        s = self.v.ok("/api/samples", name=RANDOM, **{"from": 299_990, "to": big[:-1]})
        self.assertEqual((s["to"], s["count"]), (300_000, 10))


if __name__ == "__main__":
    main()
