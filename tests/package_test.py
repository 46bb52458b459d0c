#!/usr/bin/python3
"""The .deb installed with dpkg, used through the installed programs (on a
temporary schedule, MORROW_STORE), its unit known to systemctl, removed
keeping the schedule's directory, purged without it, and the tree left as
it was found.

All of it happens in a scratch root: the test runs itself again in a
private mount namespace where /etc, /usr and /var are overlays on a
temporary directory and no running systemd can be seen, so nothing the
package or dpkg writes reaches this machine, its schedule or its service
manager, and the maintainer scripts start nothing.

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

# Set in the scratch root to the directory that holds its overlays.
SCRATCH = os.environ.get("MORROW_PACKAGE_SCRATCH")
# Where enabling a unit leaves traces; the schedule's directory joins them.
WATCHED = ["/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
           "/var/lib/systemd/deb-systemd-helper-masked", "/usr/lib/tmpfiles.d"]
# The trees the scratch root lays over this machine's.
OVERLAID = ["etc", "usr", "var"]
# Exits with NO_SCRATCH_ROOT when the overlays cannot be made.
NO_SCRATCH_ROOT = 77
MOUNT_SCRATCH_ROOT = f"""
for top in {" ".join(OVERLAID)}; do
  mkdir -p "$MORROW_PACKAGE_SCRATCH/$top/upper" "$MORROW_PACKAGE_SCRATCH/$top/work" &&
  mount -t overlay overlay -o "lowerdir=/$top,upperdir=$MORROW_PACKAGE_SCRATCH/$top/upper,workdir=$MORROW_PACKAGE_SCRATCH/$top/work" "/$top" ||
  exit {NO_SCRATCH_ROOT}
done
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd || exit {NO_SCRATCH_ROOT}; fi
exec "$@"
"""


def in_scratch_root():
    """Runs this test again inside the scratch root and answers its status;
    None when no scratch root can be made here."""
    scratch = tempfile.mkdtemp(prefix="morrow-package-")
    try:
        env = dict(os.environ, MORROW_PACKAGE_SCRATCH=scratch)
        argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT_SCRATCH_ROOT, "sh",
                sys.executable, os.path.abspath(__file__), DEB_DIR, VERSION] + sys.argv[1:]
        try:
            code = subprocess.run(argv, env=env).returncode
        except FileNotFoundError:
            return None
        return None if code == NO_SCRATCH_ROOT else code
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def scratch_root_mounted():
    """Whether this process sees /etc, /usr and /var as the overlays whose
    upper layers lie in SCRATCH, so that whatever dpkg and the package
    write lands there and not on this machine."""
    overlays = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            rest = fields[fields.index("-") + 1:]
            # A later mount on the same point hides the earlier ones.
            overlays[fields[4]] = rest[2].split(",") if rest[0] == "overlay" else []
    return all(f"upperdir={SCRATCH}/{top}/upper" in overlays.get("/" + top, []) for top in OVERLAID)


def schedule_directory(deb):
    """The schedule's directory, as the package's tmpfiles.d entry makes it."""
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    conf = subprocess.run(["tar", "-xO", "./usr/lib/tmpfiles.d/morrow.conf"], input=tar, capture_output=True,
                          check=True).stdout.decode()
    return next(line.split()[1] for line in conf.splitlines() if line.startswith("d "))


def snapshot(places):
    """Every path under the places, with its link target or content digest."""
    seen = {}
    for top in places:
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
        if not SCRATCH:
            self.skipTest("needs root and overlay mounts in a private mount namespace for a scratch root")
        if not scratch_root_mounted():
            self.skipTest("/etc, /usr and /var are not overlays on " + SCRATCH + "; nothing is installed")
        if status() != "not-installed":
            self.skipTest("dpkg knows morrow already (" + status() + "); the test wants a root without it")
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.deb = os.path.join(DEB_DIR, f"morrow_{VERSION}_{arch}.deb")
        self.assertEqual(glob.glob(os.path.join(DEB_DIR, "morrow_*.deb")), [self.deb])
        self.state = schedule_directory(self.deb)
        if os.path.exists(self.state):
            self.skipTest(self.state + " exists already; the test wants a root without it")
        self.watched = WATCHED + [self.state]
        self.before = snapshot(self.watched)
        self.addCleanup(self.purge_if_installed)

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
        for path in ["/usr/bin/morrowset", "/usr/bin/morrowclear", "/usr/bin/morrowlist", "/usr/bin/morrowrepeat",
                     "/usr/sbin/morrowd", "/usr/lib/systemd/system/morrowd.service", "/usr/lib/tmpfiles.d/morrow.conf",
                     "/usr/share/man/man1/morrowset.1.gz", "/usr/share/man/man1/morrowrepeat.1.gz",
                     "/usr/share/man/man8/morrowd.8.gz", "/usr/share/bash-completion/completions/morrowset",
                     "/usr/share/bash-completion/completions/morrowrepeat"]:
            self.assertIn(path, files)
        # The tmpfiles.d entry made the schedule's directory at install, in
        # the scratch root's upper layer.
        self.assertEqual(oct(os.stat(self.state).st_mode & 0o7777), "0o755")
        self.assertTrue(os.path.isdir(os.path.join(SCRATCH, "var", "upper", os.path.relpath(self.state, "/var"))))

        with tempfile.TemporaryDirectory() as scratch:
            env = dict(os.environ, MORROW_STORE=os.path.join(scratch, "schedule.db"))
            self.assertEqual(run("/usr/bin/morrowset", "-n", "package test", "wake", "60", env=env).returncode, 0)
            listed = json.loads(run("/usr/bin/morrowlist", "--json", env=env).stdout)
            self.assertEqual([(e["eventtype"], e["scheduledby"]) for e in listed], [("wake", "package test")])
            self.assertEqual(run("/usr/bin/morrowclear", "-n", "package test", "all", env=env).returncode, 0)
            self.assertEqual(json.loads(run("/usr/bin/morrowlist", "--json", env=env).stdout), [])
            self.assertEqual(run("/usr/bin/morrowrepeat", "-n", "package test", "wake", "Mon..Fri 07:00 UTC",
                                 env=env).returncode, 0)
            rules = json.loads(run("/usr/bin/morrowrepeat", "--list", "--json", env=env).stdout)
            self.assertEqual([(r["eventtype"], r["scheduledby"], r["calendar"]) for r in rules],
                             [("wake", "package test", "Mon..Fri *-*-* 07:00:00 UTC")])
            self.assertEqual(run("/usr/bin/morrowrepeat", "--remove", "all", env=env).returncode, 0)
            self.assertEqual(json.loads(run("/usr/bin/morrowrepeat", "--list", "--json", env=env).stdout), [])
        self.assertEqual(os.listdir(self.state), [])  # the installed programs used MORROW_STORE

        self.assertEqual(run("man", "-w", "morrowd").stdout.strip(), "/usr/share/man/man8/morrowd.8.gz")
        # No service manager can be seen here: systemctl reads the unit files.
        self.assertEqual(run("systemctl", "--root=/", "is-enabled", "morrowd.service").stdout.strip(), "enabled")

        self.dpkg("--remove", "morrow")
        self.assertEqual(status(), "config-files")
        self.assertTrue(os.path.isdir(self.state), "removal keeps the schedule's directory")
        self.dpkg("--purge", "morrow")
        self.assertEqual(status(), "not-installed")
        self.assertFalse(os.path.exists(self.state))
        self.assertEqual(snapshot(self.watched), self.before)


if __name__ == "__main__":
    if not SCRATCH and os.geteuid() == 0:
        code = in_scratch_root()
        if code is not None:
            sys.exit(code)
    unittest.main()
