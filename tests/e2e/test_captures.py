"""waveview's capture files from the simulated board: shotgrab's records with SHOTGRAB_META's description,
served by GET /api/capture with each sample's place from the trigger, proven against the counter pattern
(a written sample's number is the trigger sample's plus its place), and requests that are refused."""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import numpy as np
from scipy import signal as sps

from common import Board, board_cmd, main, skip_beside_foreign_streamer
from test_explore import Viewer

# 11000 samples waited for before the trigger source is set: of the record's
# samples a lap before the trigger, the later ones were written and the
# earlier ones were not
NUMDAT, DELAY, COUNT, RING = 12000, 1000, 3, 16384


def number(a, b):
    """The counter pattern's sample number (28 bits) from the two channel codes."""
    return (a & 0x3FFF) | (b & 0x3FFF) << 14


class Captures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="waveview-captures-")
        cls.bin = os.path.join(cls.dir, "caps.bin")
        cls.view = None

    @classmethod
    def tearDownClass(cls):
        if cls.view:
            cls.view.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        skip_beside_foreign_streamer(self)
        if Captures.view is None:
            with Board("--stream-cmd", "0", "--dec", "64", "--trg-delay", "50") as board, open(self.bin, "wb") as out:
                r = subprocess.run(board_cmd("shotgrab", f"--NumDat={NUMDAT}", f"--TrgDelay={DELAY}",
                                             f"--Count={COUNT}"),
                                   env=board.env(SHOTGRAB_META=os.path.join(self.dir, "caps.sigmf-meta")),
                                   stdout=out, stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            Captures.view = Viewer(self.dir)

    def test_records_with_their_places_from_the_trigger(self):
        listed = self.view.ok("/api/captures")["captures"]
        self.assertEqual([(c["name"], c["described"], c["records"], c["numdat"]) for c in listed],
                         [("caps.bin", True, COUNT, NUMDAT)])
        with open(os.path.join(self.dir, "caps.sigmf-meta")) as f:
            meta = json.load(f)
        with open(self.bin, "rb") as f:
            data = f.read()
        size = 4 * NUMDAT + 12
        for k in range(COUNT):
            rec = self.view.ok("/api/capture", name="caps.bin", record=k)
            words = struct.unpack_from(f"<{2 * NUMDAT}h", data, k * size + 8)
            self.assertEqual(rec["a"], list(words[0::2]))
            self.assertEqual(rec["b"], list(words[1::2]))
            self.assertEqual(rec["board_clock"], struct.unpack_from("<Q", data, k * size)[0])
            self.assertTrue(rec["end_marker_ok"])
            wf = meta["captures"][k].get("wavepath:written_from")
            self.assertIsNotNone(wf)
            self.assertEqual(rec["unwritten"], [DELAY + 1, wf] if wf > DELAY + 1 else None)
            # the trigger at 0: every written sample is the trigger sample's number plus its place
            t, n0 = rec["t"], number(rec["a"][0], rec["b"][0])
            self.assertEqual(t[0], 0)
            written = [j for j in range(NUMDAT) if not (DELAY + 1 <= j < wf)]
            self.assertGreater(len(written), DELAY + 1)
            for j in written:
                self.assertEqual((number(rec["a"][j], rec["b"][j]) - n0) % (1 << 28), t[j] % (1 << 28), j)
            self.assertEqual(t[DELAY], DELAY)
            self.assertEqual(t[DELAY + 1], DELAY + 1 - RING)

    def test_a_records_spectrum_is_welchs_over_its_written_runs(self):
        nfft = 1024
        for k in range(COUNT):
            rec = self.view.ok("/api/capture", name="caps.bin", record=k)
            sp = self.view.ok("/api/capture_spectrum", name="caps.bin", record=k, nfft=nfft)
            lo, hi = rec["unwritten"] or (0, 0)
            order = sorted(range(NUMDAT), key=lambda j: rec["t"][j])
            runs, run = [], []
            for i, j in enumerate(order):
                if lo <= j < hi or (run and rec["t"][j] - rec["t"][order[i - 1]] != 1):
                    runs.append(run)
                    run = []
                if not lo <= j < hi:
                    run.append(j)
            runs.append(run)
            for key in ("a", "b"):
                total, count = 0, 0
                for r in runs:
                    if len(r) < nfft:
                        continue
                    x = np.array([rec[key][j] for j in r], dtype=float)
                    _, p = sps.welch(x, fs=sp["sample_rate"], window="hann", nperseg=nfft, noverlap=nfft // 2,
                                     detrend="constant", scaling="density")
                    n = (len(r) - nfft) // (nfft // 2) + 1
                    total, count = total + p * n, count + n
                self.assertEqual(sp["segments"], count)
                want = np.maximum(-300, 10 * np.log10(np.maximum(total / count, 1e-300) / 8192 ** 2))
                got = np.array(sp[key + "_db"])
                strong = want > want.max() - 80
                np.testing.assert_allclose(got[strong], want[strong], atol=0.05, err_msg=f"record {k} {key}")
        st, body = self.view.get("/api/capture_spectrum", name="caps.bin", record=0, nfft=16384)
        self.assertEqual(st, 409, body)
        st, body = self.view.get("/api/capture_spectrum", name="caps.bin", record=0, nfft=1000)
        self.assertEqual(st, 400, body)

    def test_refused(self):
        for params, status in (({"name": "caps.bin", "record": COUNT}, 400),
                               ({"name": "caps.bin", "record": "-1"}, 400),
                               ({"name": "caps.bin", "record": "1x"}, 400),
                               ({"name": "../caps.bin"}, 404),
                               ({"name": "caps.sigmf-meta"}, 404),
                               ({"name": "nothere.bin"}, 404),
                               ({"name": os.path.join(self.dir, "caps.bin")}, 404),
                               ({}, 400)):
            st, body = self.view.get("/api/capture", **params)
            self.assertEqual(st, status, (params, body))
            self.assertIn("error", body)

    def test_a_hostile_folder_is_listed_without_blocking(self):
        d = tempfile.mkdtemp(prefix="waveview-hostile-captures-")
        try:
            os.mkfifo(os.path.join(d, "fifo.bin"))
            os.mkfifo(os.path.join(d, "fifo.sigmf-meta"))
            os.mkfifo(os.path.join(d, "pipe.sigmf-meta"))
            with open(os.path.join(d, "pipe.bin"), "wb") as f:
                f.write(bytes(16))
            with open(os.path.join(d, "deep.bin"), "wb") as f:
                f.write(bytes(16))
            with open(os.path.join(d, "deep.sigmf-meta"), "w") as f:
                f.write('{"global": {"wavepath:NumDat": ' + "[" * 100000 + "]" * 100000 + "}}")
            os.symlink(self.bin, os.path.join(d, "link.bin"))
            os.symlink(os.path.join(self.dir, "caps.sigmf-meta"), os.path.join(d, "link.sigmf-meta"))
            os.mkdir(os.path.join(d, "dir.bin"))
            view = Viewer(d)
            try:
                listed = {c["name"]: c.get("missing", "") for c in view.ok("/api/captures")["captures"]}
                self.assertEqual(sorted(listed), ["deep.bin", "pipe.bin"])
                self.assertIn("nested deeper", listed["deep.bin"])
                self.assertTrue(listed["pipe.bin"].startswith("pipe.sigmf-meta: "), listed["pipe.bin"])
                for name in ("fifo.bin", "link.bin", "dir.bin", "deep.bin"):
                    st, _ = view.get("/api/capture", name=name)
                    self.assertIn(st, (404, 409), name)
            finally:
                view.close()
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
