"""The command lines of wavetool, waveview and boardsim, word for word: what
each takes (and how: spellings, --opt=value, where the operands stand, "--"),
what it refuses, with which message on standard error and which exit status.
Lab scripts match these texts. A line that is taken runs into a missing file
or folder right after the options are read, so that each program stops there
without starting: its message shows the options were taken."""
import os
import subprocess
import tempfile
import unittest

from common import host_cmd, main


class CommandLines(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.missing = os.path.join(tmp.name, "missing")
        self.env = {k: v for k, v in os.environ.items() if k not in ("BOARD_MEM", "POSIXLY_CORRECT")}

    def check(self, program, cases):
        for args, status, err in cases:
            args = [a.replace("MISSING", self.missing) for a in args]
            err = err.replace("MISSING", self.missing)
            with self.subTest(program=program, args=args):
                r = subprocess.run(host_cmd(program, *args), capture_output=True, text=True, timeout=30,
                                   env=self.env, stdin=subprocess.DEVNULL)
                self.assertEqual((r.returncode, r.stderr), (status, f"{program}: {err}\n" if err else ""))
                if not err:  # --help
                    self.assertTrue(r.stdout.startswith("Usage: "), r.stdout[:200])
                else:
                    self.assertEqual(r.stdout, "")

    def test_wavetool(self):
        gone = "MISSING: No such file or directory"
        self.check("wavetool", [
            (["check", "--numd", "5", "MISSING"], 2, gone),  # a unique abbreviation
            (["check", "--n", "5", "MISSING"], 2, "unknown option --n (see --help)"),  # numdat or no-sidecar
            (["check", "--numdat=5", "MISSING"], 2, gone),
            (["csv", "--t", "1", "MISSING"], 2, "unknown option --t (see --help)"),  # --to or --time
            (["plot", "--t", "1", "MISSING"], 2, gone),  # plot takes --to, not --time
            (["check", "MISSING", "--numdat", "5"], 2, gone),  # options after the file
            (["check", "MISSING", "extra", "--bogus"], 2, "unknown option --bogus (see --help)"),
            (["csv", "MISSING", "extra"], 2, "one input file at a time: 'extra'"),
            # check takes the parts of a stream, each a stream file
            (["check", "MISSING", "extra"], 2, "MISSING: a part is a stream file NAME.bin"),
            (["check", "--", "--numdat"], 2, "--numdat: No such file or directory"),
            (["check", "MISSING", "--", "--numdat"], 2, "one input file at a time: '--numdat'"),
            (["check", "--numdat", "--", "MISSING"], 2, "option --numdat wants a whole number, not '--'"),
            (["check", "-xyz", "MISSING"], 2, "unknown option -x (see --help)"),
            (["check", "--help=1"], 2, "option --help takes no value"),
            (["check", "--numdat"], 2, "option --numdat needs a value"),
            (["check", "--raw", "--raw=1"], 2, "option --raw takes no value"),
            (["csv", "--to", "5", "--from", "9", "MISSING"], 2, "--from 9 is not below --to 5: no samples to show"),
            (["csv", "--to=5", "--from=9", "--help"], 0, ""),
            (["csv", "--time", "--numdat", "4", "MISSING"], 2, "--time on capture records needs their trigger delay: "
             "the description beside them (shotgrab's SHOTGRAB_META) or --trgdelay T"),
            (["csv", "--from", "3", "--numdat", "4", "MISSING"], 2, "--from and --to pick samples of a stream "
             "file: csv writes capture records whole (plot --from/--to picks samples of each record)"),
            (["bogus"], 2, "unknown command 'bogus' (see wavetool --help)"),
        ])

    def test_waveview(self):
        gone = "MISSING: No such file or directory"
        self.check("waveview", [
            (["--port=80", "--port", "81", "MISSING"], 1, gone),
            (["--bind=127.0.0.1", "--allow-host", "Scope.Lab", "MISSING"], 1, gone),
            (["-", "MISSING"], 2, "more than one folder given (see --help)"),
            (["MISSING", "b", "--bogus"], 2, "more than one folder given (see --help)"),
            (["MISSING", "--bogus", "b"], 2, "unknown option --bogus (see --help)"),
            # no abbreviations
            (["--po", "80", "MISSING"], 2, "unknown option --po (see --help)"),
            (["--po"], 2, "unknown option --po (see --help)"),
            (["--portx", "80"], 2, "unknown option --portx (see --help)"),
            (["--he"], 2, "unknown option --he (see --help)"),
            (["--help=1"], 2, "unknown option --help=1 (see --help)"),
            (["-hx"], 2, "unknown option -hx (see --help)"),
            (["--"], 2, "unknown option -- (see --help)"),
            (["--port", "--bind"], 2, "--port: not a port number: '--bind' (0..65535)"),
            (["--port="], 2, "--port: not a port number: '' (0..65535)"),
            (["--bind="], 2, "--bind needs an address (see --help)"),
            (["--bind"], 2, "--bind needs a value (see --help)"),
            (["--allow-host=a/b"], 2, "--allow-host: not a host name: 'a/b' (letters, digits, '-', '.', '_')"),
            (["--port", "5", "MISSING", "--help"], 0, ""),
            (["MISSING", "-h"], 0, ""),
            (["--bogus", "--help"], 2, "unknown option --bogus (see --help)"),
        ])

    def test_boardsim(self):
        gone = "MISSING/m: No such file or directory"
        self.check("boardsim", [
            ([], 2, "no memory file: give --mem PATH or set BOARD_MEM"),
            (["--dec", "0x10", "--pattern", "sine", "--fault", "glitch@1", "--fault", "stall@2:0.5", "--times-from",
              "arm", "--stop-after", "1.5", "--stop-after-samples", "9", "--mem", "MISSING/m"], 2, gone),
            (["--mem", "--help", "--dec", "0"], 2, "bad value for --dec: 0"),  # a value is the next word
            (["--dec", "--regs"], 2, "bad value for --dec: --regs"),
            (["--dec", "1048576"], 2, "bad value for --dec: 1048576"),
            (["--stream-cmd", "-1", "x"], 2, "bad value for --stream-cmd: -1"),
            (["--times-from", "end"], 2, "bad value for --times-from: end"),
            # the last word: an option's value may be what is missing
            (["--mem"], 2, "unknown option or missing value: --mem (see --help)"),
            (["--bogus"], 2, "unknown option or missing value: --bogus (see --help)"),
            (["foo"], 2, "unknown option or missing value: foo (see --help)"),
            (["-"], 2, "unknown option or missing value: - (see --help)"),
            (["--"], 2, "unknown option or missing value: -- (see --help)"),
            (["--regs=1"], 2, "unknown option or missing value: --regs=1 (see --help)"),
            (["--bogus", "x"], 2, "unknown option: --bogus (see --help)"),
            (["foo", "bar"], 2, "unknown option: foo (see --help)"),
            (["-x", "y"], 2, "unknown option: -x (see --help)"),
            (["--", "x"], 2, "unknown option: -- (see --help)"),
            # no --opt=value, no abbreviations
            (["--mem=x", "--dec", "5"], 2, "unknown option: --mem=x (see --help)"),
            (["--de", "5"], 2, "unknown option: --de (see --help)"),
            (["--stop", "5"], 2, "unknown option: --stop (see --help)"),
            (["--bogus", "--help"], 2, "unknown option: --bogus (see --help)"),
            (["--dec", "5", "--help"], 0, ""),
        ])
        r = subprocess.run(host_cmd("boardsim", "--mem", self.missing, "--regs"), capture_output=True, text=True,
                           timeout=30, env=self.env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("osc_base 0x40100000\nlock_base 0x40600000\n"), r.stdout[:100])


if __name__ == "__main__":
    main()
