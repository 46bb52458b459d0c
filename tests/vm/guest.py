"""A Debian guest under QEMU: booted from the cached image through a
copy-on-write overlay of its own, driven through the QEMU guest agent
(commands with their output, files in), and watched over QMP (run state,
SUSPEND, WAKEUP, SHUTDOWN, the monitor's port I/O).

The guest has no network and no shared folder; its clock is its own and
its RTC follows the host's clock, which nothing here changes."""
import base64
import ctypes
import fcntl
import json
import os
import select
import signal
import socket
import struct
import subprocess
import termios
import threading
import time

# How long a guest may take from QEMU's start (or a reset) until systemd
# has started everything. Under TCG on this project's 2-core machine it
# took 55 to 100 s, and 164 s after a reset, with a parallel build beside
# it (load 8 to 11); twice that, and some.
BOOT_LIMIT = 360


class GuestError(Exception):
    pass


def die_with_parent():
    # QEMU ends with the test, even one killed for running too long.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def qemu_command(accelerator):
    """QEMU's command line up to the machine's own devices, under the
    accelerator's arguments (accelerator.ARGUMENTS)."""
    return ["qemu-system-x86_64", "-nodefaults", "-display", "none", "-vga", "none", *accelerator,
            "-smp", "2", "-m", "1024", "-nic", "none"]


def _connect(path, deadline):
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Qmp:
    """The QEMU machine protocol: commands, and every event kept with the
    host time QEMU stamped on it."""

    def __init__(self, path, timeout=30):
        self._sock = _connect(path, time.monotonic() + timeout)
        self._file = self._sock.makefile("rwb")
        self._lock = threading.Condition()
        self._replies = []
        self.events = []  # (host time, name, data)
        json.loads(self._file.readline())  # the greeting
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.execute("qmp_capabilities")

    def _read(self):
        try:
            for line in self._file:
                message = json.loads(line)
                with self._lock:
                    if "event" in message:
                        stamp = message["timestamp"]
                        self.events.append((stamp["seconds"] + stamp["microseconds"] / 1e6, message["event"],
                                            message.get("data", {})))
                    else:
                        self._replies.append(message)
                    self._lock.notify_all()
        except OSError:
            pass  # QEMU quit
        with self._lock:
            self._replies.append(None)
            self._lock.notify_all()

    def execute(self, command, timeout=30, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        with self._lock:
            self._file.write(json.dumps(request).encode() + b"\n")
            self._file.flush()
            if not self._lock.wait_for(lambda: self._replies, timeout):
                raise GuestError(f"QMP {command}: no answer in {timeout} s")
            reply = self._replies.pop(0)
        if reply is None:
            raise GuestError(f"QMP {command}: QEMU closed the monitor")
        if "error" in reply:
            raise GuestError(f"QMP {command}: {reply['error']}")
        return reply["return"]

    def hmp(self, line):
        return self.execute("human-monitor-command", **{"command-line": line})

    def wait_event(self, name, timeout, start=0):
        """The first event called name at index start or later, with its
        index; None when none comes within timeout seconds."""
        def found():
            for index in range(start, len(self.events)):
                if self.events[index][1] == name:
                    return index
            return None
        with self._lock:
            self._lock.wait_for(lambda: found() is not None, timeout)
            index = found()
            return None if index is None else (index, self.events[index])

    def names(self, start=0):
        with self._lock:
            return [event[1] for event in self.events[start:]]

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()


class Agent:
    """The QEMU guest agent over its virtio-serial port. Requests written
    while the agent is not listening wait in the port and are answered
    later; guest-sync-delimited finds where the answers to this request
    begin.

    Until the agent opens its port QEMU reads nothing from the socket, so
    nothing here waits on writing: requests are queued and written as the
    socket takes them, while waiting for an answer, and a new sync request
    is only queued once QEMU has taken the last one. A guest slow to start
    its agent is waited for, up to the caller's limit."""

    RETRY = 3  # seconds before a sync request the guest took unanswered is sent again

    def __init__(self, path):
        self._sock = _connect(path, time.monotonic() + 30)
        self._sock.setblocking(False)
        self._in = b""
        self._out = b""
        self._id = int(time.time()) % 100000 * 1000

    def close(self):
        self._sock.close()

    def _send(self, request, prefix=b""):
        self._out += prefix + json.dumps(request).encode() + b"\n"

    def _untaken(self):
        """Bytes written to the socket that QEMU has not read yet."""
        return struct.unpack("i", fcntl.ioctl(self._sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]

    def _reply(self, deadline):
        """The agent's next line, read as JSON; None at the deadline. Queued
        requests are written meanwhile, as far as the socket takes them."""
        while b"\n" not in self._in:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            readable, writable, _ = select.select([self._sock], [self._sock] if self._out else [], [], remaining)
            if writable:
                try:
                    self._out = self._out[self._sock.send(self._out):]
                except BlockingIOError:
                    pass
            if readable:
                try:
                    chunk = self._sock.recv(65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    raise GuestError("the guest agent's port closed")
                self._in += chunk
        line, self._in = self._in.split(b"\n", 1)
        line = line.replace(b"\xff", b"").strip()
        return json.loads(line) if line else {}

    def sync(self, timeout):
        """Waits until the agent answers; False when it has not within
        timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self._out and self._untaken() == 0:
                # The last request reached the guest unanswered, or none
                # was sent: ask again. 0xff resets the agent's reader.
                self._id += 1
                self._send({"execute": "guest-sync-delimited", "arguments": {"id": self._id}}, prefix=b"\xff")
            attempt = min(deadline, time.monotonic() + self.RETRY)
            while True:
                reply = self._reply(attempt)
                if reply is None:
                    break
                if reply.get("return") == self._id:
                    return True
        return False

    def execute(self, command, timeout=30, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self._send(request)
        reply = self._reply(time.monotonic() + timeout)
        if reply is None:
            raise GuestError(f"guest agent {command}: no answer in {timeout} s")
        if "error" in reply:
            raise GuestError(f"guest agent {command}: {reply['error']}")
        return reply.get("return")


def _tail(path, lines):
    try:
        with open(path, "rb") as f:
            return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace") or "(empty)"
    except OSError as error:
        return f"({error.strerror})"


class Result:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    def __repr__(self):
        return f"status {self.code}, stdout {self.out!r}, stderr {self.err!r}"


class Guest:
    """One boot of the image. Every file of the run, the overlay and the
    serial console's log among them, is under workdir."""

    def __init__(self, image, workdir, accelerator):
        self.image = image
        self.workdir = workdir
        self.accelerator = accelerator  # accelerator.ARGUMENTS of the chosen one
        self.process = None
        self.qmp = None
        self.agent = None
        self.console = os.path.join(workdir, "console.log")
        self.overlay = os.path.join(workdir, "disk.qcow2")

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.join(self.image, "rootfs.img"), self.overlay], check=True)
        self._boot()

    def _boot(self):
        qmp_path = os.path.join(self.workdir, "qmp.sock")
        agent_path = os.path.join(self.workdir, "agent.sock")
        for path in (qmp_path, agent_path):
            if os.path.exists(path):
                os.unlink(path)
        # The machine is pc (i440fx): S3 suspend and resume work again and
        # again there.
        command = qemu_command(self.accelerator) + [
            "-global", "PIIX4_PM.disable_s3=0",
            "-rtc", "base=utc", "-no-shutdown",
            "-kernel", os.path.join(self.image, "vmlinuz"), "-initrd", os.path.join(self.image, "initrd.img"),
            "-append", "root=/dev/vda rw console=ttyS0 quiet",
            "-drive", f"file={self.overlay},if=virtio,format=qcow2",
            "-serial", f"file:{self.console}",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
            "-chardev", f"socket,id=agent,path={agent_path},server=on,wait=off",
            "-device", "virtio-serial", "-device", "virtserialport,chardev=agent,name=org.qemu.guest_agent.0",
        ]
        with open(os.path.join(self.workdir, "qemu.log"), "ab") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            preexec_fn=die_with_parent)
        deadline = time.monotonic() + 30
        while not (os.path.exists(qmp_path) and os.path.exists(agent_path)):
            if self.process.poll() is not None:
                raise GuestError(f"QEMU exited with status {self.process.returncode}: see {self.workdir}/qemu.log")
            if time.monotonic() > deadline:
                raise GuestError("QEMU made no monitor socket in 30 s")
            time.sleep(0.05)
        self.qmp = Qmp(qmp_path)
        self.agent = Agent(agent_path)

    def wait_booted(self, timeout=BOOT_LIMIT):
        """Waits until systemd has finished starting the system, all of it
        within timeout seconds."""
        deadline = time.monotonic() + timeout
        if not self.agent.sync(timeout):
            raise GuestError(f"the guest agent did not answer within {timeout} s")
        state = self.sh("systemctl is-system-running --wait", check=False,
                        timeout=max(1.0, deadline - time.monotonic())).out.strip()
        if state not in ("running", "degraded"):
            raise GuestError(f"the system is {state}")
        if state == "degraded":
            failed = self.sh("systemctl --failed --no-legend", check=False).out
            raise GuestError(f"units failed at boot: {failed}")

    def tail(self, lines=40):
        return _tail(self.console, lines)

    def report(self):
        """The serial console's last lines and QEMU's own log, for a failure."""
        return (f"guest's files: {self.workdir}\nconsole (last lines):\n{self.tail()}\n"
                f"QEMU's log:\n{_tail(os.path.join(self.workdir, 'qemu.log'), 40)}")

    def run(self, argv, input=None, timeout=60):
        arguments = {"path": argv[0], "arg": argv[1:], "capture-output": True}
        if input is not None:
            arguments["input-data"] = base64.b64encode(input).decode()
        deadline = time.monotonic() + timeout
        pid = self.agent.execute("guest-exec", timeout=timeout, **arguments)["pid"]
        while True:
            status = self.agent.execute("guest-exec-status", timeout=max(1.0, deadline - time.monotonic()), pid=pid)
            if status["exited"]:
                break
            if time.monotonic() > deadline:
                raise GuestError(f"{argv} ran longer than {timeout} s")
            time.sleep(0.05)
        decode = lambda key: base64.b64decode(status.get(key, "")).decode(errors="replace")
        return Result(status.get("exitcode", -status.get("signal", 0)), decode("out-data"), decode("err-data"))

    def sh(self, script, check=True, input=None, timeout=60):
        result = self.run(["/bin/sh", "-c", script], input=input, timeout=timeout)
        if check and result.code != 0:
            raise GuestError(f"{script!r}: {result}")
        return result

    def put(self, path, data):
        self.sh(f"cat > '{path}'", input=data)

    def clock_offset(self):
        """The guest's clock less the host's, in seconds, measured across
        one agent round trip."""
        before = time.time()
        guest = float(self.sh("date +%s.%N").out)
        after = time.time()
        return guest - (before + after) / 2

    def status(self):
        return self.qmp.execute("query-status")["status"]

    def cmos(self, register):
        """One CMOS register read from the host through the monitor's port
        I/O; only while the guest is not running."""
        self.qmp.hmp(f"o /b 0x70 {register:#x}")
        out = self.qmp.hmp("i /b 0x71")
        return int(out.strip().split("=")[-1].strip(), 16)

    def reset(self):
        """Stands in for a power-on: the machine starts again from its disk."""
        self.qmp.execute("system_reset")
        self.qmp.execute("cont")

    def copy_out(self, paths, into):
        """Directories of the guest's disk copied into `into` with debugfs
        while the guest is off, without mounting anything: one copy of the
        disk for all of them."""
        raw = os.path.join(self.workdir, "disk.raw")
        subprocess.run(["qemu-img", "convert", "-U", "-O", "raw", self.overlay, raw], check=True)
        try:
            os.makedirs(into, exist_ok=True)
            for path in paths:
                subprocess.run(["debugfs", "-R", f"rdump {path} {into}", raw], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.unlink(raw)

    def stop(self):
        """Ends QEMU whatever state the guest, its agent and its monitor are
        in: asked to quit, then killed."""
        try:
            if self.agent:
                self.agent.close()
            if self.qmp:
                try:
                    self.qmp.execute("quit", timeout=5)
                except (GuestError, OSError):
                    pass
                self.qmp.close()
        finally:
            if self.process and self.process.poll() is None:
                try:
                    self.process.wait(10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()

