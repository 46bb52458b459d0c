#!/usr/bin/python3
"""The choice of accelerator on machines this one is not: a /dev/kvm
(a file of the test's) under which QEMU cannot start, or starts and runs
nothing of the guest, means TCG with the reason; one under which the
image's kernel starts means KVM. The stand-ins for KVM are QEMU's own:
an accelerator it does not have, and TCG with the processors held (-S).

usage: accelerator_test.py WORK_DIR
Exits 77 (skipped) when there is no QEMU or no cached image (vm.image
builds it)."""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
from unittest import mock

# The checkout stays as it is: no bytecode cache beside the modules.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accelerator  # noqa: E402
import image_cache  # noqa: E402
from guest import Guest, GuestError  # noqa: E402

WORK = sys.argv.pop(1)
SKIP = 77
TCG = accelerator.ARGUMENTS["tcg"]
# A KVM that cannot run this guest, as seen from QEMU: it starts, reports
# the guest running, and the guest shows nothing.
SILENT = TCG + ["-S"]
UNSTARTABLE = ["-machine", "pc,accel=nonesuch", "-cpu", "max"]


class Choice(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=WORK)
        self.addCleanup(shutil.rmtree, self.dir)
        self.device = os.path.join(self.dir, "kvm")
        with open(self.device, "w"):
            pass

    def choose(self, candidate, environ=None, device=None, limit=accelerator.PROBE_LIMIT):
        return accelerator.choose(IMAGE, os.path.join(self.dir, "probe"), environ=environ or {},
                                  device=device or self.device, candidate=candidate, limit=limit)

    def test_a_kvm_that_runs_nothing_of_the_guest_means_tcg(self):
        start = time.monotonic()
        name, reason = self.choose(SILENT, limit=3)
        self.assertEqual(name, "tcg")
        self.assertRegex(reason, r"is there, but a probe under KVM failed: its guest showed 0 bytes on its console "
                                 r"in 3 s")
        self.assertLess(time.monotonic() - start, 3 + 10)

    def test_a_kvm_qemu_cannot_start_means_tcg_with_qemus_words(self):
        name, reason = self.choose(UNSTARTABLE)
        self.assertEqual(name, "tcg")
        self.assertRegex(reason, r"QEMU exited with status 1: .*nonesuch")

    def test_a_kvm_the_kernel_starts_under_means_kvm(self):
        # TCG standing in for a working KVM, with a bound TCG can keep on
        # a busy machine.
        name, reason = self.choose(TCG, limit=120)
        self.assertEqual(name, "kvm", reason)
        self.assertRegex(reason, r"^a probe guest started its kernel under KVM in [0-9.]+ s$")

    def test_no_device_means_tcg_without_a_probe(self):
        self.assertEqual(self.choose(UNSTARTABLE, device=os.path.join(self.dir, "none")),
                         ("tcg", f"there is no {self.dir}/none"))

    def test_either_can_be_forced_and_nothing_else(self):
        for name in ("kvm", "tcg"):
            self.assertEqual(self.choose(UNSTARTABLE, environ={accelerator.VARIABLE: name},
                                         device=os.path.join(self.dir, "none")),
                             (name, "forced by MORROW_VM_ACCEL"))
        with self.assertRaisesRegex(GuestError, "MORROW_VM_ACCEL=xen: use kvm or tcg"):
            self.choose(UNSTARTABLE, environ={accelerator.VARIABLE: "xen"})

    # Decided once per run: vm.image decides afresh and keeps the choice,
    # each scenario takes it; the variable wins over a kept choice.
    def test_the_choice_is_kept_for_the_run(self):
        record = os.path.join(self.dir, "accelerator.json")
        probe_dir = os.path.join(self.dir, "probe")
        with mock.patch.dict(os.environ, {accelerator.VARIABLE: "tcg"}):
            self.assertEqual(accelerator.for_this_run(record, IMAGE, probe_dir, fresh=True),
                             ("tcg", "forced by MORROW_VM_ACCEL"))
        with open(record, "w") as f:
            json.dump({"name": "kvm", "reason": "kept"}, f)
        with mock.patch.dict(os.environ):
            os.environ.pop(accelerator.VARIABLE, None)
            self.assertEqual(accelerator.for_this_run(record, IMAGE, probe_dir), ("kvm", "kept"))
        with mock.patch.dict(os.environ, {accelerator.VARIABLE: "tcg"}):
            self.assertEqual(accelerator.for_this_run(record, IMAGE, probe_dir), ("tcg", "forced by MORROW_VM_ACCEL"))
        with open(record) as f:
            self.assertEqual(json.load(f), {"name": "tcg", "reason": "forced by MORROW_VM_ACCEL"})


# Forced onto a KVM that runs nothing, a guest never boots: the wait for it
# ends at its limit, not before, and what is known of it is there to show.
class NeverBoots(unittest.TestCase):
    def test_the_boot_wait_ends_at_its_limit_with_the_console_and_qemus_log(self):
        workdir = tempfile.mkdtemp(dir=WORK)
        self.addCleanup(shutil.rmtree, workdir)
        guest = Guest(IMAGE, workdir, SILENT)
        try:
            guest.start()
            start = time.monotonic()
            with self.assertRaisesRegex(GuestError, "the guest agent did not answer within 8 s"):
                guest.wait_booted(8)
            self.assertGreaterEqual(time.monotonic() - start, 8)
            self.assertEqual(guest.status(), "prelaunch")
            self.assertIn(f"guest's files: {workdir}\nconsole (last lines):\n(empty)\nQEMU's log:\n", guest.report())
        finally:
            guest.stop()
        self.assertIsNotNone(guest.process.poll())

if __name__ == "__main__":
    if not shutil.which("qemu-system-x86_64"):
        print("skipped: missing qemu-system-x86_64 (Debian: qemu-system-x86)")
        sys.exit(SKIP)
    IMAGE = image_cache.cached()
    if IMAGE is None:
        print("skipped: no guest image is cached (vm.image builds it)")
        sys.exit(SKIP)
    os.makedirs(WORK, exist_ok=True)
    sys.exit(0 if unittest.main(verbosity=2, exit=False).result.wasSuccessful() else 1)
