#!/usr/bin/python3
"""The .deb on this machine: installed with dpkg, used through the installed
programs (on a temporary schedule, MORROW_STORE), its unit known to
systemctl, removed keeping /var/lib/morrow, purged without it, and the
machine left as it was found. The service is never started: where systemd
runs, a policy-rc.d that refuses every start is in place while the package
is installed; where it does not, the maintainer scripts start nothing.

usage: package_test.py DEB_DIR VERSION"""
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

DEB_DIR, VERSION = sys.argv[1:3]
del sys.argv[1:3]

STATE = "/var/lib/morrow"
POLICY = "/usr/sbin/policy-rc.d"
# Where enabling a unit leaves traces.
WATCHED = ["/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
           "/var/lib/systemd/deb-systemd-helper-masked", "/usr/lib/tmpfiles.d", STATE]
SYSTEMD_RUNS = os.path.isdir("/run/systemd/system")


def snapshot():
    """Every path under the watched places, with its link target or content digest."""
    seen = {}
    for top in WATCHED:
        paths = [top] if not os.path.isdir(top) or os.path.islink(top) else \
            [os.path.join(d, n) for d, dirs, files in os.walk(top) for n in dirs + files] + [top]
        for path in paths:
            if os.path.islink(path):
                seen[path] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    seen[path] = hashlib.sha256(f.read()).hexdigest()
            elif os.path.isdir(path):
                seen[path] = "dir"
    return seen


def status():
    """dpkg's state of the package: "installed", "config-files", ..., or
    "not-installed" when dpkg does not know it."""
    run = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "morrow"], capture_output=True, text=True)
    return run.stdout.split()[2] if run.returncode == 0 and run.stdout.strip() else "not-installed"


def run(*argv, env=None):
    return subprocess.run(argv, capture_output=True, text=True, env=env)


class Package(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package needs root")
        if status() != "not-installed":
            self.skipTest("dpkg knows morrow on this machine already (" + status() + "); that is not ours to change")
        if os.path.exists(STATE):
            self.skipTest(STATE + " exists: purging the package would delete this machine's schedule")
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.deb = os.path.join(DEB_DIR, f"morrow_{VERSION}_{arch}.deb")
        self.assertEqual(glob.glob(os.path.join(DEB_DIR, "morrow_*.deb")), [self.deb])
        self.before = snapshot()
        if SYSTEMD_RUNS:
            self.guard_policy()
        self.addCleanup(self.purge_if_installed)

    def guard_policy(self):
        """Installs a policy-rc.d refusing every action (101) for the test's
        length; the one in place, if any, comes back after."""
        kept = None
        if os.path.lexists(POLICY):
            kept = tempfile.mkdtemp()
            shutil.move(POLICY, kept)
        with open(POLICY, "w") as f:
            f.write("#!/bin/sh\n# morrow's package test: start nothing.\nexit 101\n")
        os.chmod(POLICY, 0o755)

        def restore():
            os.remove(POLICY)
            if kept:
                shutil.move(os.path.join(kept, "policy-rc.d"), POLICY)
                os.rmdir(kept)
        self.addCleanup(restore)

    def purge_if_installed(self):
        if status() != "not-installed":
            run("dpkg", "--purge", "morrow")

    def dpkg(self, *argv):
        done = run("dpkg", *argv)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_install_use_remove_purge(self):
        self.dpkg("-i", self.deb)
        self.assertEqual(status(), "installed")
        files = set(run("dpkg", "-L", "morrow").stdout.split("\n"))
        for path in ["/usr/bin/morrowset", "/usr/bin/morrowclear", "/usr/bin/morrowlist", "/usr/sbin/morrowd",
                     "/usr/lib/systemd/system/morrowd.service", "/usr/lib/tmpfiles.d/morrow.conf",
                     "/usr/share/man/man1/morrowset.1.gz", "/usr/share/man/man8/morrowd.8.gz",
                     "/usr/share/bash-completion/completions/morrowset"]:
            self.assertIn(path, files)
        # The tmpfiles.d entry made the schedule's directory at install.
        self.assertEqual(oct(os.stat(STATE).st_mode & 0o7777), "0o755")

        with tempfile.TemporaryDirectory() as scratch:
            env = dict(os.environ, MORROW_STORE=os.path.join(scratch, "schedule.db"))
            self.assertEqual(run("/usr/bin/morrowset", "-n", "package test", "wake", "60", env=env).returncode, 0)
            listed = json.loads(run("/usr/bin/morrowlist", "--json", env=env).stdout)
            self.assertEqual([(e["eventtype"], e["scheduledby"]) for e in listed], [("wake", "package test")])
            self.assertEqual(run("/usr/bin/morrowclear", "-n", "package test", "all", env=env).returncode, 0)
            self.assertEqual(json.loads(run("/usr/bin/morrowlist", "--json", env=env).stdout), [])
        self.assertEqual(os.listdir(STATE), [])  # the machine's schedule was never touched

        self.assertEqual(run("man", "-w", "morrowd").stdout.strip(), "/usr/share/man/man8/morrowd.8.gz")
        if SYSTEMD_RUNS:
            self.assertEqual(run("systemctl", "show", "-p", "LoadState", "--value", "morrowd.service").stdout.strip(),
                             "loaded")
            self.assertEqual(run("systemctl", "is-enabled", "morrowd.service").stdout.strip(), "enabled")
            self.assertNotEqual(run("systemctl", "is-active", "morrowd.service").stdout.strip(), "active")
        else:
            # No systemd to ask: systemctl reads the unit files offline.
            self.assertEqual(run("systemctl", "--root=/", "is-enabled", "morrowd.service").stdout.strip(), "enabled")

        self.dpkg("--remove", "morrow")
        self.assertEqual(status(), "config-files")
        self.assertTrue(os.path.isdir(STATE), "removal keeps the schedule's directory")
        self.dpkg("--purge", "morrow")
        self.assertEqual(status(), "not-installed")
        self.assertFalse(os.path.exists(STATE))
        self.assertEqual(snapshot(), self.before)


if __name__ == "__main__":
    unittest.main()
