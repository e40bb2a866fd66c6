"""shotgrab as a real process: its command line, and captures from boardsim."""
import datetime
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from common import Board, board_cmd, faithful, host_cmd, main, phys, skip_beside_foreign_streamer, wait_for
from sigmf import read_segments, validate

PROG = board_cmd("shotgrab")[-1]
NO_DEVICE = dict(os.environ, BOARD_MEM="/nonexistent/mem")
OPEN_FAILED = "[-] Error trying to open /dev/mem: No such file or directory\n"


def help_text(prog):
    return (f"Uso: {prog} [PARÁMETROS]\n"
            "Parámetros (todos opcionales, usar --parametro=valor):\n"
            "  --TrgSrc=NUM    : fuente de trigger, <0: no se escribe (valor por defecto: 5)\n"
            "  --TrgDelay=NUM  : muestras después del trigger, <0: la de la App (valor por defecto: 16364)\n"
            "  --Dec=NUM       : decimación 1..1048575, <0: la de la App (valor por defecto: -1)\n"
            "  --NumDat=NUM    : muestras por captura, 1..16384 (valor por defecto: 16383)\n"
            "  --Count=NUM     : cantidad de capturas, >=1 (valor por defecto: 1)\n"
            "  --verbose       : Activar salida detallada en texto\n"
            "  --resetcounter  : Reinicia el contador de la placa\n"
            "  --help          : Mostrar esta ayuda\n"
            "\n"
            "Ejemplos:\n"
            f"  {prog} --TrgSrc=10 --NumDat=5000\n"
            f"  {prog} --Dec=5 --NumDat=200\n"
            f"  {prog} --help\n")


HELP = help_text(PROG)
UNKNOWN_ARG = "Error: Argumento desconocido '{}'\nUse --help para ver la ayuda\n"
NOT_INT = "Error: '{}' no es un número entero válido para {}\n"
RANGE = "Error: '{}' está fuera del rango para {}\n"
NUMDAT = "Error: NumDat debe estar entre 1 y 16384\n"
COUNT = "Error: Count debe ser >= 1\n"
DEC = "Error: Dec debe estar entre 1 y 1048575 (o <0: la de la App)\n"
TRGSRC = "Error: TrgSrc debe estar entre 0 y 31 (o <0: no se escribe)\n"
WARN = "shotgrab: aviso: sin fuente de trigger (TrgSrc={}) la captura espera hasta Ctrl+C\n"
NAME29 = "A" * 29
NAME30 = "A" * 30

# arguments, stdout, stderr, status. A command line that passes validation goes
# on to open the device, which does not exist here: that error closes it.
PARAMS = [
    (["--help"], HELP, "", 0),
    (["--help", "--bogus", "x"], HELP, "", 0),
    (["--TrgSrc=7", "--help"], HELP, "", 0),
    (["--Count=0", "--help"], HELP, "", 0),
    (["-v", "--help"], "", UNKNOWN_ARG.format("-v"), 1),
    (["--NumDat=x", "--help"], "", NOT_INT.format("x", "NumDat"), 1),
    (["--verbose=1"], "", "Error: Parámetro desconocido 'verbose'\n", 1),
    (["--Verbose"], "", "Error: Formato incorrecto en '--Verbose'. Use --parametro=valor\n", 1),
    (["verbose"], "", UNKNOWN_ARG.format("verbose"), 1),
    (["--=5"], "", "Error: Nombre de parámetro inválido en '--=5'\n", 1),
    (["--X=5"], "", "Error: Parámetro desconocido 'X'\n", 1),
    ([f"--{NAME29}=1"], "", f"Error: Parámetro desconocido '{NAME29}'\n", 1),
    ([f"--{NAME30}=1"], "", f"Error: Nombre de parámetro inválido en '--{NAME30}=1'\n", 1),
    (["--trgsrc=3"], "", "Error: Parámetro desconocido 'trgsrc'\n", 1),
    (["--NumDat="], "", NOT_INT.format("", "NumDat"), 1),
    (["--NumDat=12abc"], "", NOT_INT.format("12abc", "NumDat"), 1),
    (["--NumDat=100 "], "", NOT_INT.format("100 ", "NumDat"), 1),
    (["--NumDat=1=2"], "", NOT_INT.format("1=2", "NumDat"), 1),
    (["--NumDat=+100", "--Count=0"], "", COUNT, 1),
    (["--NumDat= 100", "--Count=0"], "", COUNT, 1),
    (["--NumDat=-2147483648"], "", RANGE.format("-2147483648", "NumDat"), 1),
    (["--TrgDelay=2147483648"], "", RANGE.format("2147483648", "TrgDelay"), 1),
    (["--NumDat=-2147483647"], "", NUMDAT, 1),
    (["--Count=-1"], "", RANGE.format("-1", "Count"), 1),
    (["--Count=4294967296"], "", RANGE.format("4294967296", "Count"), 1),
    (["--Count=99999999999999999999"], "", RANGE.format("99999999999999999999", "Count"), 1),
    (["--Count=4294967295", "--NumDat=0"], "", NUMDAT, 1),
    (["--Count=0"], "", COUNT, 1),
    (["--Count=" + "0" * 40 + "5"], "", COUNT, 1),  # cut to 31 characters: 0
    (["--NumDat=" + "x" * 40], "", NOT_INT.format("x" * 31, "NumDat"), 1),
    (["--NumDat=0", "--Count=0"], "", NUMDAT, 1),
    (["--NumDat=16385"], "", NUMDAT, 1),
    (["--Dec=0"], "", DEC, 1),
    (["--Dec=1048576"], "", DEC, 1),
    (["--TrgSrc=32"], "", TRGSRC, 1),
    (["--Dec=1048575", "--NumDat=16384", "--NumDat=1"], "", OPEN_FAILED, 1),
    (["--Dec=-5", "--TrgDelay=100000", "--TrgDelay=-3"], "", OPEN_FAILED, 1),
    (["--TrgSrc=0"], "", WARN.format(0) + OPEN_FAILED, 1),
    (["--TrgSrc=-1"], "", WARN.format(-1) + OPEN_FAILED, 1),
    (["--TrgSrc=5"], "", OPEN_FAILED, 1),
    (["--verbose", "--resetcounter", "--verbose"], "", OPEN_FAILED, 1),
]


class Parameters(unittest.TestCase):
    def test_command_lines(self):
        for args, out, err, status in PARAMS:
            with self.subTest(args=args):
                r = subprocess.run(board_cmd("shotgrab", *args), env=NO_DEVICE, capture_output=True,
                                   timeout=30)
                self.assertEqual(r.stdout.decode(), out)
                self.assertEqual(r.stderr.decode(), err)
                self.assertEqual(r.returncode, status)

    def test_command_lines_with_a_description_asked_for(self):
        # SHOTGRAB_META changes no help, message or status, and a run that
        # never took the scope describes nothing
        tmp = tempfile.mkdtemp()
        try:
            meta = os.path.join(tmp, "cap.sigmf-meta")
            for args, out, err, status in PARAMS:
                with self.subTest(args=args):
                    r = subprocess.run(board_cmd("shotgrab", *args), env=dict(NO_DEVICE, SHOTGRAB_META=meta),
                                       capture_output=True, timeout=30)
                    self.assertEqual(r.stdout.decode(), out)
                    self.assertEqual(r.stderr.decode(), err)
                    self.assertEqual(r.returncode, status)
                    self.assertEqual(os.listdir(tmp), [])
        finally:
            shutil.rmtree(tmp)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def records(data, numdat):
    """Splits binary output into (timestamp, words) records, checking the framing."""
    size = 4 * numdat + 12
    assert len(data) % size == 0, (len(data), size)
    out = []
    for off in range(0, len(data), size):
        ts = struct.unpack_from("<Q", data, off)[0]
        words = struct.unpack_from(f"<{numdat}I", data, off + 8)
        assert struct.unpack_from("<I", data, off + 8 + 4 * numdat)[0] == 0xFFFFFFFF
        out.append((ts, words))
    return out


def parse_datetime(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)


def sample_number(word):
    """The counter pattern's sample number from a signed sample word."""
    return (word & 0x3FFF) | (((word >> 16) & 0x3FFF) << 14)


class Captures(unittest.TestCase):
    def setUp(self):
        skip_beside_foreign_streamer(self)

    def grab(self, board, *args, **kw):
        return subprocess.run(board_cmd("shotgrab", *args), env=board.env(), capture_output=True,
                              timeout=kw.get("timeout", 60))

    @faithful()
    def test_binary_records_are_consecutive_counter_runs(self):
        with Board("--stream-cmd", "0", "--dec", "64", "--trg-delay", "50") as board:
            r = self.grab(board, "--NumDat=1000", "--TrgDelay=2000", "--Count=3")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, b"")
            recs = records(r.stdout, 1000)
            self.assertEqual(len(recs), 3)
            self.assertEqual([ts for ts, _ in recs], sorted(ts for ts, _ in recs))
            self.assertEqual(len({ts for ts, _ in recs}), 3)
            firsts = []
            for _, words in recs:
                nums = [sample_number(w) for w in words]
                # samples from TrgWpt on, as the model wrote them: one unbroken run
                self.assertEqual(nums, list(range(nums[0], nums[0] + 1000)))
                # sign-extended halves
                for w in words[:50]:
                    for half in (w & 0xFFFF, w >> 16):
                        self.assertEqual(half >> 14, 3 if half & 0x2000 else 0)
                firsts.append(nums[0])
            self.assertEqual(firsts, sorted(firsts))
            # the App's settings are back and the scope is free
            self.assertEqual(board.reg("DecReg"), 64)
            self.assertEqual(board.reg("TrgDelayReg"), 50)
            self.assertEqual(board.reg("StreamCmd"), 0)

    def grab_to_file(self, board, folder, *args, meta=None):
        """shotgrab's records into folder/cap.bin; SHOTGRAB_META=meta when given."""
        extra = {"SHOTGRAB_META": meta} if meta is not None else {}
        with open(os.path.join(folder, "cap.bin"), "wb") as out:
            r = subprocess.run(board_cmd("shotgrab", *args), env=board.env(**extra), stdout=out,
                               stderr=subprocess.PIPE, timeout=60)
        return r, read_bytes(os.path.join(folder, "cap.bin"))

    # shotgrab's arguments, the App's decimation and trigger delay, and what
    # the description must say: decimation and trigger delay in force, the
    # trigger's index in a record, the samples after it from the record's start
    DESCRIBED = [
        (["--NumDat=3000", "--TrgDelay=-1", "--Dec=32", "--Count=3"], 64, 1000, 32, 1000, 0, 1001),
        (["--NumDat=200", "--TrgDelay=500", "--Count=2", "--TrgSrc=7"], 64, 50, 64, 500, 0, 200),
        (["--NumDat=100", "--TrgDelay=0", "--Count=1"], 16, 50, 16, 0, 0, 1),
        (["--NumDat=500", "--TrgDelay=20000", "--Count=2"], 64, 50, 64, 20000, None, 500),
    ]

    @faithful()
    def test_description_of_the_records(self):
        for args, app_dec, app_dly, dec, dly, trigger_index, post in self.DESCRIBED:
            with self.subTest(args=args), Board("--stream-cmd", "0", "--dec", str(app_dec), "--trg-delay",
                                                str(app_dly)) as board:
                tmp = tempfile.mkdtemp()
                try:
                    meta_path = os.path.join(tmp, "cap.sigmf-meta")
                    before = datetime.datetime.now(datetime.timezone.utc)
                    r, data = self.grab_to_file(board, tmp, *args, meta=meta_path)
                    after = datetime.datetime.now(datetime.timezone.utc)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(sorted(os.listdir(tmp)), ["cap.bin", "cap.sigmf-meta"], "no temporary file")
                    meta = json.loads(read_bytes(meta_path))
                    validate(self, meta)
                    numdat = int(args[0].split("=")[1])
                    count = int([a for a in args if a.startswith("--Count=")][0].split("=")[1])
                    recs = records(data, numdat)
                    self.assertEqual(len(recs), count)
                    g = meta["global"]
                    self.assertEqual(g["core:datatype"], "ri16_le")
                    self.assertEqual(g["core:num_channels"], 2)
                    self.assertRegex(g["core:version"], r"^1\.\d+\.\d+$")
                    self.assertEqual(g["core:sample_rate"], 125e6 / dec)
                    self.assertEqual(g["core:dataset"], "cap.bin")
                    self.assertEqual(g["core:trailing_bytes"], 4)
                    self.assertIn({"name": "wavepath", "version": "1.0.0", "optional": True},
                                  g["core:extensions"])
                    self.assertEqual((g["wavepath:NumDat"], g["wavepath:Dec"], g["wavepath:TrgDelay"]),
                                     (numdat, dec, dly))
                    src = [int(a.split("=")[1]) for a in args if a.startswith("--TrgSrc=")]
                    self.assertEqual(g["wavepath:TrgSrc"], src[0] if src else 5)
                    self.assertEqual(g["wavepath:trigger_index"], trigger_index)
                    self.assertEqual(g["wavepath:post_trigger_samples"], post)
                    caps = meta["captures"]
                    self.assertEqual(len(caps), count)
                    for k, (c, (stamp, words)) in enumerate(zip(caps, recs)):
                        self.assertEqual(c["core:sample_start"], k * numdat)
                        self.assertEqual(c["core:header_bytes"], 8 if k == 0 else 12)
                        self.assertEqual(c["wavepath:board_clock"], stamp)
                        # this machine's clock is set: the time of the record's
                        # first sample, within the run
                        when = parse_datetime(c["core:datetime"])
                        slack = datetime.timedelta(seconds=1)
                        self.assertTrue(before - slack <= when <= after + slack, (before, when, after))
                    # a reader that knows only SigMF's rules finds each record's samples
                    segs = read_segments(meta, data)
                    self.assertEqual(segs, [struct.pack(f"<{numdat}I", *words) for _, words in recs])
                    # wavetool meta, told how they were taken, describes them alike
                    r = subprocess.run(host_cmd("wavetool", "meta", f"--numdat={numdat}", f"--dec={dec}",
                                                f"--trgdelay={dly}", f"--trgsrc={g['wavepath:TrgSrc']}",
                                                os.path.join(tmp, "cap.bin")), capture_output=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    again = json.loads(r.stdout)
                    del g["core:recorder"]
                    for c in caps:
                        del c["core:datetime"]
                        # what the run saw of its trigger: only shotgrab knows it
                        self.assertGreaterEqual(c.pop("wavepath:written_from"), post)
                    self.assertEqual(again, meta)
                finally:
                    shutil.rmtree(tmp)

    @faithful()
    def test_captures_with_any_trigger_delay_prove_on_their_time_axis(self):
        # the trigger comes 200 ms after the strobe: the ring is full by then,
        # so the samples before the trigger in a record are this capture's
        with Board("--stream-cmd", "0", "--dec", "64", "--trigger-after", "200") as board:
            for dly in (0, 1000, 4998, 16383, 20000):
                with self.subTest(dly=dly):
                    tmp = tempfile.mkdtemp()
                    try:
                        meta = os.path.join(tmp, "cap.sigmf-meta")
                        r, data = self.grab_to_file(board, tmp, "--NumDat=5000", f"--TrgDelay={dly}", "--Count=2",
                                                    meta=meta)
                        self.assertEqual((r.returncode, r.stderr), (0, b""))
                        path = os.path.join(tmp, "cap.bin")
                        c = subprocess.run(host_cmd("wavetool", "check", "--numdat", "5000", path),
                                           capture_output=True, text=True, timeout=60)
                        self.assertEqual(c.returncode, 0, c.stdout + c.stderr)
                        self.assertIn(f"trigger delay {dly}\n", c.stdout)
                        # csv's time column against the counter: each sample's time
                        # from the trigger is its sample number's distance from the
                        # trigger sample's
                        rows = subprocess.run(host_cmd("wavetool", "csv", "--numdat", "5000", path),
                                              capture_output=True, text=True, timeout=60).stdout.splitlines()
                        # the description says which samples each record's acquisition wrote
                        self.assertEqual(rows[0], "record,time_stamp,index,time,a,b,written")
                        first = [l.split(",") for l in rows[1:5001]]
                        nums = [sample_number(w) for w in records(data, 5000)[0][1]]
                        t = [round(float(x[3]) * 125e6 / 64) for x in first]
                        base = (nums[0] - t[0]) % 2**28  # the trigger sample's number
                        self.assertEqual([(n - base) % 2**28 for n in nums], [x % 2**28 for x in t])
                        if dly < 16384:
                            self.assertEqual(t[0], 0)
                            self.assertTrue(all(x < 0 for x in t[dly + 1:]))
                    finally:
                        shutil.rmtree(tmp)

    @faithful()
    def test_samples_never_written_are_named(self):
        # the README's capture: 1001 samples after the trigger, and 3999 that
        # lie 15383 to 11385 samples before it, which an acquisition triggered
        # soon after the pre-trigger wait has not written yet. The counter
        # pattern tells each sample's number: those of the acquisition that
        # triggered are exactly where the ring puts them from the trigger.
        args = ("--NumDat=5000", "--TrgDelay=1000", "--Count=10")
        with Board("--stream-cmd", "0") as board:
            tmp = tempfile.mkdtemp()
            try:
                r, data = self.grab_to_file(board, tmp, *args, meta=os.path.join(tmp, "cap.sigmf-meta"))
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                meta = json.loads(read_bytes(os.path.join(tmp, "cap.sigmf-meta")))
                validate(self, meta)
                post = meta["global"]["wavepath:post_trigger_samples"]
                self.assertEqual(post, 1001)
                never = 0
                for (stamp, words), c in zip(records(data, 5000), meta["captures"]):
                    first = c["wavepath:written_from"]
                    self.assertTrue(post <= first <= 5000, first)
                    trig = sample_number(words[0])
                    ours = [(sample_number(w) - trig) % 2**28 == (j - 16384) % 2**28 if j >= post else True
                            for j, w in enumerate(words)]
                    # no sample taken in that the acquisition did not write
                    self.assertTrue(all(ours[first:]), (stamp, first, ours[first:].count(False)))
                    never += ours.count(False)
                    self.assertTrue(all(ours[:post]))
                self.assertGreater(never, 0, "the trigger came soon: samples never written, and named")
            finally:
                shutil.rmtree(tmp)
        # a sine: info leaves them out of its figures, which numpy gives over the rest
        import numpy as np
        with Board("--stream-cmd", "0", "--pattern", "sine") as board:
            tmp = tempfile.mkdtemp()
            try:
                r, data = self.grab_to_file(board, tmp, *args, meta=os.path.join(tmp, "cap.sigmf-meta"))
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                meta = json.loads(read_bytes(os.path.join(tmp, "cap.sigmf-meta")))
                rec = np.dtype([("stamp", "<u8"), ("s", "<i2", (5000, 2)), ("end", "<u4")])
                recs = np.frombuffer(data, dtype=rec)
                keep = np.ones((len(recs), 5000), dtype=bool)
                for k, c in enumerate(meta["captures"]):
                    keep[k, post:c["wavepath:written_from"]] = False
                real = recs["s"][keep]
                self.assertGreater(len(real), 0)
                self.assertLess(len(real), 50000, "the README's capture names samples never written")
                out = subprocess.run(host_cmd("wavetool", "info", os.path.join(tmp, "cap.bin")), capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual((out.returncode, out.stderr), (0, ""))
                self.assertIn("words: 50000\n", out.stdout)
                self.assertIn(f": {50000 - len(real)} samples in ", out.stdout)
                for ch, name in ((0, "A"), (1, "B")):
                    x = real[:, ch].astype(np.float64)
                    want = (f"channel {name}: min {int(x.min())} max {int(x.max())} mean {x.mean():.3f} "
                            f"rms {np.sqrt((x * x).mean()):.3f}\n")
                    self.assertIn(want, out.stdout)
            finally:
                shutil.rmtree(tmp)

    @faithful()
    def test_described_captures_need_no_option(self):
        # the trigger 200 ms after the strobe: the ring is full by then
        with Board("--stream-cmd", "0", "--dec", "64", "--trigger-after", "200") as board:
            tmp = tempfile.mkdtemp()
            try:
                r, _ = self.grab_to_file(board, tmp, "--NumDat=5000", "--TrgDelay=1000", "--Count=2",
                                         meta=os.path.join(tmp, "cap.sigmf-meta"))
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                path = os.path.join(tmp, "cap.bin")
                flags = ("--numdat", "5000", "--dec", "64", "--trgdelay", "1000")

                def run(*args):
                    return subprocess.run(host_cmd("wavetool", *args), capture_output=True, text=True, timeout=60)
                for cmd in (("info",), ("csv",), ("check",), ("plot", "--out", "-")):
                    with self.subTest(cmd=cmd):
                        given = [f for f in (flags[:2], flags[2:4], flags[4:]) if cmd[0] != "check" or f[0] != "--dec"]
                        bare, told = run(*cmd, path), run(*cmd, *sum(given, ()), path)
                        self.assertEqual((bare.returncode, bare.stderr), (0, ""), bare.stdout)
                        self.assertEqual((told.returncode, told.stderr), (0, ""))
                        # info names where the trigger delay came from
                        self.assertEqual(bare.stdout.replace(f"({path[:-4]}.sigmf-meta)", "(--trgdelay)"),
                                         told.stdout)
                self.assertIn("result: sound", run("check", path).stdout)
                # --time on captures: the column the description gives
                self.assertEqual(run("csv", "--time", path).stdout, run("csv", path).stdout)
                # a flag that says otherwise overrides the description, and says so once
                meta = os.path.join(tmp, "cap.sigmf-meta")
                for args, said in ((("--dec", "32"), "--dec 32 overrides the description's Dec 64"),
                                   (("--trgdelay", "999"), "--trgdelay 999 overrides the description's TrgDelay 1000"),
                                   (("--numdat", "2500"), "--numdat 2500 overrides the description's NumDat 5000: "
                                                          "going on without the description")):
                    with self.subTest(args=args):
                        o = run("info", *args, path)
                        self.assertEqual(o.stderr.count(said), 1, o.stderr)
                        self.assertTrue(o.stderr.startswith(f"wavetool: {meta}: {said}\n"), o.stderr)
                # --from/--to do not pick samples of records in csv: refused, not ignored
                o = run("csv", "--from", "995", "--to", "1003", path)
                self.assertEqual((o.returncode, o.stdout), (2, ""))
                self.assertIn("csv writes capture records whole", o.stderr)
            finally:
                shutil.rmtree(tmp)

    @faithful()
    def test_description_leaves_the_output_as_it_was(self):
        with Board("--stream-cmd", "0", "--dec", "64") as board:
            tmp = tempfile.mkdtemp()
            try:
                args = ("--NumDat=300", "--TrgDelay=400", "--Count=4")
                plain, plain_data = self.grab_to_file(board, tmp, *args)
                described, data = self.grab_to_file(board, tmp, *args, meta=os.path.join(tmp, "d.sigmf-meta"))
                self.assertEqual((described.returncode, described.stderr), (plain.returncode, plain.stderr))
                self.assertEqual((described.returncode, described.stderr), (0, b""))
                # the samples differ from run to run; the framing does not
                self.assertEqual(len(data), len(plain_data))
                self.assertEqual(len(records(data, 300)), 4)
                # text dumps are not sample data: not described, and the listing as ever
                meta = os.path.join(tmp, "v.sigmf-meta")
                v = [subprocess.run(board_cmd("shotgrab", "--verbose", "--NumDat=3", "--TrgDelay=5"),
                                    env=board.env(**e), capture_output=True, timeout=60)
                     for e in ({}, {"SHOTGRAB_META": meta})]
                self.assertEqual([x.returncode for x in v], [0, 0])
                self.assertEqual([x.stderr for x in v], [b"", b""])
                listing = [x.stdout.split(b"timestamp: ")[0] for x in v]
                self.assertEqual(listing[0], listing[1])
                self.assertFalse(os.path.exists(meta))
            finally:
                shutil.rmtree(tmp)

    @faithful()
    def test_description_at_the_records_own_file_is_refused(self):
        # the description would replace the records it describes: refused
        # before the scope is taken or anything written, by whatever name
        # (the same, another link to it) the records' file is given
        tmp = tempfile.mkdtemp()
        try:
            names = [("the same name", lambda cap: cap),
                     ("a hard link", lambda cap: os.link(cap, os.path.join(tmp, "hard")) or os.path.join(tmp, "hard")),
                     ("a symbolic link", lambda cap: os.symlink(cap, os.path.join(tmp, "soft")) or
                      os.path.join(tmp, "soft"))]
            for what, name_of in names:
                with self.subTest(what), Board("--stream-cmd", "0", "--dec", "64", "--trg-delay", "50") as board:
                    cap = os.path.join(tmp, "cap.bin")
                    with open(cap, "wb") as out:
                        meta = name_of(cap)
                        r = subprocess.run(board_cmd("shotgrab", "--NumDat=100", "--TrgDelay=200", "--Count=2"),
                                           env=board.env(SHOTGRAB_META=meta), stdout=out, stderr=subprocess.PIPE,
                                           timeout=60)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr.decode(), f"shotgrab: SHOTGRAB_META: {meta} is the file the records go "
                                                        "to (standard output): refused, nothing written\n")
                    self.assertEqual(read_bytes(cap), b"")
                    self.assertEqual((board.reg("StreamCmd"), board.reg("DecReg"), board.reg("TrgDelayReg")),
                                     (0, 64, 50), "the scope never taken")
                    for p in os.listdir(tmp):
                        os.unlink(os.path.join(tmp, p))
        finally:
            shutil.rmtree(tmp)

    @faithful()
    def test_description_that_cannot_be_written(self):
        tmp = tempfile.mkdtemp()
        try:
            folder_there = os.path.join(tmp, "taken.sigmf-meta")
            os.mkdir(folder_there)
            cases = [(os.path.join(tmp, "no-such-folder", "cap.sigmf-meta"), "No such file or directory"),
                     (folder_there, "Is a directory")]
            for path, reason in cases:
                with self.subTest(path=path), Board("--stream-cmd", "0", "--dec", "64") as board:
                    out = os.path.join(tmp, "out")
                    os.makedirs(out, exist_ok=True)
                    r, data = self.grab_to_file(board, out, "--NumDat=100", "--TrgDelay=200", "--Count=2",
                                                meta=path)
                    self.assertEqual(r.returncode, 0)
                    self.assertEqual(r.stderr.decode(), f"shotgrab: SHOTGRAB_META: cannot write {path}: {reason}\n")
                    self.assertEqual(len(records(data, 100)), 2)
                    self.assertEqual(board.reg("StreamCmd"), 0)
            self.assertEqual(sorted(os.listdir(tmp)), ["out", "taken.sigmf-meta"], "no temporary file left")
            self.assertEqual(os.listdir(folder_there), [])
        finally:
            shutil.rmtree(tmp)

    @faithful()
    def test_text_dumps(self):
        with Board("--stream-cmd", "0", "--dec", "64") as board:
            r = self.grab(board, "--verbose", "--NumDat=5", "--Count=2", "--Dec=-1", "--TrgDelay=10")
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.decode()
            self.assertTrue(out.startswith(
                "Parámetros establecidos:\n"
                "  TrgSrc       : 5 (valor por defecto)\n"
                "  TrgDelay     : 10 (establecido)\n"
                "  Dec          : -1 (establecido)\n"
                "  NumDat       : 5 (establecido)\n"
                "  Count        : 2 (establecido)\n"
                "  Verbose      : 1 (activo)\n"
                "  ResetCounter : 0 (por defecto)\n"), out)
            blocks = out.split("timestamp: ")[1:]
            self.assertEqual(len(blocks), 2)
            for b in blocks:
                lines = b.split("\n")
                self.assertRegex(lines[0], r"^\d+$")
                rows = [re.fullmatch(r"([ \d]{5}) ([ \-\d]{5}) ([ \-\d]{5})", l) for l in lines[1:6]]
                self.assertTrue(all(rows), lines)
                pos = [int(m.group(1)) for m in rows]
                self.assertEqual(pos, [(pos[0] + i) % 16384 for i in range(5)])
                a = [int(m.group(2)) for m in rows]
                self.assertEqual([(x - a[0]) % 16384 for x in a], [0, 1, 2, 3, 4])
                self.assertEqual(lines[6:], ["", ""])  # the block's empty line

    @faithful()
    def test_time_stamps_follow_the_board_clock(self):
        with Board("--stream-cmd", "0", "--dec", "64") as board:
            time.sleep(1.0)  # 125 M ticks of the board's clock
            recs = records(self.grab(board, "--NumDat=10", "--TrgDelay=100", "--Count=2").stdout, 10)
            self.assertGreater(recs[0][0], 100_000_000)
            self.assertGreater(recs[1][0], recs[0][0])

    @faithful()
    def test_sigint_in_the_trigger_wait_restores_the_scope(self):
        with Board("--stream-cmd", "0", "--dec", "64", "--trg-delay", "777") as board:
            p = subprocess.Popen(board_cmd("shotgrab", "--TrgSrc=0", "--Dec=5", "--TrgDelay=100"), env=board.env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            wait_for(lambda: board.reg("StreamCmd") == 2 and board.reg("DecReg") == 5,
                     what="scope taken")
            time.sleep(0.2)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 130)
            self.assertEqual(err.decode(), WARN.format(0) + "shotgrab: señal 2, terminando\n")
            self.assertEqual(out, b"")
            self.assertEqual(board.reg("DecReg"), 64)
            self.assertEqual(board.reg("TrgDelayReg"), 777)
            self.assertEqual(board.reg("StreamCmd"), 0)

    @faithful()
    def test_reader_that_closes_the_pipe(self):
        with Board("--stream-cmd", "0", "--dec", "64") as board:
            p = subprocess.Popen(board_cmd("shotgrab", "--NumDat=16000", "--TrgDelay=16000", "--Count=100000"),
                                 env=board.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            p.stdout.read(4 * 16000 + 12)
            p.stdout.close()
            err = p.stderr.read().decode()
            p.stderr.close()
            p.wait(timeout=30)
            self.assertEqual(p.returncode, 141, err)
            self.assertEqual(err, "shotgrab: señal 13, terminando\n")
            self.assertEqual(board.reg("StreamCmd"), 0)

    @faithful()
    def test_full_output_device(self):
        with Board("--stream-cmd", "0", "--dec", "64") as board, open("/dev/full", "wb") as full:
            r = subprocess.run(board_cmd("shotgrab", "--NumDat=100", "--TrgDelay=200"), env=board.env(),
                               stdout=full, stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(), "shotgrab: error de escritura en stdout: No space left on device\n")
            self.assertEqual(board.reg("StreamCmd"), 0)

    @faithful()
    def test_app_takes_the_scope_mid_run(self):
        # the App writes 0: abort, then only Dec and TrgDelay go back
        with Board("--stream-cmd", "0", "--dec", "64", "--trg-delay", "777", "--fault", "app-stop@0.6",
                   "--times-from", "arm") as board:
            r = self.grab(board, "--TrgSrc=0", "--Dec=9", "--TrgDelay=100")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(),
                             WARN.format(0) + "shotgrab: stream_cmd cambiado por otro proceso (0): captura abortada\n"
                             "shotgrab: stream_cmd = 0 written by another process: Dec/TrgDelay restored\n")
            self.assertEqual(board.reg("DecReg"), 64)
            self.assertEqual(board.reg("TrgDelayReg"), 777)
        # a streamer takes it: abort, and nothing is restored
        with Board("--stream-cmd", "0", "--dec", "64", "--trg-delay", "777") as board:
            p = subprocess.Popen(board_cmd("shotgrab", "--TrgSrc=0", "--Dec=9", "--TrgDelay=100"), env=board.env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            wait_for(lambda: board.reg("DecReg") == 9, what="scope configured")
            board.set_reg("StreamCmd", 1)
            out, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(err.decode(),
                             WARN.format(0) + "shotgrab: stream_cmd cambiado por otro proceso (1): captura abortada\n"
                             "shotgrab: stream_cmd changed by another process (1): scope not restored\n")
            self.assertEqual(board.reg("DecReg"), 9)
            self.assertEqual(board.reg("StreamCmd"), 1)

    @faithful()
    def test_refusals_leave_everything_as_found(self):
        with Board("--stream-cmd", "2", "--dec", "64") as board:
            r = self.grab(board, "--verbose")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, b"", "nothing on standard output, not even the listing")
            self.assertEqual(r.stderr.decode(),
                             "shotgrab: el scope está ocupado (stream_cmd = 2: streaming u otro shotgrab)\n")
            self.assertEqual(board.reg("StreamCmd"), 2)
        with Board("--stream-cmd", "0", "--dec", "64") as board:
            tmp = tempfile.mkdtemp()
            try:
                os.makedirs(os.path.join(tmp, "c"))
                fake = os.path.join(tmp, "c", "wavepump")
                shutil.copy("/bin/sleep", fake)
                streamer = subprocess.Popen([fake, "30"])
                try:
                    time.sleep(0.1)
                    r = self.grab(board)
                finally:
                    streamer.kill()
                    streamer.wait()
            finally:
                shutil.rmtree(tmp)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(),
                             "shotgrab: c/streaming está corriendo (Prepare Streaming): detenerlo antes\n")
            self.assertEqual(board.reg("StreamCmd"), 0)
            self.assertEqual(board.reg("DecReg"), 64)

    @faithful()
    def test_lock_block_not_mapped(self):
        with Board("--stream-cmd", "0") as board:
            r = subprocess.run([host_cmd("mmapfail")[0], hex(phys("lock_base")), "19", "--", *board_cmd("shotgrab")],
                               env=board.env(), capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(), "[-] lock mmap() failed: 19\n")


if __name__ == "__main__":
    main()
