"""make demo's script: the whole path on the simulated board, and its clean-up."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from common import HOST_BIN, ROOT, main, processes, skip_beside_foreign_streamer

SCRIPT = os.path.join(ROOT, "scripts", "demo.sh")


def group_members(pgid):
    return [p for p, state, _, grp in processes() if grp == pgid and state != "Z"]


class Demo(unittest.TestCase):
    def setUp(self):
        skip_beside_foreign_streamer(self)

    def env(self, d):
        return dict(os.environ, DEMO_DIR=d, WAVEPATH_BIN=HOST_BIN, SERVER_PORT="")

    def test_runs_clean(self):
        # judged only on a run whose simulated board stayed faithful
        reasons = []
        for attempt in range(1, 5):
            d = tempfile.mkdtemp(prefix="demo-")
            self.addCleanup(shutil.rmtree, d, True)
            p = subprocess.Popen(["bash", SCRIPT], env=self.env(d), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, start_new_session=True)
            try:
                out, err = p.communicate(timeout=300)
            except subprocess.TimeoutExpired:
                # what each program last said, to tell where it stood
                os.killpg(p.pid, signal.SIGKILL)
                out, err = p.communicate(timeout=60)
                logs = "".join(f"--- {n}:\n{open(os.path.join(d, n), errors='replace').read()[-2000:]}\n"
                               for n in sorted(os.listdir(d)) if n.endswith((".log", ".now")))
                self.fail(f"the demo did not end in 300 s\n{out}\n{err}\n{logs}")
            r = subprocess.CompletedProcess(p.args, p.returncode, out, err)
            log = os.path.join(d, "boardsim.log")
            moments = [l for l in open(log).read().splitlines() if l.startswith("boardsim: unfaithful")] \
                if os.path.exists(log) else []
            if not moments:
                break
            reasons.append("; ".join(moments[:3]))
            sys.stderr.write(f"demo run {attempt} inconclusive, the simulated board was not faithful: "
                             f"{reasons[-1]}; its status, not trusted: {r.returncode}\n")
        else:
            self.fail("no faithful demo run in 4 tries: " + " | ".join(reasons))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("check: result: sound", r.stdout)
        self.assertIn("[+ Finished sending]", r.stdout)
        self.assertIn(f"pictures: {d}/stream.svg and {d}/capture.svg", r.stdout)
        for name in ("stream.svg", "capture.svg", "stream.bin", "captures.bin", "counter.bin"):
            self.assertGreater(os.path.getsize(os.path.join(d, name)), 0, name)
        self.assertEqual(os.path.getsize(os.path.join(d, "captures.bin")), 3 * (4 * 4000 + 12))
        self.assertEqual(r.stdout.count("faithful throughout"), 1, r.stdout)
        # its streams are framed, version 2: each segment says what measured its time,
        # and the sine's stall took a time the board's clock measured, said in the loss's words
        metas = [json.load(open(os.path.join(d, "streams", n))) for n in sorted(os.listdir(os.path.join(d, "streams")))
                 if n.endswith(".sigmf-meta")]
        self.assertEqual(len(metas), 2)
        for m in metas:
            self.assertEqual(m["global"]["wavepath:stream"], "framed")
            self.assertTrue(all("wavepath:time_source" in c for c in m["captures"]), m["captures"])
        sine = metas[0]
        self.assertIn("board clock", [c["wavepath:time_source"] for c in sine["captures"]])
        stall = [a for a in sine["annotations"] if a["wavepath:cause"] == "stall re-arm"]
        self.assertTrue(stall, sine["annotations"])
        self.assertRegex(stall[0]["core:comment"], r"^at least \d+ samples lost, 0\.[45]\d\d s without samples "
                                                   r"\(stall re-arm\)")
        self.assertIn(stall[0]["core:comment"], r.stdout)
        # the captures come with their description: wavetool needs no option
        self.assertIn("records: 3 of 4000 samples", r.stdout)
        self.assertTrue(os.path.exists(os.path.join(d, "captures.sigmf-meta")))

    def test_interrupted_demo_stops_what_it_started(self):
        d = tempfile.mkdtemp(prefix="demo-")
        self.addCleanup(shutil.rmtree, d, True)
        p = subprocess.Popen(["bash", SCRIPT], env=self.env(d), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             start_new_session=True)
        time.sleep(1.5)  # streaming by now
        self.assertGreater(len(group_members(p.pid)), 1)
        os.killpg(p.pid, signal.SIGINT)
        out = p.communicate(timeout=60)[0].decode()
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("demo: interrupted", out)
        time.sleep(0.5)
        self.assertEqual(group_members(p.pid), [], "processes left running")


if __name__ == "__main__":
    main()
