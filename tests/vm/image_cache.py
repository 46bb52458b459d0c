"""Where the guest image is kept ($MORROW_VM_CACHE, else
~/.cache/morrow/vm) and how it is found or built (image.sh)."""
import os
import shutil
import subprocess

CACHE = os.environ.get("MORROW_VM_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "morrow", "vm")
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "image.sh")


def cached():
    """The image's directory, or None when it is not built yet."""
    result = subprocess.run(["bash", SCRIPT, "--cached", CACHE], stdout=subprocess.PIPE, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def image():
    """The image's directory, built when it is not cached; None when it
    cannot be built here, with the reason printed."""
    found = cached()
    if found:
        return found
    if os.geteuid() != 0 or not shutil.which("debootstrap"):
        print("skipped: no guest image is cached and building one needs root and debootstrap")
        return None
    return subprocess.run(["bash", SCRIPT, CACHE], stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
