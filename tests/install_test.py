#!/usr/bin/python3
"""cmake --install into a temporary DESTDIR, at the prefix the build was
configured with and at /usr (as cpack installs it), and the tree it leaves.

usage: install_test.py BUILD_DIR CONFIGURED_PREFIX"""
import gzip
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD, CONFIGURED = sys.argv[1:3]
del sys.argv[1:3]

PROGRAMS = {"bin/morrowset", "bin/morrowclear", "bin/morrowlist", "bin/morrowrepeat", "sbin/morrowd"}
PAGES = {"share/man/man1/morrowset.1.gz", "share/man/man1/morrowclear.1.gz", "share/man/man1/morrowlist.1.gz",
         "share/man/man1/morrowrepeat.1.gz", "share/man/man8/morrowd.8.gz"}
COMPLETIONS = {"share/bash-completion/completions/" + p
               for p in ("morrowset", "morrowclear", "morrowlist", "morrowrepeat", "morrowd")}
UNIT = "lib/systemd/system/morrowd.service"
TMPFILES = "lib/tmpfiles.d/morrow.conf"
DOCS = {"share/doc/morrow/copyright", "share/doc/morrow/changelog.gz"}


class Install(unittest.TestCase):
    def install(self, prefix):
        destdir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, destdir)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=dict(os.environ, DESTDIR=destdir),
                       check=True, stdout=subprocess.DEVNULL)
        root = destdir + prefix
        installed = {os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(destdir) for f in files}
        return destdir, root, installed

    def test_tree(self):
        for prefix in sorted({CONFIGURED, "/usr"}):
            with self.subTest(prefix=prefix):
                destdir, root, installed = self.install(prefix)
                # Nothing outside the prefix, nothing but these.
                self.assertEqual(installed, PROGRAMS | PAGES | COMPLETIONS | DOCS | {UNIT, TMPFILES})
                for path in installed:
                    mode = stat.S_IMODE(os.stat(os.path.join(root, path)).st_mode)
                    self.assertEqual(mode, 0o755 if path in PROGRAMS else 0o644, path)
                for page in PAGES:
                    with gzip.open(os.path.join(root, page), "rt") as f:
                        self.assertIn(".SH NAME", f.read())
                run = subprocess.run([os.path.join(root, "bin/morrowlist"), "--help"], capture_output=True, text=True)
                self.assertEqual((run.returncode, run.stdout.startswith("usage: morrowlist")), (0, True))

    def test_unit_runs_the_installed_service(self):
        _, root, _ = self.install(CONFIGURED)
        with open(os.path.join(root, UNIT)) as f:
            exec_start = [line.split("=", 1)[1].split()[0] for line in f if line.startswith("ExecStart=")]
        self.assertEqual(exec_start, [os.path.join(CONFIGURED, "sbin/morrowd")])

    def test_tmpfiles_entry_makes_the_schedule_directory(self):
        if os.geteuid() != 0:
            self.skipTest("only root can give the directory to root")
        destdir, root, _ = self.install(CONFIGURED)
        # --root keeps systemd-tmpfiles inside the temporary tree.
        subprocess.run(["systemd-tmpfiles", "--create", "--root=" + destdir, os.path.join(root, TMPFILES)], check=True)
        made = os.stat(os.path.join(destdir, "var/lib/morrow"))
        self.assertTrue(stat.S_ISDIR(made.st_mode))
        self.assertEqual((stat.S_IMODE(made.st_mode), made.st_uid, made.st_gid), (0o755, 0, 0))


if __name__ == "__main__":
    unittest.main()
