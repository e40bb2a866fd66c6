"""waveview by wall-clock time: GET /api/locate names the recording that holds a moment and the sample
taken then, from the core:datetime of each recording's segments (a real receiver's, with a loss and a
stall, and one written here), and GET /api/wallclock gives those datetimes to the page."""

import datetime
import json
import os
import shutil
import unittest

from common import Server, main, read
from test_explore import Viewer
from test_recording import END, clock_frame, frame, loss_frame, samples_frame, send, start_frame

DEC = 64
RATE = 125e6 / DEC
N = 25623
LOSS1, LOST1 = 10000, 40   # an exact loss: 40 samples, counted
LOSS2 = 18000              # a stall: the segment after it timed by the board's clock
NS0, NS2 = 5_000_000_000, 5_400_000_000
HAND = "2026-12-15_140200.bin"
HAND_N, HAND_RATE = 20000, 1000


def when(s):
    return datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M:%S.%fZ")


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def expected(segments, rate, words, t):
    """The sample taken at or just before t: its segment's datetime plus its place at the rate, before
    the next segment and the end of the file; None where no sample was taken then."""
    for k in range(len(segments) - 1, -1, -1):
        g = segments[k]
        us = (t - when(g["core:datetime"])) // datetime.timedelta(microseconds=1)
        if us < 0:
            continue
        end = segments[k + 1]["core:sample_start"] if k + 1 < len(segments) else words
        i = g["core:sample_start"] + us * rate // 1_000_000
        return i if i < end else None
    return None


class Locate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        w = [i & 0xFFF for i in range(N)]
        stream = (start_frame(dec=DEC, fmt=2) + clock_frame(0, NS0) + samples_frame(w[:LOSS1])
                  + loss_frame(LOSS1 + LOST1, LOST1, True, 1) + samples_frame(w[LOSS1:LOSS2])
                  + loss_frame(LOSS2 + LOST1, 0, False, 5) + clock_frame(LOSS2 + LOST1, NS2)
                  + samples_frame(w[LOSS2:]) + frame(END, [N, 0, 0, 0, 0, 0, 1, 0, LOST1, 0, 0, 0]))
        cls.srv = Server()
        send(cls.srv.port, stream)
        cls.srv.written(1)
        cls.name = cls.srv.stream_files()[0]
        cls.segments = json.loads(read(os.path.join(cls.srv.dir, cls.name[:-4] + ".sigmf-meta")))["captures"]
        assert len(cls.segments) == 3 and all("core:datetime" in g for g in cls.segments), cls.segments
        # a recording of another day, its sidecar written here
        with open(os.path.join(cls.srv.dir, HAND), "wb") as f:
            f.write(bytes(4 * HAND_N))
        with open(os.path.join(cls.srv.dir, HAND[:-4] + ".sigmf-meta"), "w") as f:
            json.dump({"global": {"core:datatype": "ri16_le", "core:version": "1.2.5", "core:num_channels": 2,
                                  "core:sample_rate": HAND_RATE, "wavepath:stream": "framed",
                                  "wavepath:complete": True},
                       "captures": [{"core:sample_start": 0, "core:global_index": 0,
                                     "core:datetime": "2026-12-15T14:02:00.000000Z"}],
                       "annotations": []}, f)
        cls.view = Viewer(cls.srv.dir)

    @classmethod
    def tearDownClass(cls):
        cls.view.close()
        cls.srv.stop()
        shutil.rmtree(cls.srv.root, ignore_errors=True)

    def test_a_moment_opens_the_recording_that_holds_it_at_its_sample(self):
        rate = int(RATE)
        self.assertEqual(rate, RATE)
        t0 = [when(g["core:datetime"]) for g in self.segments]
        us = datetime.timedelta(microseconds=1)
        moments = [t0[0], t0[0] + 1000 * us, t0[1], t0[1] + 77 * us, t0[2] + 3 * us,
                   # about the last sample's time
                   t0[2] + (N - 1 - self.segments[2]["core:sample_start"]) * 1_000_000 // rate * us]
        for t in moments:
            want = expected(self.segments, rate, N, t)
            self.assertIsNotNone(want, t)
            body = self.view.ok("/api/locate", t=iso(t))
            self.assertEqual((body["name"], body["sample"]), (self.name, want), iso(t))
        # a person's typing, a space for the T and no fraction, on the other recording
        for text, want in (("2026-12-15 14:02:10Z", 10000), ("2026-12-15T14:02:10.000999Z", 10000),
                           ("2026-12-15T14:02:00Z", 0), ("2026-12-15T14:02:19.999Z", HAND_N - 1)):
            body = self.view.ok("/api/locate", t=text)
            self.assertEqual((body["name"], body["sample"], body["segment"]), (HAND, want, 0), text)

    def test_moments_no_recording_holds(self):
        after_all = when(self.segments[2]["core:datetime"]) + datetime.timedelta(seconds=1)
        end_of_1 = when(self.segments[1]["core:datetime"]) + datetime.timedelta(
            microseconds=(LOSS2 - LOSS1) * 1_000_000 // int(RATE) + 2)
        self.assertLess(end_of_1, when(self.segments[2]["core:datetime"]), "the stall leaves a gap in time")
        for t in ("2026-12-15T14:02:20Z", "2000-01-01T00:00:00Z", iso(after_all), iso(end_of_1)):
            st, body = self.view.get("/api/locate", t=t)
            self.assertEqual(st, 404, (t, body))
            self.assertTrue(body["error"].startswith("no recording holds " + t), body)
        for t in ("", "yesterday", "2026-12-15 14:02:10", "2026-12-15T14:02:10+01:00", "2026-13-15T14:02:10Z",
                  "2026-12-15T14:02:10.Z", "../2026-12-15T14:02:10Z"):
            st, body = self.view.get("/api/locate", t=t)
            self.assertEqual(st, 400, (t, body))

    def test_the_segments_datetimes_for_the_axis(self):
        body = self.view.ok("/api/wallclock", name=self.name)
        self.assertEqual([(g["sample"], g["datetime"]) for g in body["segments"]],
                         [(g["core:sample_start"], g["core:datetime"]) for g in self.segments])
        for name in ("../x.bin", "caps.bin", "2026-12-16_000000.bin"):
            st, _ = self.view.get("/api/wallclock", name=name)
            self.assertEqual(st, 404, name)


if __name__ == "__main__":
    main()
