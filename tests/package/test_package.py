"""The Debian packages that make package wrote into build-package/, make install, and the systemd units.

Real parts throughout: lintian on the packages, dpkg installing them (with their maintainer scripts)
into scratch roots and purging them, man rendering every page, systemd-analyze on the installed units,
make install into a scratch folder, and the installed programs running on the simulated board."""
import glob
import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import common  # noqa: E402

PKG_DIR = os.path.join(ROOT, "build-package")
VERSION = re.search(r"project\(wavepath VERSION ([0-9.]+)", common.read(os.path.join(ROOT, "CMakeLists.txt"))).group(1)
HOST_ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
DEBS = {
    "wavepath": os.path.join(PKG_DIR, f"wavepath_{VERSION}_{HOST_ARCH}.deb"),
    "wavepath-board": os.path.join(PKG_DIR, f"wavepath-board_{VERSION}_armhf.deb"),
}
PROGRAMS = ["wavepath-server", "wavetool", "waveview", "boardsim", "wavepump", "shotgrab"]
UNITS = ["wavepath-server.socket", "wavepath-server.service", "wavepath-view.service", "wavepath-prune.service",
         "wavepath-prune.timer"]
QEMU_ARM = ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"]


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 600)
    return subprocess.run(cmd, **kw)


def installing_section():
    """The installing page: what it says is what the packages must be."""
    text = common.read(os.path.join(ROOT, "docs", "install.md"))
    m = re.search(r"^## Installing\n(.*?)^## ", text, re.M | re.S)
    assert m, "docs/install.md has no section Installing"
    return m.group(1)


def readme_files():
    """{package: {path}} from the table of files in docs/install.md's section Installing."""
    files = {}
    for row in re.findall(r"^\| (.*?) \| (wavepath(?:-board)?) \| .* \|$", installing_section(), re.M):
        files.setdefault(row[1], set()).update(re.findall(r"`(/[^`]+)`", row[0]))
    return files


def deb_files(deb):
    """The regular files and links a package holds, as absolute paths."""
    out = run(["dpkg-deb", "--fsys-tarfile", deb], check=True, text=False).stdout
    listing = run(["tar", "-tvf", "-"], input=out, text=False, check=True).stdout.decode()
    paths = set()
    for line in listing.splitlines():
        kind, path = line[0], line.split(None, 5)[5]
        if kind in "-l":
            paths.add(path.split(" -> ")[0].lstrip("."))
    return paths


def long_options(text):
    return set(re.findall(r"(?<![\w-])(--[A-Za-z][A-Za-z-]*)", text))


def new_root():
    """An empty system for dpkg --root: its database, /etc and /var/lib."""
    root = tempfile.mkdtemp(prefix="pkgroot-")
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "etc"):
        os.makedirs(os.path.join(root, d))
    for f in ("status", "available"):
        open(os.path.join(root, "var/lib/dpkg", f), "w").close()
    return root


def dpkg(root, *args):
    """dpkg on a scratch root; the maintainer scripts run here with DPKG_ROOT set, as dpkg runs
    them for a root it cannot chroot into. Dependencies live outside that root."""
    return run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends", *args])


class Packages(unittest.TestCase):
    """Both packages as make package wrote them."""

    @classmethod
    def setUpClass(cls):
        for deb in DEBS.values():
            if not os.path.isfile(deb):
                raise AssertionError(f"{deb} is missing: make package writes it")
        cls.tmp = tempfile.mkdtemp(prefix="pkgtest-")
        cls.trees = {}
        for name, deb in DEBS.items():
            cls.trees[name] = os.path.join(cls.tmp, name)
            run(["dpkg-deb", "-x", deb, cls.trees[name]], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name, key):
        return run(["dpkg-deb", "-f", DEBS[name], key], check=True).stdout.strip()

    def test_fields(self):
        cases = [("wavepath", HOST_ARCH), ("wavepath-board", "armhf")]
        for name, arch in cases:
            with self.subTest(package=name):
                self.assertEqual(self.field(name, "Package"), name)
                self.assertEqual(self.field(name, "Version"), VERSION)
                self.assertEqual(self.field(name, "Architecture"), arch)
                self.assertEqual(self.field(name, "Source"), "wavepath")
                size = os.path.getsize(DEBS[name])
                sys.stderr.write(f"{os.path.basename(DEBS[name])}: {size} bytes, installed "
                                 f"{self.field(name, 'Installed-Size')} KiB\n")
        # what dpkg-shlibdeps found the programs link (KISS FFT: the viewer's spectra; libcrypto of
        # libssl3: the hash of each part a collection lists), and adduser for the receiver's user
        pc = {d.split()[0] for d in self.field("wavepath", "Depends").split(", ")}
        self.assertEqual(pc, {"adduser", "libc6", "libcpp-httplib0.11", "libgcc-s1", "libkissfft-float131", "libssl3",
                              "libstdc++6"})
        # libstdc++ and libgcc are linked into the board's programs; the C library's package has no
        # architecture qualifier
        self.assertRegex(self.field("wavepath-board", "Depends"), r"^libc6 \(>= [0-9.]+\)$")

    def test_lintian(self):
        r = run(["lintian", "--display-info", *DEBS.values()])
        tags = re.findall(r"^([EWI]): (\S+): (\S+)", r.stdout, re.M)
        sys.stderr.write("lintian:\n" + (r.stdout or "(nothing)\n"))
        self.assertEqual([t for t in tags if t[0] == "E"], [], r.stdout)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        explained = installing_section()
        for _, pkg, tag in (t for t in tags if t[0] == "W"):
            self.assertIn(tag, explained, f"lintian warns {tag} on {pkg}; docs/install.md's Installing does not explain it")

    def test_files_are_where_the_readme_says(self):
        listed = readme_files()
        for name, deb in DEBS.items():
            with self.subTest(package=name):
                self.assertEqual(deb_files(deb), listed.get(name), f"{name}'s files against docs/install.md's table")

    def test_board_programs_in_a_folder_named_c(self):
        tree = self.trees["wavepath-board"]
        for p in ("wavepump", "shotgrab"):
            with self.subTest(program=p):
                link = os.path.join(tree, "usr/bin", p)
                self.assertTrue(os.path.islink(link))
                self.assertFalse(os.path.isabs(os.readlink(link)))
                self.assertEqual(os.path.realpath(link), os.path.join(tree, "usr/lib/wavepath/c", p))
                self.assertTrue(common.exe_is_streamer("/usr/lib/wavepath/c/wavepump"))
                with open(os.path.realpath(link), "rb") as f:
                    head = f.read(20)
                self.assertEqual(head[:4], b"\x7fELF")
                self.assertEqual(int.from_bytes(head[18:20], "little"), 40, "an ARM program (e_machine 40)")

    def pages(self):
        pages = {}
        for tree in self.trees.values():
            for path in glob.glob(os.path.join(tree, "usr/share/man/man1/*.1.gz")):
                pages[os.path.basename(path)[:-len(".1.gz")]] = path
        return pages

    def render(self, page):
        # neither hyphenated nor justified, so that every option stands whole; groff's hyphens and
        # minus signs read as the ASCII they are typed as
        r = run(["man", "--nh", "--nj", "-l", page], env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.replace("\u2010", "-").replace("\u2212", "-")

    def test_man_pages_render_without_warnings(self):
        pages = self.pages()
        self.assertEqual(sorted(pages), sorted(PROGRAMS))
        for prog, page in pages.items():
            with self.subTest(page=prog):
                with gzip.open(page) as f:
                    self.assertTrue(f.read().startswith(b".TH "))
                # groff's own warnings, as lintian asks for them
                r = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                        env=dict(os.environ, LC_ALL="C.UTF-8"))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                text = self.render(page)
                self.assertRegex(text, rf"NAME\n +{re.escape(prog)} - \S")
                see_also = text[text.index("\nSEE ALSO\n"):]
                for other in PROGRAMS:
                    if other != prog:
                        self.assertIn(f"{other}(1)", see_also)

    def help_text(self, prog):
        tree = self.trees["wavepath" if prog not in ("wavepump", "shotgrab") else "wavepath-board"]
        if prog in ("wavepump", "shotgrab"):
            cmd = [*QEMU_ARM, os.path.join(tree, "usr/lib/wavepath/c", prog)]
        else:
            cmd = [os.path.join(tree, "usr/bin", prog)]
        if prog == "wavetool":
            commands = ("check", "info", "csv", "plot", "meta", "summary", "prune", "cut", "find")
            return "".join(run([*cmd, c, "--help"]).stdout for c in commands) + \
                run([*cmd, "--help"]).stdout
        if prog == "wavepump":
            return run(cmd).stdout  # its usage line, with no arguments
        if prog == "wavepath-server":
            return ""
        return run([*cmd, "--help"]).stdout

    def test_man_pages_name_every_option_of_the_help(self):
        pages = self.pages()
        for prog in PROGRAMS:
            with self.subTest(program=prog):
                text = self.render(pages[prog])
                help_text = self.help_text(prog)
                for opt in long_options(help_text):
                    self.assertIn(opt, text, f"{prog} --help names {opt}, its page does not")
                if prog == "wavepump":
                    self.assertEqual(help_text, "<host> <port> <send_min_len>\n")
                    self.assertIn("wavepump host port send_min_len", text)
                elif prog == "shotgrab":
                    for param in re.findall(r"--(\w+)=NUM", help_text):
                        self.assertIn(f"--{param}=NUM", text)
                    self.assertGreater(len(long_options(help_text)), 6)
                elif prog != "wavepath-server":
                    self.assertGreater(len(long_options(help_text)), 1)


class Installed(unittest.TestCase):
    """Both packages installed by dpkg into scratch roots, maintainer scripts and all, then purged."""

    @classmethod
    def setUpClass(cls):
        cls.root = new_root()
        # the service manager's own units, which verify resolves the units' dependencies against
        shutil.copytree("/lib/systemd/system", os.path.join(cls.root, "lib/systemd/system"), symlinks=True)
        os.makedirs(os.path.join(cls.root, "var/lib"), exist_ok=True)
        r = dpkg(cls.root, "-i", DEBS["wavepath"])
        if r.returncode != 0:
            raise AssertionError("dpkg -i wavepath: " + r.stdout + r.stderr)
        cls.board_root = new_root()
        r = dpkg(cls.board_root, "--force-architecture", "-i", DEBS["wavepath-board"])
        if r.returncode != 0:
            raise AssertionError("dpkg -i wavepath-board: " + r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        for r in (cls.root, cls.board_root):
            shutil.rmtree(r, ignore_errors=True)

    def path(self, p):
        return os.path.join(self.root, p.lstrip("/"))

    def passwd(self, name):
        for line in common.read(self.path("/etc/passwd")).splitlines():
            f = line.split(":")
            if f[0] == name:
                return f
        return None

    def test_1_scripts_made_user_state_folder_and_enabled_the_socket(self):
        user = self.passwd("wavepath")
        self.assertIsNotNone(user, "no user wavepath")
        self.assertEqual(user[5:], ["/var/lib/wavepath", "/usr/sbin/nologin"])
        self.assertNotEqual(user[2], "0")
        st = os.stat(self.path("/var/lib/wavepath"))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (int(user[2]), int(user[3]), 0o750))
        wants = self.path("/etc/systemd/system/sockets.target.wants/wavepath-server.socket")
        self.assertEqual(os.readlink(wants), "/usr/lib/systemd/system/wavepath-server.socket")
        self.assertEqual(glob.glob(self.path("/etc/systemd/system/*/wavepath-view.service")), [],
                         "the viewer is enabled")
        self.assertEqual(glob.glob(self.path("/etc/systemd/system/*/wavepath-prune.*")), [],
                         "retention is on without the administrator")
        status = dpkg(self.root, "-s", "wavepath").stdout
        self.assertIn("Status: install ok installed", status)
        self.assertRegex(status, r"Conffiles:\n /etc/default/wavepath-server [0-9a-f]{32}\n")
        # the settings are there, all commented out
        settings = common.read(self.path("/etc/default/wavepath-server"))
        for key in ("SERVER_SIDECAR", "SERVER_MINMAX"):
            self.assertRegex(settings, rf"(?m)^#{key}=1$")
        self.assertRegex(settings, r"(?m)^#PRUNE_OPTIONS=--keep-days \d+ --min-free \d+%$")
        self.assertEqual([l for l in settings.splitlines() if l and not l.startswith("#")], [])

    def test_1b_upgrade_keeps_the_administrators_choice(self):
        wants = self.path("/etc/systemd/system/sockets.target.wants/wavepath-server.socket")
        try:
            run(["systemctl", f"--root={self.root}", "disable", "wavepath-server.socket"], check=True)
            self.assertFalse(os.path.lexists(wants))
            r = dpkg(self.root, "-i", DEBS["wavepath"])  # the same version again: configure with the old one
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertFalse(os.path.lexists(wants), "an upgrade enabled a socket the administrator disabled")
            self.assertEqual(sum(1 for l in common.read(self.path("/etc/passwd")).splitlines()
                                 if l.startswith("wavepath:")), 1)
        finally:
            run(["systemctl", f"--root={self.root}", "enable", "wavepath-server.socket"], check=True)
        self.assertTrue(os.path.islink(wants))

    def test_2_units_verify_against_the_installed_programs(self):
        for unit in UNITS:
            with self.subTest(unit=unit):
                # the units' Documentation= pages are looked up in the root's own manual
                r = run(["systemd-analyze", "verify", f"--root={self.root}", unit], cwd=self.root,
                        env=dict(os.environ, MANPATH=self.path("/usr/share/man")))
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        service = common.read(self.path("/usr/lib/systemd/system/wavepath-server.service"))
        for line in ("ExecStart=/usr/bin/wavepath-server", "KillMode=process", "StateDirectory=wavepath",
                     "WorkingDirectory=%S/wavepath", "User=wavepath",
                     "EnvironmentFile=-/etc/default/wavepath-server"):
            self.assertIn(f"\n{line}\n", service)
        self.assertIn("\nListenStream=0.0.0.0:6000\n", common.read(self.path("/usr/lib/systemd/system/"
                                                                                "wavepath-server.socket")))
        view = common.read(self.path("/usr/lib/systemd/system/wavepath-view.service"))
        # the retention policy of the receiver's settings, as one word, so that the page tells its time
        self.assertIn("\nExecStart=/usr/bin/waveview --bind 127.0.0.1 --port 8080 --retention=${PRUNE_OPTIONS} "
                      "%S/wavepath\n", view)
        self.assertIn("\nEnvironmentFile=-/etc/default/wavepath-server\n", view)
        # the recordings only for those who may read the token, made beside them in their group
        self.assertIn("\nEnvironment=WAVEVIEW_TOKEN_FILE=%S/wavepath/view-token\n", view)
        self.assertIn("\nExecStartPre=+/usr/bin/waveview --make-token\n", view)
        self.assertNotIn("ReadWritePaths", view)
        prune = common.read(self.path("/usr/lib/systemd/system/wavepath-prune.service"))
        for line in ("ExecStart=/usr/bin/wavetool prune $PRUNE_OPTIONS %S/wavepath", "User=wavepath",
                     "StateDirectory=wavepath", "EnvironmentFile=-/etc/default/wavepath-server"):
            self.assertIn(f"\n{line}\n", prune)
        self.assertIn("\nOnUnitActiveSec=15min\n", common.read(self.path("/usr/lib/systemd/system/"
                                                                         "wavepath-prune.timer")))

    def test_2b_installed_receiver_under_socket_activation(self):
        """The installed receiver started as the socket unit starts it: systemd's own tool holds the
        port and hands it over on the first connection; the stream is stored byte-exact."""
        port = common.free_port()
        work = tempfile.mkdtemp(prefix="activated-")
        self.addCleanup(shutil.rmtree, work, True)
        out = os.path.join(work, "out")
        with open(out, "wb") as f:
            p = subprocess.Popen(["systemd-socket-activate", "-l", f"127.0.0.1:{port}",
                                  self.path("/usr/bin/wavepath-server")], cwd=work, stdout=f,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
        common.wait_for(lambda: "Listening on" in common.read(out), what="the socket held")
        data = os.urandom(300001)
        with socket.create_connection(("127.0.0.1", port)) as c:
            c.sendall(data)
        common.wait_for(lambda: "[+] File Written: " in common.read(out), timeout=60, what="the stream stored")
        self.assertIn("[+] Listening on the socket handed over by the service manager.\n", common.read(out))
        name, = [f for f in os.listdir(work) if f.endswith(".bin")]
        self.assertTrue(common.read(os.path.join(work, name), "rb") == common.sign_extend_reference(data))

    def test_3_exposure(self):
        measured = {}
        for unit in ("wavepath-server.service", "wavepath-view.service"):
            r = run(["systemd-analyze", "security", "--offline=true", f"--root={self.root}", "--no-pager", unit],
                    cwd=self.root)
            m = re.search(rf"Overall exposure level for {re.escape(unit)}: ([0-9.]+)", r.stdout)
            self.assertIsNotNone(m, r.stdout + r.stderr)
            measured[unit] = float(m.group(1))
            sys.stderr.write(f"exposure of {unit}: {m.group(1)}\n")
            self.assertLessEqual(measured[unit], 1.0, r.stdout)
        # retention deletes recordings: hardened as the receiver is
        r = run(["systemd-analyze", "security", "--offline=true", f"--root={self.root}", "--no-pager",
                 "wavepath-prune.service"], cwd=self.root)
        m = re.search(r"Overall exposure level for wavepath-prune\.service: ([0-9.]+)", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        sys.stderr.write(f"exposure of wavepath-prune.service: {m.group(1)}\n")
        self.assertLessEqual(float(m.group(1)), measured["wavepath-server.service"], r.stdout)
        m = re.search(r"rates the receiver's exposure ([0-9.]+) and the viewer's ([0-9.]+)",
                      re.sub(r"\s+", " ", installing_section()))
        self.assertIsNotNone(m, "docs/install.md's Installing does not give the exposure")
        self.assertEqual((float(m.group(1)), float(m.group(2))),
                         (measured["wavepath-server.service"], measured["wavepath-view.service"]),
                         "docs/install.md's figures are not the measured ones")

    def test_4_board_package_installed(self):
        link = os.path.join(self.board_root, "usr/bin/wavepump")
        self.assertEqual(os.readlink(link), "../lib/wavepath/c/wavepump")
        self.assertTrue(os.path.isfile(os.path.realpath(link)))
        self.assertIn("Status: install ok installed", dpkg(self.board_root, "-s", "wavepath-board").stdout)

    def test_5_purge(self):
        r = dpkg(self.root, "--purge", "wavepath")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.lexists(self.path("/etc/systemd/system/sockets.target.wants/"
                                                   "wavepath-server.socket")))
        self.assertFalse(os.path.exists(self.path("/usr/bin/wavepath-server")))
        self.assertFalse(os.path.exists(self.path("/etc/default/wavepath-server")))
        # the recordings and their owner are the measurements', not the package's
        self.assertTrue(os.path.isdir(self.path("/var/lib/wavepath")))
        self.assertIsNotNone(self.passwd("wavepath"))
        r = dpkg(self.board_root, "--purge", "wavepath-board")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.lexists(os.path.join(self.board_root, "usr/bin/wavepump")))


class MakeInstall(unittest.TestCase):
    """make install into a scratch folder, and the programs installed there on the simulated board."""

    PREFIX = "/usr/local"

    @classmethod
    def setUpClass(cls):
        cls.dest = tempfile.mkdtemp(prefix="install-")
        r = run(["make", "--no-print-directory", "install", f"PREFIX={cls.PREFIX}", f"DESTDIR={cls.dest}"],
                cwd=ROOT, timeout=1800)
        if r.returncode != 0:
            raise AssertionError("make install: " + r.stdout[-3000:] + r.stderr[-3000:])
        cls.bin = os.path.join(cls.dest, cls.PREFIX.lstrip("/"), "bin")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest, ignore_errors=True)

    def path(self, p):
        return os.path.join(self.dest, self.PREFIX.lstrip("/"), p)

    def test_layout(self):
        expected = ["bin/wavepath-server", "bin/wavetool", "bin/waveview", "bin/boardsim",
                    "lib/wavepath/c/wavepump", "lib/wavepath/c/shotgrab",
                    "lib/systemd/system/wavepath-server.socket", "lib/systemd/system/wavepath-server.service",
                    "lib/systemd/system/wavepath-view.service", "lib/systemd/system/wavepath-prune.service",
                    "lib/systemd/system/wavepath-prune.timer", "lib/sysusers.d/wavepath.conf",
                    "etc/default/wavepath-server", "share/doc/wavepath/README.md", "share/doc/wavepath/LICENSE",
                    "share/doc/wavepath/docs/install.md"]
        expected += [f"share/man/man1/{p}.1.gz" for p in PROGRAMS]
        for p in expected:
            with self.subTest(path=p):
                self.assertTrue(os.path.isfile(self.path(p)), p)
        for p in ("wavepump", "shotgrab"):
            self.assertEqual(os.readlink(self.path(f"bin/{p}")), f"../lib/wavepath/c/{p}")
        self.assertFalse(os.path.lexists(self.path("bin/server")), "a bare server in bin/")
        # the receiver is the program of the build tree under its installed name
        self.assertEqual(common.read(self.path("bin/wavepath-server"), "rb"),
                         common.read(os.path.join(ROOT, "build-programs", "bin", "server"), "rb"))
        # the units name what was installed, under this prefix
        service = common.read(self.path("lib/systemd/system/wavepath-server.service"))
        self.assertIn(f"\nExecStart={self.PREFIX}/bin/wavepath-server\n", service)
        self.assertIn(f"\nEnvironmentFile=-{self.PREFIX}/etc/default/wavepath-server\n", service)
        self.assertIn(f"\nExecStart={self.PREFIX}/bin/wavetool prune $PRUNE_OPTIONS %S/wavepath\n",
                      common.read(self.path("lib/systemd/system/wavepath-prune.service")))
        self.assertIn(f"\nExecStart={self.PREFIX}/bin/waveview ",
                      common.read(self.path("lib/systemd/system/wavepath-view.service")))
        self.assertEqual(common.read(self.path("share/doc/wavepath/LICENSE")), common.read(os.path.join(ROOT, "LICENSE")))

    def test_other_prefix_refused(self):
        other = tempfile.mkdtemp(prefix="install-other-")
        try:
            r = run(["cmake", "--install", os.path.join(ROOT, "build-programs"), "--prefix", "/opt/elsewhere"],
                    env=dict(os.environ, DESTDIR=other))
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(f"this tree was configured for the prefix {self.PREFIX}", r.stdout + r.stderr)
            self.assertEqual(os.listdir(other), [], "files installed before the refusal")
        finally:
            shutil.rmtree(other, ignore_errors=True)

    @common.faithful()
    def test_shotgrab_finds_wavepump_started_through_its_link(self):
        foreign = common.foreign_streamer()
        if foreign:
            self.skipTest(f"a streamer of someone else's runs ({foreign}): shotgrab rightly refuses beside it")
        common.HOST_BIN = self.bin  # boardsim and wavetool as installed
        work = tempfile.mkdtemp(prefix="installed-")
        port = common.free_port()
        server = pump = None
        try:
            with open(os.path.join(work, "server.out"), "wb") as out:
                server = subprocess.Popen([os.path.join(self.bin, "wavepath-server")], cwd=work, stdout=out,
                                          stderr=subprocess.STDOUT, env=dict(os.environ, SERVER_PORT=str(port)))
            common.wait_for(lambda: "[+] Listening....\n" in common.read(os.path.join(work, "server.out")),
                            what="wavepath-server listening")
            with common.Board("--pattern", "counter", "--dec", "1024") as streamed, \
                    common.Board("--stream-cmd", "0", "--dec", "64") as captured:
                grab = [os.path.join(self.bin, "shotgrab"), "--NumDat=100", "--TrgDelay=16383"]
                before = run(grab, env=captured.env(), text=False, timeout=60)
                self.assertEqual(before.returncode, 0, before.stderr)
                self.assertEqual(len(before.stdout), 4 * 100 + 12)

                pump = subprocess.Popen([os.path.join(self.bin, "wavepump"), "127.0.0.1", str(port), "256"],
                                        env=streamed.env(), stderr=subprocess.PIPE, text=True)
                common.wait_for(lambda: "[+] New incoming connection" in common.read(os.path.join(work, "server.out")),
                                what="the stream")
                self.assertEqual(os.readlink(f"/proc/{pump.pid}/exe"),
                                 os.path.join(self.dest, "usr/local/lib/wavepath/c/wavepump"))
                during = run(grab, env=captured.env(), timeout=60)
                self.assertEqual(during.returncode, 1)
                self.assertEqual(during.stderr,
                                 "shotgrab: c/streaming está corriendo (Prepare Streaming): detenerlo antes\n")
                self.assertEqual(captured.reg("StreamCmd"), 0, "the refusal touched the scope")

                pump.send_signal(signal.SIGTERM)
                err = pump.communicate(timeout=60)[1]
                self.assertEqual(pump.returncode, 0, err)
                common.wait_for(lambda: "[+] File Written: " in common.read(os.path.join(work, "server.out")),
                                what="the stream stored")
            files = [f for f in os.listdir(work) if f.endswith(".bin")]
            self.assertEqual(len(files), 1)
            rep = common.check(os.path.join(work, files[0]))
            self.assertEqual(rep["status"], 0, rep["text"])
            self.assertEqual(rep["words"], common.final_stats(err)["samples"])
        finally:
            for p in (pump, server):
                if p and p.poll() is None:
                    p.kill()
                    p.wait()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
