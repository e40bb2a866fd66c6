"""Framed streams and the recording's sidecar: the rate, the time and every loss at its position."""
import datetime
import json
import os
import random
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest
import urllib.parse
import urllib.request

from common import (Board, Server, assert_summary, board_cmd, check, children_of, faithful, final_stats, host_cmd,
                    main, plant, read, sign_extend_reference, wait_for)

FRAME = 0x80000000
SAMPLES, START, DEC, LOSS, END, CLOCK = 1, 2, 3, 4, 5, 6
CAUSES = {"count overrun", "time overrun", "overwritten while read", "foreign arm", "stall re-arm", "stuck count",
          "end-of-stream drop"}


def stream_with_pump(board, srv, framed=True, send_min_len=4096, fmt="framed"):
    env = board.env(STREAM_FORMAT=fmt) if framed else board.env()
    r = subprocess.run(board_cmd("wavepump", "127.0.0.1", srv.port, send_min_len), env=env, capture_output=True,
                       text=True, timeout=90)
    return r.returncode, r.stderr


def recording(srv):
    """The one stream file of a server, and its sidecar (None when there is none)."""
    srv.written(1)
    files = srv.stream_files()
    assert len(files) == 1, files
    path = os.path.join(srv.dir, files[0])
    meta = path[:-4] + ".sigmf-meta"
    return path, (json.loads(read(meta)) if os.path.exists(meta) else None)


def sample_numbers(path):
    """The counter pattern's sample number of every word of a stream file."""
    data = read(path, "rb")
    words = struct.unpack(f"<{len(data) // 4}I", data[:len(data) // 4 * 4])
    return [(w & 0x3FFF) | (((w >> 16) & 0x3FFF) << 14) for w in words]


def gaps(nums):
    """{position of the sample after a gap: samples missing}; the counter holds 28 bits. A fresh boardsim
    numbers its first sample after our arm 0, so a stream that starts later lost the ones before."""
    out = {0: nums[0]} if nums and nums[0] else {}
    for i in range(1, len(nums)):
        d = (nums[i] - nums[i - 1]) & 0xFFFFFFF
        if d != 1:
            out[i] = (d - 1) & 0xFFFFFFF
    return out


def check_sigmf(test, meta, bin_name):
    """The SigMF rules a reader validates against."""
    test.assertEqual(set(meta), {"global", "captures", "annotations"})
    g = meta["global"]
    test.assertRegex(g["core:datatype"], r"^(c|r)(f32|f64|i32|i16|u32|u16|i8|u8)(_le|_be)?$")
    test.assertEqual(g["core:datatype"], "ri16_le")
    test.assertRegex(g["core:version"], r"^\d+\.\d+\.\d+$")
    test.assertEqual(g["core:num_channels"], 2)
    test.assertEqual(g["core:dataset"], bin_name)
    test.assertIsInstance(g["core:recorder"], str)
    for ext in g["core:extensions"]:
        test.assertEqual(set(ext), {"name", "version", "optional"})
    test.assertIn({"name": "wavepath", "version": "1.0.0", "optional": True}, g["core:extensions"])
    if "core:sample_rate" in g:
        test.assertTrue(1 <= g["core:sample_rate"] <= 1e12)
    for key in ("captures", "annotations"):
        starts = [x["core:sample_start"] for x in meta[key]]
        test.assertEqual(starts, sorted(starts), key)
        for x in meta[key]:
            test.assertIsInstance(x["core:sample_start"], int)
    for c in meta["captures"]:
        test.assertRegex(c["core:datetime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
    for a in meta["annotations"]:
        test.assertIn(a["wavepath:cause"], CAUSES)
        test.assertIsInstance(a["wavepath:exact"], bool)
        test.assertGreaterEqual(a["wavepath:lost"], 0)


def assert_losses_where_the_gaps_are(test, meta, nums):
    """Each gap is annotated at its very sample with its count (or at most it, for a lower bound); an
    annotation where nothing is missing says 'at least 0' or sits after the last sample. Each segment's
    stream index agrees with the counter."""
    found = gaps(nums)
    at = {}
    for a in meta["annotations"]:
        lost, exact = at.get(a["core:sample_start"], (0, True))
        at[a["core:sample_start"]] = (lost + a["wavepath:lost"], exact and a["wavepath:exact"])
    for pos, missing in found.items():
        test.assertIn(pos, at, f"gap of {missing} before sample {pos} not annotated: {meta['annotations']}")
        lost, exact = at[pos]
        if exact:
            test.assertEqual(lost, missing, f"at sample {pos}")
        else:
            test.assertLessEqual(lost, missing, f"at sample {pos}")
    for pos, (lost, exact) in at.items():
        if pos not in found and pos != len(nums):
            test.assertEqual((lost, exact), (0, False), f"a loss of {lost} at sample {pos} where none is missing")
    inexact_before = 0
    for c in meta["captures"]:
        start = c["core:sample_start"]
        if start >= len(nums):
            continue
        counted = nums[start]
        inexact_before = any(not a["wavepath:exact"] and a["core:sample_start"] <= start for a in meta["annotations"])
        if inexact_before:
            test.assertLessEqual(c["core:global_index"], counted, f"segment at {start}")
        else:
            test.assertEqual(c["core:global_index"], counted, f"segment at {start}")



def viewer_spans(path, n):
    """The spans of a recording's samples [0, n), each with its first sample,
    rate and time, as a real waveview on its folder gives them."""
    log = path + ".waveview.out"
    with open(log, "wb") as out:
        v = subprocess.Popen(host_cmd("waveview", "--port", "0", os.path.dirname(path)), stdout=out,
                             stderr=subprocess.STDOUT)
    try:
        def serving():
            with open(log, "rb") as f:
                return next((l for l in f.read().decode("utf-8", "replace").splitlines()
                             if l.startswith("waveview: serving ")), None) or v.poll() is not None
        line = wait_for(serving, timeout=30, what="waveview ready")
        assert line is not True, "waveview ended"
        url = line.rsplit(" at ", 1)[1].rstrip("/")
        q = urllib.parse.urlencode({"name": os.path.basename(path), "from": 0, "to": n})

        def timeline():
            with urllib.request.urlopen(f"{url}/api/timeline?{q}", timeout=60) as r:
                body = json.loads(r.read())
            return body if body.get("samples") == n and not body.get("timeline_omitted") else None
        return wait_for(timeline, timeout=60, what="the viewer's timeline")["timeline"]
    finally:
        v.send_signal(signal.SIGTERM)
        v.wait(timeout=30)
        os.unlink(log)


class Recordings(unittest.TestCase):
    def record(self, *board_args, dec=128, send_min_len=4096, during=None, fmt="framed", keep=None):
        with Board("--dec", str(dec), "--times-from", "arm", *board_args) as board, Server() as srv:
            if during:
                t = threading.Thread(target=during, args=(srv,))
                t.start()
            st, err = stream_with_pump(board, srv, send_min_len=send_min_len, fmt=fmt)
            if during:
                t.join()
            self.assertEqual(st, 0, err)
            path, meta = recording(srv)
            self.assertIsNotNone(meta, "no sidecar")
            check_sigmf(self, meta, os.path.basename(path))
            stats = final_stats(err)
            nums = sample_numbers(path)
            self.assertEqual(len(nums), stats["samples"])
            rep = check(path)
            self.assertEqual(rep["status"], 0, rep["text"])
            assert_summary(self, path)
            assert_losses_where_the_gaps_are(self, meta, nums)
            g = meta["global"]
            self.assertEqual(g["core:sample_rate"], 125e6 / dec)
            self.assertEqual(g["wavepath:decimation"], dec)
            self.assertTrue(g["wavepath:complete"])
            self.assertEqual(g["wavepath:final"], {k: stats[k] for k in g["wavepath:final"]})
            if keep:
                keep(path)
            return meta, stats, err

    @faithful()
    def test_each_fault_at_its_position(self):
        # cause expected among the annotations, or None for a fault that loses nothing
        cases = [("glitch@0.3", None), ("backstep@0.3:0.01", None), ("stall@0.3:0.3", "stall re-arm"),
                 ("foreign-arm@0.3", "foreign arm"), ("stuck-count@0.3:0.2", "stuck count"),
                 ("app-grab@0.3", None)]
        for fault, cause in cases:
            with self.subTest(fault=fault):
                meta, stats, err = self.record("--fault", fault, "--stop-after", "1.2")
                # losses at one position share an annotation, named after the larger: a stall re-arm
                # (at least 0) followed at once by an overrun is named after the overrun
                causes = {c for a in meta["annotations"] for c in a.get("wavepath:causes", {a["wavepath:cause"]: 1})}
                # a reader that falls behind on a busy machine loses samples to overruns anywhere, exactly
                # counted and placed (proven above), and without a count to judge by, to a time overrun;
                # no other cause comes without its fault
                if cause:
                    self.assertIn(cause, causes, err)
                anywhere = {"count overrun", "overwritten while read", "end-of-stream drop"}
                if cause == "stuck count":
                    anywhere.add("time overrun")
                self.assertEqual(causes - anywhere, {cause} if cause else set(), err)

    @faithful()
    def test_the_apps_stop_drops_at_the_end(self):
        meta, stats, err = self.record("--stop-after", "0.8")
        drops = [a for a in meta["annotations"] if a["wavepath:cause"] == "end-of-stream drop"]
        self.assertEqual(sum(a["wavepath:lost"] for a in drops), stats["end_drop"])
        for a in drops:
            self.assertEqual(a["core:sample_start"], stats["samples"])
            self.assertTrue(a["wavepath:exact"])

    @faithful()
    def test_slow_receiver_losses_are_exact_and_placed(self):
        def stall_receiver(srv):
            child = wait_for(lambda: children_of(srv.proc.pid), what="server child")[0]
            wait_for(lambda: sum(os.path.getsize(os.path.join(srv.dir, f)) for f in srv.stream_files()) > 100000,
                     timeout=120, what="streaming")
            os.kill(child, signal.SIGSTOP)  # the socket buffers fill, the streamer blocks and falls behind
            time.sleep(1.0)
            os.kill(child, signal.SIGCONT)
        meta, stats, err = self.record("--stop-after", "2.0", dec=32, send_min_len=16384,
                                       during=stall_receiver)
        self.assertGreater(stats["lost"], 0, err)
        overruns = [a for a in meta["annotations"] if a["wavepath:cause"] in ("count overrun",
                                                                            "overwritten while read")]
        self.assertEqual(sum(a["wavepath:lost"] for a in overruns), stats["lost"])
        self.assertTrue(all(a["wavepath:exact"] for a in overruns))
        rates = {c["wavepath:sample_rate"] for c in meta["captures"]}
        self.assertEqual(rates, {125e6 / 32})

    @faithful()
    def test_a_long_stall_is_one_annotation(self):
        # the writer stands still for 2.5 s: wavepump re-arms about every 200 ms between the same two
        # samples, and the sidecar has one annotation there that counts them all
        meta, stats, err = self.record("--fault", "stall@0.3:2.5", "--stop-after", "3.5")
        starts = [a["core:sample_start"] for a in meta["annotations"]]
        self.assertEqual(len(starts), len(set(starts)), "two annotations at one position")
        rearms = 0
        folded = []
        for a in meta["annotations"]:
            causes = a.get("wavepath:causes", {a["wavepath:cause"]: 1})
            self.assertEqual(sum(causes.values()), a.get("wavepath:events", 1))
            rearms += causes.get("stall re-arm", 0)
            if causes.get("stall re-arm", 0) > 1:
                folded.append(a)
        self.assertEqual(rearms, stats["rearm"], err)
        self.assertGreaterEqual(stats["rearm"], 5, err)
        self.assertTrue(folded, meta["annotations"])
        self.assertIn(" in ", folded[0]["core:comment"])

    @faithful()
    def test_a_stall_takes_its_time(self):
        # the writer stands still for half a second: with the clock events (version 2) the segment after it
        # starts at least 0.45 s after the samples before it end, in the sidecar and in wavetool's csv; a
        # version-1 stream cannot know and counts the samples, as its datetime always did
        for fmt, measured in (("framed2", True), ("framed", False)):
            with self.subTest(fmt=fmt):
                times = {}

                spans = []

                def csv_times(path):
                    r = subprocess.run(host_cmd("wavetool", "csv", "--time", path), capture_output=True, text=True,
                                       timeout=120)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    times.update({int(x.split(",")[0]): float(x.split(",")[1])
                                  for x in r.stdout.splitlines()[1:]})
                    spans.extend(viewer_spans(path, len(times)))
                meta, stats, err = self.record("--fault", "stall@0.3:0.5", "--stop-after", "1.5", fmt=fmt,
                                               keep=csv_times)
                self.assertEqual(meta["global"]["wavepath:decimation"], 128)
                rate = 125e6 / 128
                caps = meta["captures"]
                for c in caps:
                    self.assertIn(c["wavepath:time_source"], ("samples", "board clock"))
                    self.assertIsInstance(c["wavepath:time"], float)
                stall = [a for a in meta["annotations"] if "stall re-arm" in a.get("wavepath:causes",
                                                                                     {a["wavepath:cause"]: 1})]
                self.assertTrue(stall, meta["annotations"])
                at = stall[0]["core:sample_start"]
                self.assertLess(at, stats["samples"], "samples after the stall")
                k = [c["core:sample_start"] for c in caps].index(at)
                prev, seg = caps[k - 1], caps[k]
                end_before = prev["wavepath:time"] + (at - prev["core:sample_start"]) / rate  # one past the last
                gap = seg["wavepath:time"] - end_before
                csv_gap = times[at] - times[at - 1] - 1 / rate
                if measured:
                    self.assertEqual(seg["wavepath:time_source"], "board clock", caps)
                    self.assertGreaterEqual(gap, 0.45, caps)
                    self.assertGreaterEqual(csv_gap, 0.45)
                    self.assertLess(gap, 5.0, "no more than the recording took")
                else:
                    self.assertEqual({c["wavepath:time_source"] for c in caps}, {"samples"})
                    for c in caps:  # the inferred time: the stream index over the rate
                        self.assertAlmostEqual(c["wavepath:time"], c["core:global_index"] / rate, delta=1e-9)
                    self.assertLess(gap, 0.45, "only what the counts say")
                self.assertAlmostEqual(csv_gap, gap, delta=2e-9)
                # the viewer gives the same samples the same times
                for i in (0, at - 1, at, len(times) - 1):
                    sp = [x for x in spans if x["sample"] <= i][-1]
                    self.assertAlmostEqual(sp["time"] + (i - sp["sample"]) / sp["rate"], times[i], delta=2e-9)
                # core:datetime follows the same time
                t0 = datetime.datetime.fromisoformat(caps[0]["core:datetime"].replace("Z", "+00:00"))
                dt = datetime.datetime.fromisoformat(seg["core:datetime"].replace("Z", "+00:00")) - t0
                self.assertAlmostEqual(dt.total_seconds(), seg["wavepath:time"] - caps[0]["wavepath:time"],
                                       delta=2e-6)

    @faithful()
    def test_raw_stream_gets_a_sidecar_without_rate(self):
        with Board("--dec", "128", "--stop-after", "0.5", "--times-from", "arm") as board, Server() as srv:
            st, err = stream_with_pump(board, srv, framed=False)
            self.assertEqual(st, 0, err)
            path, meta = recording(srv)
            check_sigmf(self, meta, os.path.basename(path))
            self.assertNotIn("core:sample_rate", meta["global"])
            self.assertEqual(meta["global"]["wavepath:stream"], "raw")
            self.assertEqual(len(meta["captures"]), 1)
            self.assertEqual(meta["annotations"], [])
            assert_summary(self, path)


def frame(kind, payload):
    return struct.pack(f"<I{len(payload)}I", FRAME | (kind << 24) | len(payload), *payload)


def start_frame(dec=64, version=b"test 1", fmt=1, rate=None):
    rate = struct.unpack("<2I", struct.pack("<d", 125e6 / dec if rate is None else rate))
    text = version + b"\0" * (-len(version) % 4)
    words = list(struct.unpack(f"<{len(text) // 4}I", text))
    return frame(START, [0x46505657, fmt, dec, rate[0], rate[1], 0, 0, 0, 16384, 4096, len(version), *words])


def clock_frame(index, ns):
    return frame(CLOCK, [index & 0xFFFFFFFF, index >> 32, ns & 0xFFFFFFFF, ns >> 32])


def loss_frame(index, lost, exact, cause):
    return frame(LOSS, [index & 0xFFFFFFFF, index >> 32, lost & 0xFFFFFFFF, lost >> 32, int(exact) | cause << 8])


def samples_frame(words):
    return frame(SAMPLES, list(words))


def raw_bytes(words):
    return struct.pack(f"<{len(words)}I", *words)


def send(port, data, pieces=7, may_be_refused=False):
    """Sends data cut at random points, and closes. A receiver that refuses
    the stream closes the connection at the bad word: what is sent after it
    then fails, which `may_be_refused` allows."""
    rng = random.Random(len(data))
    cuts = sorted(rng.sample(range(1, len(data)), min(pieces, len(data) - 1))) if len(data) > 1 else []
    with socket.create_connection(("127.0.0.1", port)) as s:
        prev = 0
        try:
            for c in cuts + [len(data)]:
                s.sendall(data[prev:c])
                prev = c
        except (BrokenPipeError, ConnectionResetError):
            if not may_be_refused:
                raise


def random_samples(n, seed):
    rng = random.Random(seed)
    return [rng.getrandbits(32) & 0x3FFF3FFF for _ in range(n)]


class Framing(unittest.TestCase):
    def test_framed_file_is_byte_identical_to_raw(self):
        words = random_samples(30000, 1)
        framed = (start_frame() + samples_frame(words[:1000]) + loss_frame(1000 + 5, 5, True, 1)
                  + samples_frame(words[1000:17000]) + samples_frame(words[17000:])
                  + frame(END, [30000, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0]))
        with Server() as srv:
            send(srv.port, framed)
            srv.written(1)
            send(srv.port, raw_bytes(words))
            srv.written(2)
            a, b = [read(os.path.join(srv.dir, f), "rb") for f in srv.stream_files()]
            self.assertEqual(a, b)
            self.assertEqual(a, sign_extend_reference(raw_bytes(words)))
            for f in srv.stream_files():
                assert_summary(self, os.path.join(srv.dir, f))
            metas = [json.loads(read(os.path.join(srv.dir, f[:-4] + ".sigmf-meta"))) for f in srv.stream_files()]
            framed_meta = next(m for m in metas if m["global"]["wavepath:stream"] == "framed")
            self.assertEqual(framed_meta["annotations"][0]["core:sample_start"], 1000)
            self.assertEqual(framed_meta["annotations"][0]["wavepath:lost"], 5)
            self.assertEqual([(c["core:sample_start"], c["core:global_index"]) for c in framed_meta["captures"]],
                             [(0, 0), (1000, 1005)])
            self.assertEqual(framed_meta["global"]["wavepath:final"]["lost"], 5)
            self.assertEqual(framed_meta["global"]["wavepath:streamer"], "test 1")

    def test_version_2_places_segments_by_the_board_clock(self):
        # the first acquisition's clock right after the start, a re-arm's after its loss (a lower bound)
        words = random_samples(3000, 3)
        ns0 = 5_000_000_000
        end = frame(END, [3000, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0])
        v2 = (start_frame(fmt=2) + clock_frame(0, ns0) + samples_frame(words[:1000])
              + loss_frame(1040, 40, False, 5) + clock_frame(1040, ns0 + 300_000_000) + samples_frame(words[1000:])
              + end)
        # what a receiver of version 1 finds in it, and a clock in a version-1 stream
        v3 = start_frame(fmt=3) + samples_frame(words)
        v1_clock = start_frame() + samples_frame(words[:1000]) + clock_frame(1000, ns0) + samples_frame(words[1000:])
        with Server() as srv:
            send(srv.port, v2)
            srv.written(1)
            path, meta = recording(srv)
            self.assertEqual(read(path, "rb"), sign_extend_reference(raw_bytes(words)))
            assert_summary(self, path)
            rate = 125e6 / 64
            self.assertEqual([(c["core:sample_start"], c["core:global_index"], c["wavepath:time_source"])
                              for c in meta["captures"]], [(0, 0, "samples"), (1000, 1040, "board clock")])
            self.assertEqual([c["wavepath:time"] for c in meta["captures"]], [0.0, 0.3])
            self.assertNotEqual(meta["captures"][1]["wavepath:time"], 1040 / rate)
            check_sigmf(self, meta, os.path.basename(path))
        for what, data, reason, at in (
                ("a version this receiver does not know", v3, "start frame without the stream's magic and version 1",
                 len(start_frame()) - 4),
                ("a clock frame in a version-1 stream", v1_clock, "unknown frame type 6 (0x86000004)",
                 len(start_frame()) + 4 * 1001)):
            with self.subTest(what=what), Server() as srv:
                send(srv.port, data, may_be_refused=True)
                srv.written(1)
                path, meta = recording(srv)
                stored = 0 if data is v3 else 1000
                self.assertEqual(read(path, "rb"), sign_extend_reference(raw_bytes(words[:stored])))
                self.assertEqual(meta["global"]["wavepath:refused"], {"reason": reason, "stream_byte": at})
                self.assertIn(f"bad framed stream at byte {at}: {reason}; nothing after it is stored", srv.out())

    def test_decimation_change_starts_a_segment_at_its_rate(self):
        words = random_samples(3000, 7)
        dec_at = 1000 + 40 + 200  # stream index: 1000 samples, 40 lost, then 200 more at the old rate
        framed = (start_frame(dec=64) + samples_frame(words[:1000]) + loss_frame(1040, 40, True, 1)
                  + frame(DEC, [dec_at, 0, 128]) + samples_frame(words[1000:]))
        with Server() as srv:
            send(srv.port, framed)
            path, meta = recording(srv)
            check_sigmf(self, meta, os.path.basename(path))
            self.assertEqual(read(path, "rb"), sign_extend_reference(raw_bytes(words)))
            assert_summary(self, path)
            self.assertEqual([(c["core:sample_start"], c["core:global_index"], c["wavepath:sample_rate"])
                              for c in meta["captures"]],
                             [(0, 0, 125e6 / 64), (1000, 1040, 125e6 / 64), (1200, 1240, 125e6 / 128)])
            # the sample clock is the truth: 1240 samples at 64, the rest at 128
            import datetime
            t = [datetime.datetime.strptime(c["core:datetime"], "%Y-%m-%dT%H:%M:%S.%fZ") for c in meta["captures"]]
            self.assertAlmostEqual((t[2] - t[0]).total_seconds(), 1240 / (125e6 / 64), delta=2e-6)
            self.assertAlmostEqual((t[1] - t[0]).total_seconds(), 1040 / (125e6 / 64), delta=2e-6)

    def test_malformed_streams_keep_what_came_before(self):
        good = random_samples(2000, 2)
        head = start_frame() + samples_frame(good)
        cases = [
            ("a length beyond any sane bound", head + struct.pack("<I", FRAME | SAMPLES << 24 | 0xFFFFFF)
             + raw_bytes(good), "beyond any sane length"),
            ("an unknown frame type", head + frame(0x55, [1, 2, 3]) + raw_bytes(good), "unknown frame type 85"),
            ("truncation inside a frame", head + struct.pack("<I", FRAME | SAMPLES << 24 | 5000)
             + raw_bytes(good[:100]), "ended inside a sample frame"),
            ("garbage after a valid start", start_frame() + raw_bytes(good), "expected a frame header"),
            ("a word that is no sample", head + samples_frame(good[:10] + [0xFFFFFFFF] + good),
             "0xffffffff in a sample frame is not a sample word"),
            ("a loss that is not where the stream is", head + loss_frame(7, 5, True, 1) + samples_frame(good),
             "not where the stream is"),
            ("a start frame of another format version", start_frame()[:8] + struct.pack("<I", 3)
             + start_frame()[12:] + samples_frame(good), "magic and version 1"),
            # 2000 samples + (2^64 - 1996) lost wraps to index 4
            ("a loss whose index plus count wraps past 2^64", head + loss_frame(4, 2**64 - 1996, True, 1)
             + samples_frame(good), "loss event at stream index 4, not where the stream is"),
            ("a decimation change far beyond the stream", head + frame(DEC, [0xFFFFFFFF, 0xFFFFFFFF, 128])
             + samples_frame(good), "decimation event at stream index 18446744073709551615"),
            ("a decimation change just beyond how far a streamer places one", head
             + frame(DEC, [(2000 + 2**32) & 0xFFFFFFFF, (2000 + 2**32) >> 32, 128]) + samples_frame(good),
             "decimation event at stream index 4294969296"),
            # where the stream is, but 1.9e16 s at the highest decimation: more than any stream holds
            ("a loss of 1.8e19 samples", start_frame(dec=0x1FFFF) + samples_frame(good)
             + loss_frame(2000 + 18 * 10**18, 18 * 10**18, True, 1) + samples_frame(good),
             "loss event of 18000000000000000000 samples, taking the stream index to 18000000000000002000, past the "
             "9007199254740992 samples no stream reaches"),
            # rates no board streams at, which readers of the sidecar would take as infinite times or silence
            ("a rate of 1e-310", start_frame(rate=1e-310) + samples_frame(good),
             "start frame with sample rate 1e-310, outside what a board streams (953.6815924 to 125000000 samples "
             "per second)"),
            ("a rate of 1e308", start_frame(rate=1e308) + samples_frame(good), "start frame with sample rate 1e+308"),
        ]
        with Server() as srv:
            # a good stream runs beside the bad ones all along, and loses nothing
            clean = random_samples(50000, 3)
            sock = socket.create_connection(("127.0.0.1", srv.port))
            sock.sendall(start_frame() + samples_frame(clean[:25000]))
            for n, (name, data, why) in enumerate(cases, 1):
                with self.subTest(name):
                    send(srv.port, data, may_be_refused=True)
                    out = srv.written(n)
                    self.assertIn(why, out)
            sock.sendall(samples_frame(clean[25000:]))
            sock.close()
            out = srv.written(len(cases) + 1)
            self.assertEqual(out.count("bad framed stream"), len(cases), out)
            kept = {}
            for f in srv.stream_files():
                kept[f] = read(os.path.join(srv.dir, f), "rb")
            self.assertIn(sign_extend_reference(raw_bytes(clean)), kept.values())
            for f, data in kept.items():
                if data == sign_extend_reference(raw_bytes(clean)):
                    continue
                meta = json.loads(read(os.path.join(srv.dir, f[:-4] + ".sigmf-meta")))
                self.assertIn("wavepath:refused", meta["global"], f)
                check_sigmf(self, meta, f)
                for c in meta["captures"]:
                    self.assertGreaterEqual(c["core:global_index"], c["core:sample_start"], f)
            expected_prefix = {
                "truncation inside a frame": raw_bytes(good) + raw_bytes(good[:100]),
                "a word that is no sample": raw_bytes(good) + raw_bytes(good[:10]),
            }
            stored = sorted(kept.values(), key=len)
            for name, data, why in cases:
                want = expected_prefix.get(name, raw_bytes(good) if data.startswith(head) else b"")
                self.assertIn(sign_extend_reference(want), stored, name)

    def test_a_loss_far_past_any_date(self):
        # a loss up to the furthest stream index (2^53) at the lowest rate is 300000 years: the time says
        # the last moment a datetime can
        words = random_samples(100, 8)
        framed = (start_frame(dec=0x1FFFF) + samples_frame(words[:50]) + loss_frame(2**53, 2**53 - 50, True, 1)
                  + samples_frame(words[50:]))
        with Server() as srv:
            send(srv.port, framed)
            path, meta = recording(srv)
            check_sigmf(self, meta, os.path.basename(path))
            self.assertEqual([(c["core:sample_start"], c["core:global_index"], c["core:datetime"][:4])
                              for c in meta["captures"]],
                             [(0, 0, time.strftime("%Y", time.gmtime())), (50, 2**53, "9999")])
            self.assertEqual(meta["captures"][1]["core:datetime"], "9999-12-31T23:59:59.999999Z")

    def test_what_sits_at_the_sidecars_names(self):
        # Whatever was left at the sidecar's names for the next half minute's recordings: the stream is
        # stored whole, nothing outside the folder is touched, nothing waits. A file, a link or a FIFO at
        # the temporary name is replaced; a folder that holds something there, or a folder at the
        # sidecar's own name, is said once, and no temporary file stays.
        words = random_samples(20000, 9)
        # events over more than a second, so that the sidecar is due to be rewritten again and again
        pieces = [start_frame()]
        for k in range(10):
            pieces.append(samples_frame(words[2000 * k:2000 * (k + 1)]) + loss_frame(2000 * (k + 1) + k + 1, 1,
                                                                                     True, 1))
        cases = [("link at the temporary name", ".sigmf-meta.tmp", "link", None),
                 ("FIFO at the temporary name", ".sigmf-meta.tmp", "fifo", None),
                 ("file at the temporary name", ".sigmf-meta.tmp", "file", None),
                 ("link at the sidecar's name", ".sigmf-meta", "link", None),
                 ("folder at the sidecar's name", ".sigmf-meta", "folder", ".sigmf-meta"),
                 ("folder with a file in it at the temporary name", ".sigmf-meta.tmp", "full folder",
                  ".sigmf-meta.tmp")]
        for what, suffix, kind, refused in cases:
            with self.subTest(what), Server() as srv:
                target, planted = plant(srv, suffix, kind)
                with socket.create_connection(("127.0.0.1", srv.port)) as sock:
                    for p in pieces:
                        sock.sendall(p)
                        time.sleep(0.15)
                out = srv.written(1)
                name, = srv.stream_files()
                self.assertIn(name, planted, "connected later than the planted names reach")
                path = os.path.join(srv.dir, name)
                self.assertTrue(read(path, "rb") == sign_extend_reference(raw_bytes(words)), "stream file differs")
                assert_summary(self, path)
                self.assertEqual(read(target, "rb"), b"not ours")
                stem = name[:-4]
                if refused is None:
                    self.assertEqual(srv.err(), "")
                    meta_path = os.path.join(srv.dir, stem + ".sigmf-meta")
                    self.assertFalse(os.path.islink(meta_path))
                    meta = json.loads(read(meta_path))
                    check_sigmf(self, meta, name)
                    self.assertTrue(meta["global"]["wavepath:complete"])
                    self.assertEqual(len(meta["annotations"]), 10)
                    self.assertFalse(os.path.lexists(os.path.join(srv.dir, stem + ".sigmf-meta.tmp")))
                else:
                    self.assertEqual(srv.err(), f"[-] Error writing {stem}{refused}: Is a directory\n")
                    self.assertIn(f"[+] File Written: {name}\n", out)
                    self.assertTrue(os.path.isdir(os.path.join(srv.dir, stem + suffix)))
                    if suffix != ".sigmf-meta.tmp":
                        self.assertFalse(os.path.lexists(os.path.join(srv.dir, stem + ".sigmf-meta.tmp")))

    def test_many_losses_at_one_position_fold(self):
        # 150000 losses between the same two samples, as a writer that keeps failing sends them: one
        # annotation with their sum, its cause the one that lost most, and wavetool check proves it
        # against the counter
        n = 1000
        events = [(0 if k % 4 == 0 else 1, 3) if k % 2 == 0 else (1, 1) for k in range(150000)]
        total = sum(lost for lost, _ in events)  # 37500 overwritten while read, 75000 count overrun
        counter = [(i & 0x3FFF) | ((i >> 14) & 0x3FFF) << 16 for i in range(2 * n + total)]
        index = n
        body = bytearray()
        for lost, cause in events:
            index += lost
            body += loss_frame(index, lost, True, cause)
        framed = (start_frame() + samples_frame(counter[:n]) + bytes(body) + samples_frame(counter[n + total:])
                  + frame(END, [2 * n, 0, 0, 0, 0, 0, 0, 0, total, 0, 0, 0]))
        with Server() as srv:
            send(srv.port, framed, pieces=40)
            path, meta = recording(srv)
            check_sigmf(self, meta, os.path.basename(path))
            a, = meta["annotations"]
            self.assertEqual({k: a[k] for k in ("core:sample_start", "wavepath:lost", "wavepath:exact",
                                                "wavepath:cause", "wavepath:events", "wavepath:causes")},
                             {"core:sample_start": n, "wavepath:lost": total, "wavepath:exact": True,
                              "wavepath:cause": "count overrun", "wavepath:events": 150000,
                              "wavepath:causes": {"overwritten while read": 75000, "count overrun": 75000}})
            self.assertEqual(a["core:comment"],
                             f"{total} samples lost (overwritten while read, count overrun) in 150000 events")
            self.assertEqual([(c["core:sample_start"], c["core:global_index"]) for c in meta["captures"]],
                             [(0, 0), (n, n + total)])
            rep = check(path)
            self.assertEqual(rep["status"], 0, rep["text"])
            self.assertIn("sidecar: 2 segments, 1 annotation: positions proven", rep["text"])

    def test_losses_beyond_the_sidecars_bound_are_placed_in_the_loss_file(self):
        # a loss after every third sample, more often than the sidecar places: what it cannot place
        # goes to the loss file beside it, it stays a few MiB, and wavetool check proves every position
        positions = 10000
        body = bytearray(start_frame())
        nums = []
        number = 0
        for k in range(positions):
            body += samples_frame((i & 0x3FFF) | ((i >> 14) & 0x3FFF) << 16 for i in range(number, number + 3))
            nums += range(number, number + 3)
            number += 3 + 2
            body += loss_frame(number, 2, True, 3)
        body += frame(END, [3 * positions, 0, 0, 0, 0, 0, 0, 0, 2 * positions, 0, 0, 0])
        with Server() as srv:
            send(srv.port, bytes(body), pieces=20)
            path, meta = recording(srv)
            check_sigmf(self, meta, os.path.basename(path))
            self.assertLess(os.path.getsize(path[:-4] + ".sigmf-meta"), 8 << 20)
            # the sidecar's bound reached, the rest of the losses are placed in the loss file beside it
            placed = len(meta["annotations"])
            self.assertLess(placed, positions)
            self.assertNotIn("wavepath:unannotated", meta["global"])
            self.assertEqual(meta["global"]["wavepath:loss_file"], os.path.basename(path)[:-4] + ".losses")
            self.assertEqual(meta["global"]["wavepath:loss_records"], positions - placed)
            rep = check(path)
            self.assertEqual(rep["status"], 0, rep["text"])
            self.assertIn(f"{positions} annotations ({positions - placed} of them in "
                          f"{os.path.basename(path)[:-4]}.losses): positions proven", rep["text"])
            self.assertIn("result: sound\n", rep["text"])

    def test_only_a_start_frame_makes_a_stream_framed(self):
        # anything else is stored raw, byte for byte, as it always was
        streams = [samples_frame(random_samples(100, 5)), struct.pack("<I", FRAME | START << 24 | 12) + b"x" * 60,
                   b"\xff" * 7, random.Random(6).randbytes(100001)]
        with Server() as srv:
            for n, data in enumerate(streams, 1):
                send(srv.port, data)
                srv.written(n)
            stored = sorted(read(os.path.join(srv.dir, f), "rb") for f in srv.stream_files())
            self.assertEqual(stored, sorted(sign_extend_reference(d) for d in streams))
            for f in srv.stream_files():
                meta = json.loads(read(os.path.join(srv.dir, f[:-4] + ".sigmf-meta")))
                self.assertEqual(meta["global"]["wavepath:stream"], "raw")
                self.assertNotIn("wavepath:refused", meta["global"])

    def test_files_beside_the_recording_and_bad_settings(self):
        # settings -> the files beside NAME.bin; both off: the directory exactly as before
        cases = [({}, {".sigmf-meta", ".minmax"}), ({"SERVER_SIDECAR": "1", "SERVER_MINMAX": "1"},
                                                      {".sigmf-meta", ".minmax"}),
                 ({"SERVER_SIDECAR": "0"}, {".minmax"}), ({"SERVER_MINMAX": "0"}, {".sigmf-meta"}),
                 ({"SERVER_SIDECAR": "0", "SERVER_MINMAX": "0"}, set())]
        words = random_samples(1000, 4)
        for env, beside in cases:
            with self.subTest(env=env), Server(env=env) as srv:
                send(srv.port, start_frame() + samples_frame(words))
                srv.written(1)
                name, = srv.stream_files()
                self.assertEqual(sorted(os.listdir(srv.dir)), sorted([name] + [name[:-4] + x for x in beside]))
                if ".minmax" in beside:
                    assert_summary(self, os.path.join(srv.dir, name))
        for var, value in (("SERVER_SIDECAR", "yes"), ("SERVER_MINMAX", "yes"), ("SERVER_MINMAX", "2"),
                           ("SERVER_MINMAX", " 1")):
            with self.subTest(var=var, value=value):
                r = subprocess.run(host_cmd("server"), env=dict(os.environ, SERVER_PORT="1", **{var: value}),
                                   capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"[-] {var} must be 0 or 1, not '{value}'\n")
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    main()
