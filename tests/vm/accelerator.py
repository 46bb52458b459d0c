"""Which accelerator the guests run under, decided once per run: KVM only
where a guest makes progress under it, else TCG (software emulation).

A /dev/kvm that root can open proves little: a nested or paravirtual KVM
may start QEMU and then run nothing of the guest, so the guest's console
stays empty while QEMU reports it running. So KVM is tried: the image's
kernel is booted under it with no disk, and it must run through its whole
start, to the panic for want of a root file system, within a bound.
MORROW_VM_ACCEL=kvm or tcg forces either."""
import json
import os
import subprocess
import time

from guest import GuestError, die_with_parent, qemu_command

VARIABLE = "MORROW_VM_ACCEL"
ARGUMENTS = {
    "kvm": ["-machine", "pc,accel=kvm", "-cpu", "host"],
    "tcg": ["-machine", "pc,accel=tcg", "-cpu", "max"],
}
DEVICE = "/dev/kvm"
# The last line of a kernel's start that found no root file system: every
# processor brought up, every built-in driver probed.
END_OF_START = b"VFS: Unable to mount root fs"
# Under TCG the probe took 6 s on this project's 2-core machine with
# nothing of ours beside it, and 16 to 32 s with a parallel build beside
# it (load 7 to 10); a KVM that works runs it several times faster. A KVM
# that runs nothing costs this once per run.
PROBE_LIMIT = 60


def probe(image, workdir, arguments, limit=PROBE_LIMIT):
    """Boots the image's kernel under the given accelerator arguments; None
    when it ran through its start within limit seconds, else why not."""
    os.makedirs(workdir, exist_ok=True)
    console = os.path.join(workdir, "probe-console.log")
    log = os.path.join(workdir, "probe-qemu.log")
    if os.path.exists(console):
        os.unlink(console)
    command = qemu_command(arguments) + [
        "-kernel", os.path.join(image, "vmlinuz"), "-append", "console=ttyS0 panic=-1",
        "-serial", f"file:{console}", "-no-reboot"]
    start = time.monotonic()
    with open(log, "wb") as out:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                   preexec_fn=die_with_parent)
    try:
        while True:
            exited = process.poll() is not None
            shown = _read(console)
            if END_OF_START in shown:
                return None
            if exited:
                said = _read(log).decode(errors="replace").strip().splitlines()
                return f"QEMU exited with status {process.returncode}: {said[-1] if said else '(no message)'}"
            if time.monotonic() - start > limit:
                return (f"its guest showed {len(shown)} bytes on its console in {limit} s "
                        f"and did not finish starting its kernel")
            time.sleep(0.1)
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def choose(image, workdir, environ=os.environ, device=DEVICE, candidate=ARGUMENTS["kvm"], limit=PROBE_LIMIT):
    """(name, reason): the accelerator the guests use and why. The device
    and the arguments tried for KVM are the test's to fake."""
    forced = environ.get(VARIABLE)
    if forced:
        if forced not in ARGUMENTS:
            raise GuestError(f"{VARIABLE}={forced}: use kvm or tcg")
        return forced, f"forced by {VARIABLE}"
    if not os.path.exists(device):
        return "tcg", f"there is no {device}"
    if not os.access(device, os.R_OK | os.W_OK):
        return "tcg", f"{device} is not readable and writable by uid {os.geteuid()}"
    start = time.monotonic()
    why_not = probe(image, workdir, candidate, limit)
    if why_not:
        return "tcg", f"{device} is there, but a probe under KVM failed: {why_not}"
    return "kvm", f"a probe guest started its kernel under KVM in {time.monotonic() - start:.1f} s"


def for_this_run(record, image, workdir, fresh=False):
    """The choice kept in the file record for the scenarios of this run,
    made and kept there when there is none yet or fresh is set (vm.image
    decides once for the run); MORROW_VM_ACCEL overrides it."""
    if not fresh and not os.environ.get(VARIABLE):
        try:
            with open(record) as f:
                kept = json.load(f)
            return kept["name"], kept["reason"]
        except FileNotFoundError:
            pass
    name, reason = choose(image, workdir)
    with open(record + ".new", "w") as f:
        json.dump({"name": name, "reason": reason}, f)
    os.replace(record + ".new", record)
    return name, reason
