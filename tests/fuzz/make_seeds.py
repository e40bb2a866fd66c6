#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the project's own tools and tests.

    tests/fuzz/make_seeds.py [BIN_DIR [TARGET...]]  # BIN_DIR holds mkstream (default build/bin);
                                                    # only the corpora of the TARGETs named

shotgrab_params/: every command line of the PARAMS table in
tests/e2e/test_shotgrab.py, one argument a line, and one line with NUL
separators.

wavetool_sidecar/: the sidecars server writes for those framed streams and
for a raw one, and one cut short.

server_frames/: framed streams as wavepump sends them (boardsim, a stall and a
foreign arm), recorded off the socket, whole and cut short, and with a header
broken; and streams made here whose events sit at the edges of the stream
index: a loss whose index plus count wraps past 2^64, one that reaches its
last value, ones that reach the furthest index a stream gets (2^53) and pass
it, a loss of 1.8e19 samples at the highest decimation, decimation changes as
far ahead as a streamer places one and further, and thousands of losses at
one position; and start frames with rates at and past both ends of the
board's range, subnormal, huge, NaN and infinite.

wavetool_readers/: capture records that shotgrab took from boardsim (counter
pattern and sine, one record broken, one cut short, and read as a stream) and
windows of mkstream's stream file, each behind the 8-byte header the target
reads (kind, NumDat, reader buffer, --from/--to, plot columns, cut seed).

wavetool_check/: windows of a counter-pattern stream file written by mkstream
(the benchmarks' stream writer, the format `server` writes), some as raw words,
some cut with the faults `wavetool check` must find: gaps, stale, repeated,
swapped, corrupted and malformed words, trailing bytes. The first byte of each
file picks the word kind (1: raw), as the target reads it.

waveview_minmax/: scripts of steps on a recording and its min/max file, in
the step language waveview_minmax.cpp describes, built here (no program
needed): a receiver's files growing with the min/max file behind, half a
record and a stall, a cut and a replacement; a min/max file written ahead of
the samples, and one that comes late; one damaged at its newest record, one
with a minimum above its maximum, one left from another recording; and raw
bytes over the header and over the records.

waveview_requests/: requests in the target's four forms (raw bytes, a GET's
target and headers, a batch's body sent whole or chunked), built here: the
page's own requests, and the hostile ones the viewer refuses: not UTF-8 in
the path, a parameter and a name, Hosts that are not its own (DNS
rebinding), a batch of too many points or nested 10000 deep, bodies where
none is taken, chunk sizes over the limit, a request line and headers
without end, Range headers of many ranges; and the page's view state as a
shared address may restore it, 1e16 samples past the file and at the
extremes of a double.

waveview_sidecar/: the sidecars server writes (raw and framed, with losses),
ones with repeated keys and values of every type where the viewer looks,
ones nested 65 and 10000 deep, and ones with rates past SigMF's bounds and
stream indices, losses and times past any stream.
"""
import gzip
import json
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


def captures(bin_dir, numdat, count, *board_args):
    """What shotgrab writes for `count` captures of `numdat` samples from boardsim."""
    with tempfile.TemporaryDirectory() as tmp:
        mem = os.path.join(tmp, "mem")
        board = subprocess.Popen([os.path.join(bin_dir, "boardsim"), "--mem", mem, "--stream-cmd", "0",
                                  *board_args], stdout=subprocess.PIPE, text=True)
        board.stdout.readline()  # ready
        try:
            r = subprocess.run([os.path.join(bin_dir, "shotgrab"), f"--NumDat={numdat}", f"--TrgDelay={numdat}",
                                f"--Count={count}"], env=dict(os.environ, BOARD_MEM=mem), check=True,
                               capture_output=True, timeout=60)
        finally:
            board.terminate()
            board.wait()
        return r.stdout


def wavetool_readers(bin_dir):
    def seed(name, data, records=False, numdat=1, block=64, frm=0, span=255, cols=8, cut=0, seekable=False):
        head = bytes([int(records) | 2 * int(seekable), numdat - 1, block - 1, frm, span, cols - 1, cut, cut >> 8])
        write("wavetool_readers", name, head + data)

    counter = captures(bin_dir, 50, 3, "--dec", "64", "--pattern", "counter")
    sine = captures(bin_dir, 60, 2, "--dec", "8", "--pattern", "sine")
    seed("records_counter", counter, True, 50)
    seed("records_sine", sine, True, 60, cut=7)
    broken = bytearray(counter)
    broken[2 * 212 - 1] ^= 0x10  # the second record's end marker
    seed("records_marker_broken", bytes(broken), True, 50, cut=3)
    seed("records_cut_short", counter[:-30], True, 50, cut=11)
    seed("records_wrong_numdat", counter, True, 49, cut=5)
    seed("records_as_stream", counter, cols=5, cut=2)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "stream.bin")
        subprocess.run([os.path.join(bin_dir, "mkstream"), "20000", path], check=True)
        with open(path, "rb") as f:
            stream = f.read()
    seed("stream_window", stream[4 * 8150:4 * 8450], block=16, cols=12)
    seed("stream_range_seekable", stream[:4 * 400] + b"\x01\x02", block=8, frm=30, span=200, cols=40, seekable=True)
    seed("stream_range_pipe", stream[:4 * 400] + b"\x01", block=5, frm=17, span=100, cols=3, cut=9)
    # more samples than a pipe's buckets hold at 2 columns: buckets merge
    seed("stream_merged_buckets", stream[4 * 1000:4 * 1300], block=32, cols=2, cut=1)
    seed("sine_as_stream", sine[8:-4], cols=7)


def framed_stream(bin_dir, *board_args):
    """What wavepump sends with STREAM_FORMAT=framed, recorded off a socket."""
    import socket
    import threading
    with tempfile.TemporaryDirectory() as tmp, socket.socket() as ls:
        ls.bind(("127.0.0.1", 0))
        ls.listen(1)
        got = []

        def take():
            c, _ = ls.accept()
            while True:
                b = c.recv(65536)
                if not b:
                    break
                got.append(b)
            c.close()
        t = threading.Thread(target=take)
        t.start()
        mem = os.path.join(tmp, "mem")
        board = subprocess.Popen([os.path.join(bin_dir, "boardsim"), "--mem", mem, "--times-from", "arm",
                                  *board_args], stdout=subprocess.PIPE, text=True)
        board.stdout.readline()  # ready
        env = dict(os.environ, BOARD_MEM=mem, STREAM_FORMAT="framed")
        subprocess.run([os.path.join(bin_dir, "wavepump"), "127.0.0.1", str(ls.getsockname()[1]), "256"],
                       env=env, check=True, capture_output=True)
        board.terminate()
        board.wait()
        t.join()
        return b"".join(got)


def server_frames(bin_dir):
    clean = framed_stream(bin_dir, "--dec", "4096", "--stop-after-samples", "1500")
    faults = framed_stream(bin_dir, "--dec", "8192", "--stop-after", "0.9", "--fault", "stall@0.2:0.25",
                           "--fault", "foreign-arm@0.6")
    write("server_frames", "clean", clean)
    write("server_frames", "stall_foreign_arm", faults)
    write("server_frames", "cut_short", clean[:len(clean) // 2 + 1])
    broken = bytearray(clean)
    broken[64 + 3] ^= 0x40  # the first sample frame's header (after a start frame of 16 words): an unknown type
    write("server_frames", "broken_header", bytes(broken))
    edge_frames()
    for name, data in (("clean", clean), ("stall_foreign_arm", faults), ("raw", struct.pack("<4I", 1, 2, 3, 4))):
        meta = recorded_sidecar(bin_dir, data)
        write("wavetool_sidecar", name, meta)
    write("wavetool_sidecar", "cut_short", meta[:len(meta) // 2])


def edge_frames():
    """Framed streams whose events sit at the edges of the stream index (no program needed)."""
    def frame(kind, payload):
        return struct.pack(f"<I{len(payload)}I", 0x80000000 | kind << 24 | len(payload), *payload)

    def u64(v):
        return [v & 0xFFFFFFFF, v >> 32]
    def start_at(dec, r):
        rate = list(struct.unpack("<2I", struct.pack("<d", r)))
        return frame(2, [0x46505657, 1, dec, *rate, 0, 0, 0, 16384, 4096, 4, *struct.unpack("<I", b"edge")])
    start = start_at(64, 125e6 / 64)
    ten = frame(1, [(i * 0x00010003) & 0x3FFF3FFF for i in range(10)])
    end = frame(5, [0] * 12)

    def loss(index, lost, flags=1 | 1 << 8):
        return frame(4, [*u64(index), *u64(lost), flags])

    def dec(index, d=128):
        return frame(3, [*u64(index), d])
    top = 2**64 - 1
    write("server_frames", "edge_loss_wraps", start + ten + loss(4, top - 5) + ten + end)
    write("server_frames", "edge_loss_to_last_index", start + ten + loss(top, top - 10) + ten + loss(0, 0) + end)
    write("server_frames", "edge_dec_furthest", start + ten + dec(10 + 2**32 - 1) + ten + end)
    write("server_frames", "edge_dec_too_far", start + ten + dec(10 + 2**32) + ten + end)
    write("server_frames", "edge_dec_last_index", start + ten + dec(top) + ten + end)
    # 2000 losses between the same two samples, of every cause, every other one of a sample
    folded = b"".join(loss(10 + k // 2 + k % 2, k % 2, (k % 2) | (1 + k % 7) << 8) for k in range(2000))
    write("server_frames", "edge_losses_at_one_position", start + ten + folded + ten + end)
    # the furthest stream index a stream reaches (2^53), and past it
    furthest = 2**53
    write("server_frames", "edge_loss_to_furthest_index",
          start + ten + loss(furthest, furthest - 10) + ten + loss(furthest + 10, 0) + end)
    write("server_frames", "edge_loss_past_furthest_index", start + ten + loss(furthest + 1, furthest - 9) + ten + end)
    write("server_frames", "edge_dec_past_furthest_index",
          start + ten + loss(furthest - 5, furthest - 15) + dec(furthest) + dec(furthest + 1) + ten + end)
    # a loss of 1.8e19 samples at the highest decimation: 1.9e16 s
    lowest = 125e6 / 0x1FFFF
    write("server_frames", "edge_loss_far_at_the_lowest_rate",
          start_at(0x1FFFF, lowest) + ten + loss(10 + 18 * 10**18, 18 * 10**18) + ten + end)
    # rates no board streams at: a subnormal (1 over it is infinite), the largest double, NaN, infinity, just
    # past both ends of the board's range
    below = struct.unpack("<d", struct.pack("<Q", struct.unpack("<Q", struct.pack("<d", lowest))[0] - 1))[0]
    above = struct.unpack("<d", struct.pack("<Q", struct.unpack("<Q", struct.pack("<d", 125e6))[0] + 1))[0]
    for seed, dec_, r in (("subnormal", 64, 1e-310), ("huge", 64, 1e308), ("nan", 64, float("nan")),
                          ("inf", 64, float("inf")), ("below_the_board", 0x1FFFF, below), ("above_the_board", 1, above),
                          ("lowest", 0x1FFFF, lowest), ("highest", 1, 125e6)):
        write("server_frames", f"edge_rate_{seed}", start_at(dec_, r) + ten + end)


def recorded_sidecar(bin_dir, stream):
    """The sidecar server writes for a stream."""
    import socket
    with tempfile.TemporaryDirectory() as tmp, socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        srv = subprocess.Popen([os.path.join(bin_dir, "server")], cwd=tmp, env=dict(os.environ, SERVER_PORT=str(port)),
                               stdout=subprocess.PIPE, text=True)
        while "Listening" not in srv.stdout.readline():
            pass
        with socket.create_connection(("127.0.0.1", port)) as c:
            c.sendall(stream)
        while "File Written" not in srv.stdout.readline():
            pass
        srv.kill()
        srv.wait()
        meta = [f for f in os.listdir(tmp) if f.endswith(".sigmf-meta")][0]
        with open(os.path.join(tmp, meta), "rb") as f:
            return f.read()


def waveview_minmax():
    def u16(v):
        return struct.pack("<H", v)

    def look(whole=6, windows=()):
        # the whole recording at whole_points[whole], then (start, end, points) windows
        out = bytes([whole, len(windows)])
        for a, b, n in windows:
            out += u16(a) + u16(b) + u16(n)
        return out

    def head(made, kind, seed, rec_bytes, mm_bytes=None, over_records=False, over=b""):
        out = bytes([made | (0x80 if over_records else 0), kind | seed << 2]) + u16(rec_bytes)
        out += u16(0 if mm_bytes is None else mm_bytes + 1)
        if made == 2:
            out += u16(len(over)) + over
        return out

    def grow(n):
        return b"\0" + u16(n)

    def grow_mm(n):
        return b"\1" + u16(n)

    def grow_both(n, lag=0, partial=0):
        return b"\2" + u16(n) + bytes([lag | partial << 3])

    def cut(fraction, seed, keep_mm=False):
        return b"\3" + bytes([fraction, seed | (0x80 if keep_mm else 0)])

    def replace(samples, rec_bytes, mm_bytes, keep_mm=False):
        return b"\4" + bytes([samples]) + u16(rec_bytes) + u16(mm_bytes | (0x8000 if keep_mm else 0))

    def cut_mm(fraction):
        return b"\5" + bytes([fraction])

    def flip(off, x):
        return b"\x09" + u16(off) + bytes([x])

    windows = ((0, 0xFFFF, 1000), (0xC000, 0xFFFF, 64), (0x1000, 0x1100, 2999))
    write("waveview_minmax", "receiver_growing",
          head(0, 1, 5, 4000) + look(6, windows) +
          grow_both(16000, lag=0, partial=3) + look(4, windows) +
          grow_both(12000, lag=2) + look(7) +
          b"\7" + look(5, windows) +  # nothing moved: the rest is read
          b"\x08" + bytes([60]) + look(6) +  # 61 KiB, the min/max file behind
          grow_both(800) + look(6, windows) +
          cut(100, 9) + look(3, windows) +  # shorter than shown: read again from its start
          grow_both(20000, lag=1, partial=5) + look(6, windows) +
          replace(2 | 3 << 2, 30000, 200) + look(6, windows) +
          grow_mm(300) + look(1) + cut_mm(128) + look(6, windows) + b"\6" + look(6, windows) +
          grow(777) + look(6, windows))
    write("waveview_minmax", "minmax_ahead_of_samples",
          head(0, 0, 1, 1000, 16 + 8 * 100 + 4) + look(6, windows) +
          grow(6000) + look(7, windows) + grow(20000) + look(2, windows) + cut(200, 3) + look(6, windows) +
          grow_mm(2000) + look(6) + grow(9000) + look(6, windows))
    write("waveview_minmax", "minmax_comes_late",
          head(0, 3, 2, 30000) + look(6, windows) + grow_mm(10) + look(6) + grow_mm(6) + look(6, windows) +
          grow_mm(8 * 50) + look(6, windows) + grow_both(4000, lag=3) + look(6, windows))
    # the newest record a look takes is damaged: the recording and the min/max file grow past the
    # samples read so far (10000 words) to 171 whole buckets
    write("waveview_minmax", "damaged_newest_record",
          head(1, 1, 7, 40000) + look(6) + flip(16 + 8 * 170, 1) + look(6) +
          grow_both(4000) + look(6, windows) + grow_both(4000) + look(6, windows) + cut(10, 1) +
          look(6, windows) + grow_both(4000) + look(6, windows))
    # flat samples (A 616 = 0x0268): bucket 20's minimum of A (past the 7 buckets read
    # at the first look) becomes 0x0368, above its maximum
    write("waveview_minmax", "damaged_min_above_max",
          head(1, 2, 8, 2000) + look(6) + flip(16 + 8 * 20 + 1, 0x01) + look(6) + grow_both(30000) + look(6, windows) +
          grow_both(3000) + look(6, windows))
    write("waveview_minmax", "damaged_left_from_another",
          head(1, 1, 9, 20000, 16 + 8 * (20000 // 4 // 64)) + look(6, windows) +
          replace(0 | 30 << 2, 24000, 0, keep_mm=True) + look(6, windows) + grow(4000) + look(6, windows) +
          cut(128, 4, keep_mm=True) + look(6, windows))
    write("waveview_minmax", "raw_header",
          head(2, 1, 10, 8000, 16 + 8 * 31, over=b"WPMINMAX\x02\0\0\0\x40\0\0\0") + look(6, windows) +
          grow_both(8000) + look(6, windows))
    write("waveview_minmax", "raw_records",
          head(2, 0, 11, 12000, 16 + 8 * 46, over_records=True, over=bytes(range(0, 256, 3)) * 2) +
          look(6, windows) + grow_both(8000, lag=1) + look(6, windows) + flip(3, 0x10) + look(6) + grow_both(100) +
          look(6, windows))


def waveview_requests():
    name = b"2024-03-05_070809.bin"

    def raw(seed, data):
        write("waveview_requests", seed, b"\0" + data)

    def get(seed, target, headers=b""):
        write("waveview_requests", seed, b"\1" + target + (b"\n" + headers if headers else b""))

    def batch(seed, body, chunk=None):
        write("waveview_requests", seed, (b"\2" + body) if chunk is None else (b"\3" + bytes([chunk - 1]) + body))

    get("page", b"/")
    get("recordings", b"/api/recordings")
    get("events", b"/api/events")
    get("envelope", b"/api/envelope?name=" + name + b"&from=-1&to=2.5&points=700")
    get("envelope_other", b"/api/envelope?name=2024-03-05_070810-2.bin&points=3")
    get("envelope_bad_points", b"/api/envelope?name=" + name + b"&points=100001")
    # a window's samples, measurements, spectrum and times
    get("samples", b"/api/samples?name=" + name + b"&from=10&to=300")
    get("samples_too_many", b"/api/samples?name=" + name + b"&from=0&to=18446744073709551615")
    get("stats", b"/api/stats?name=" + name + b"&from=0&to=3000")
    get("stats_reversed", b"/api/stats?name=" + name + b"&from=3000&to=7")
    get("spectrum", b"/api/spectrum?name=" + name + b"&from=0&to=3000&nfft=256")
    get("spectrum_bad_nfft", b"/api/spectrum?name=" + name + b"&from=0&to=3000&nfft=100")
    get("spectrum_short", b"/api/spectrum?name=" + name + b"&from=2990&to=3000&nfft=16")
    get("timeline", b"/api/timeline?name=" + name + b"&from=0&to=99999999999999999999")
    # the page's view state as a shared address restores it, far past the file, in the units the page asks in
    # (the stream's seconds for envelopes' from and to, samples for the rest)
    get("view_far_envelope", b"/api/envelope?name=" + name + b"&from=10000000000000&to=10000000000000.002&points=670")
    get("view_far_samples", b"/api/samples?name=" + name + b"&from=10000000000000000&to=10000000000000002")
    get("view_far_stats", b"/api/stats?name=" + name + b"&from=9007199254740992&to=9007199254740994")
    get("view_far_spectrum", b"/api/spectrum?name=" + name + b"&from=10000000000000000&to=10000000000000016&nfft=16")
    get("view_far_timeline", b"/api/timeline?name=" + name + b"&from=10000000000000000&to=10000000000000002")
    batch("view_far_batch", b'[{"name": "' + name + b'", "from": 1e13, "to": 10000000000000.002, "points": 670}, '
          b'{"name": "' + name + b'", "from": 1e308, "to": 1.7976931348623157e308}, '
          b'{"name": "' + name + b'", "from": -1e308, "to": 5e-324}, '
          b'{"name": "' + name + b'", "from": 1e-310, "to": 2e-310, "points": 1}]')
    # every range by sample and by the stream's seconds (the recording's second segment starts at 5 s,
    # after a gap the board's clock measured): in the gap, across it, from the end, one end two ways
    get("range_seconds_envelope", b"/api/envelope?name=" + name + b"&from_s=1.9&to_s=5.0005&points=50")
    get("range_seconds_gap", b"/api/samples?name=" + name + b"&from_s=3&to_s=4")
    get("range_seconds_from_end", b"/api/stats?name=" + name + b"&from_s=-4.5")
    get("range_seconds_far", b"/api/timeline?name=" + name + b"&from_s=1e300&to_s=1.7976931348623157e308")
    get("range_seconds_tiny", b"/api/spectrum?name=" + name + b"&from_s=-1e308&to_s=5e-324&nfft=16")
    get("range_samples_named", b"/api/samples?name=" + name + b"&from_sample=-20&to_sample=2999.5")
    get("range_envelope_samples", b"/api/envelope?name=" + name + b"&from_sample=1990&to_sample=2010&points=9")
    get("range_twice", b"/api/envelope?name=" + name + b"&from=1&from_s=1&to_sample=2&to_s=nan")
    get("range_no_rate", b"/api/envelope?name=2024-03-05_070810-2.bin&from_s=0.5")
    batch("batch_ranges", b'[{"name": "' + name + b'", "from_s": 1.999, "to_s": 5.001, "points": 40}, '
          b'{"name": "' + name + b'", "from_sample": -100, "to_sample": 1e19}, '
          b'{"name": "' + name + b'", "from_s": "1", "to_sample": []}, '
          b'{"name": "' + name + b'", "from": 1, "from_sample": 1}]')
    get("path_not_utf8", b"/%FF")
    get("name_not_utf8", b"/api/envelope?name=%FF%C3%28")
    get("params_not_utf8", b"/api/envelope?name=" + name + b"&from=%E2%82&to=%00")
    get("host_evil", b"/api/recordings", b"Host: evil.example:8080")
    get("host_rebinding", b"/api/envelope?name=" + name, b"Host: 127.0.0.1.nip.io")
    get("host_allowed", b"/api/recordings", b"Host: SCOPE.lab:1")
    get("range_many", b"/api/envelope?name=" + name, b"Range: bytes=" + b",".join([b"0-"] * 200))
    get("range_bad", b"/", b"Range: bytes=9-1")
    get("expect_continue", b"/api/recordings", b"Expect: 100-continue")
    batch("batch", b'[{"name": "' + name + b'", "from": 0, "to": 1, "points": 300}, '
          b'{"name": "2024-03-05_070810-2.bin", "points": 2.0}, {"name": "../x"}, {}]')
    batch("batch_chunked", b'[{"name": "' + name + b'", "points": 5}]', chunk=3)
    batch("batch_too_many_points", ("[" + ",".join(['{"name": "%s", "points": 100000}' % name.decode()] * 64) + "]")
          .encode())
    batch("batch_deep", b"[" * 10000 + b"]" * 10000)
    batch("batch_types", b'[{"name": 1}, {"name": "x", "from": null, "to": [], "points": {}}, 3]')
    batch("batch_repeated_keys", b'[{"name": 1, "name": "' + name + b'", "points": "x", "points": 9}]')
    raw("get_http10_no_host", b"GET /api/recordings HTTP/1.0\r\n\r\n")
    raw("two_hosts", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil\r\n\r\n")
    raw("pipelined", b"GET /api/recordings HTTP/1.1\r\nHost: [::1]\r\n\r\n"
        b"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    raw("head", b"HEAD /api/envelope?name=" + name + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    raw("post_elsewhere_chunked", b"POST /api/recordings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
    raw("chunk_over_limit", b"POST /api/envelopes HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n200000\r\n[[[[")
    raw("content_length_huge", b"POST /api/envelopes HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Content-Length: 1000000000000\r\n\r\n[]")
    gz = gzip.compress(b"[]" + b" " * 100000, mtime=0)
    raw("gzip_body", b"POST /api/envelopes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\n"
        b"Content-Length: %d\r\n\r\n" % len(gz) + gz)
    raw("multipart", b"POST /api/envelopes HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 4\r\n\r\n--b-")
    raw("request_line_long", b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    raw("headers_many", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X: y\r\n" * 2000 + b"\r\n")
    raw("not_http", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")


def waveview_sidecar():
    def seed(name, text):
        write("waveview_sidecar", name, text.encode() if isinstance(text, str) else text)

    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    from test_waveview import nested_sidecar, sidecar
    seed("raw", sidecar("2024-03-05_070809.bin"))
    seed("framed_losses", sidecar("2024-03-05_070809.bin", rate=976562.5, complete=False,
                                  losses=[(4096, 10241, "count overrun"), (100, 3, "glitch"), (5000, 7, "time")]))
    seed("rates_differ", '{"global": {}, "captures": [{"wavepath:sample_rate": 10, "core:datetime": "a"}, '
                         '{"wavepath:sample_rate": 20}]}')
    seed("repeated_keys", '{"annotations": [{"core:sample_start": 1, "core:label": "loss"}], '
                          '"global": {"core:sample_rate": 10, "core:sample_rate": [10], "wavepath:complete": true, '
                          '"wavepath:complete": "yes"}, "captures": [3, {"core:datetime": "x"}], "annotations": '
                          '[{"core:label": "loss", "core:sample_start": 7, "wavepath:lost": 18446744073709551615}, '
                          '{"wavepath:lost": null, "core:sample_start": 3}, {"wavepath:lost": 2, '
                          '"core:sample_start": 3, "wavepath:exact": false, "wavepath:cause": "c"}, [], "x"]}')
    seed("global_not_object", '{"global": {"core:sample_rate": 5}, "global": [1]}')
    seed("every_type", '{"global": {"core:sample_rate": -1.5e300, "wavepath:stream": null, "wavepath:complete": 0}, '
                       '"captures": {"core:datetime": "x"}, "annotations": [{"core:sample_start": -1, '
                       '"core:label": "loss"}, {"core:sample_start": 1.0, "wavepath:lost": "many"}, '
                       '{"core:sample_start": 2, "core:label": ["loss"], "wavepath:cause": {"a": [true, false]}}]}')
    seed("not_utf8", b'{"global": {"wavepath:stream": "\xff"}}')
    seed("nested_65", nested_sidecar(65))
    seed("nested_10000", nested_sidecar(10000))
    seed("nested_objects_10000", '{"global": ' + '{"k": ' * 9999 + "1" + "}" * 9999 + "}")
    # numbers no stream declares: rates past SigMF's bounds, stream indices, losses and times past any stream
    for name, rate in (("rate_subnormal", "1e-310"), ("rate_huge", "1e308"), ("rate_smallest", "5e-324"),
                       ("rate_below_1", "0.999"), ("rate_above_1e12", "1.000001e12")):
        seed(name, '{"global": {"core:sample_rate": %s}, "captures": [{"core:sample_start": 0, '
                   '"wavepath:sample_rate": %s}, {"core:sample_start": 100, "core:global_index": 1000, '
                   '"wavepath:sample_rate": %s}], "annotations": []}' % (rate, rate, rate))
    seed("counts_past_any_stream",
         '{"global": {"core:sample_rate": 1000, "wavepath:unannotated": {"from_sample": 5, "events": 3, '
         '"lost": 9007199254740993, "exact": true}}, "captures": [{"core:sample_start": 0}, '
         '{"core:sample_start": 5, "core:global_index": 18446744073709551615, "wavepath:time": 1e17}, '
         '{"core:sample_start": 6, "core:global_index": 9007199254740993, "wavepath:time": 1.0000001e17}], '
         '"annotations": [{"core:sample_start": 5, "wavepath:lost": 9007199254740993, "wavepath:exact": true}, '
         '{"core:sample_start": 6, "wavepath:lost": 9007199254740992, "wavepath:exact": true}]}')


def wavetool_capdesc(bin_dir):
    """Descriptions of shotgrab's records that wavetool meta writes, and broken ones."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cap.bin")
        with open(path, "wb") as f:
            f.write(captures(bin_dir, 50, 3, "--dec", "64"))
        for name, dly in (("after_the_trigger", 49), ("before_the_trigger", 10), ("trigger_overwritten", 20000)):
            r = subprocess.run([os.path.join(bin_dir, "wavetool"), "meta", "--numdat", "50", "--dec", "64",
                                "--trgdelay", str(dly), path], check=True, capture_output=True, timeout=60)
            write("wavetool_capdesc", name, r.stdout)
            if name == "before_the_trigger":
                # shotgrab's own: which samples each record's acquisition wrote, and one out of place
                d = json.loads(r.stdout)
                for c, first in zip(d["captures"], (11, 30, 50)):
                    c["wavepath:written_from"] = first
                write("wavetool_capdesc", "written_from", json.dumps(d, indent=1).encode())
                d["captures"][1]["wavepath:written_from"] = 5
                write("wavetool_capdesc", "written_from_before_the_trigger_ends", json.dumps(d, indent=1).encode())
    write("wavetool_capdesc", "numdat_0", b'{"global": {"wavepath:NumDat": 0}, "captures": [], "annotations": []}')


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin")
    makers = {"shotgrab_params": shotgrab_params, "wavetool_check": lambda: wavetool_check(bin_dir),
              "wavetool_readers": lambda: wavetool_readers(bin_dir), "waveview_minmax": waveview_minmax,
              "waveview_requests": waveview_requests, "waveview_sidecar": waveview_sidecar,
              "wavetool_capdesc": lambda: wavetool_capdesc(bin_dir),
              # server_frames' streams are also recorded into wavetool_sidecar's sidecars
              "server_frames": lambda: server_frames(bin_dir), "wavetool_sidecar": lambda: server_frames(bin_dir)}
    wanted = sys.argv[2:] or [k for k in makers if k != "wavetool_sidecar"]
    for name in wanted:
        if name not in makers:
            sys.exit(f"make_seeds.py: no seed corpus named {name} (one of {', '.join(makers)})")
        makers[name]()


if __name__ == "__main__":
    main()
