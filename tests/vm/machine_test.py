#!/usr/bin/python3
"""The package on a real systemd machine: a Debian guest under QEMU, booted
from a cached image (image.sh) with the freshly built .deb installed, where
morrowd suspends, wakes and powers the machine off for real, its RTC is
read from the host, and its journal is read from the disk after power-off.

usage: machine_test.py DEB_DIR WORK_DIR MORROWLIST SCENARIO
  SCENARIO is image (build the guest image, or find it cached) or the name
  of one of the test classes below. MORROWLIST is the host's build of
  morrowlist, which reads a schedule copied out of a guest that is off.
Exits 77 (skipped) with the reason when this machine cannot run guests.
The image is cached in $MORROW_VM_CACHE, else ~/.cache/morrow/vm."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

# The checkout stays as it is: no bytecode cache beside the modules.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accelerator  # noqa: E402
import image_cache  # noqa: E402
from guest import Guest, GuestError  # noqa: E402

DEB_DIR, WORK, MORROWLIST, SCENARIO = sys.argv[1:5]
del sys.argv[1:5]
SKIP = 77
TOOLS = ["qemu-system-x86_64", "qemu-img", "debugfs", "journalctl"]
# systemd-analyze security's exposure for the unit as shipped (0 best,
# 10 worst), with a little room; more means hardening was lost.
MAX_EXPOSURE = 2.0
GRACE = 60  # the service's default grace window
# From the service's request to QEMU seeing the guest suspended or off is
# the guest's own logind, systemd and kernel at work, slow under TCG on a
# busy machine: with a parallel build beside it, up to 2.4 s for a suspend,
# 6.6 s for a power-off and 13.1 s for one with a user logged in. The
# service's own promptness is read from its journal, to the second.
SUSPEND_LATENCY = 6
POWEROFF_LATENCY = 30
# The scenario's limit, ctest's TIMEOUT for it (tests/CMakeLists.txt), and
# the time kept back from it to report a scenario that overran it and stop
# its guest.
LIMIT = int(os.environ.get("MORROW_VM_LIMIT", "1200"))
REPORT_TIME = 120


def unavailable():
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        return "missing " + ", ".join(missing) + " (Debian: qemu-system-x86 qemu-utils e2fsprogs systemd)"
    return None


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(t))


def local(t):
    """morrowset's date form, in the guest's zone (UTC)."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))


def journal_entries(out):
    """(time, message) of each entry of journalctl -o json's output."""
    entries = [json.loads(line) for line in out.splitlines()]
    return [(int(e["__REALTIME_TIMESTAMP"]) / 1e6, e["MESSAGE"]) for e in entries]


class Scenario(unittest.TestCase):
    """One boot of a fresh copy of the image with the package installed."""

    def setUp(self):
        self.workdir = os.path.join(WORK, type(self).__name__)
        shutil.rmtree(self.workdir, ignore_errors=True)
        self.guest = Guest(IMAGE, self.workdir, accelerator.ARGUMENTS[ACCELERATOR])
        self.offset = 0.0
        # Cleanups run last first, and also after a failed setUp, when
        # tearDown does not: the report comes before the guest is stopped,
        # and the scenario's own limit ends before either.
        self.addCleanup(self.guest.stop)
        self.addCleanup(self.report_failure)
        self.addCleanup(signal.alarm, 0)
        signal.signal(signal.SIGALRM, self.past_limit)
        signal.alarm(LIMIT - REPORT_TIME)
        started = time.monotonic()
        self.guest.start()
        self.wait_booted(started)
        started = time.monotonic()
        self.install()
        print(f"package installed in {time.monotonic() - started:.1f} s", flush=True)
        self.offset = self.guest.clock_offset()

    @staticmethod
    def past_limit(signum, frame):
        # Raised wherever the scenario is waiting: it ends as a failure,
        # with the report, instead of being killed by ctest without one.
        raise GuestError(f"the scenario is still running after {LIMIT - REPORT_TIME} s, its limit")

    def wait_booted(self, started):
        self.guest.wait_booted()
        print(f"guest booted in {time.monotonic() - started:.1f} s", flush=True)

    def report_failure(self):
        outcome = self._outcome.result
        if not any(test is self for test, _ in outcome.failures + outcome.errors):
            return
        print("\n" + self.guest.report(), flush=True)
        if not self.guest.qmp or self.guest.process.poll() is not None:
            return
        print("QMP events:", [(round(at + self.offset, 2), name) for at, name, _ in self.guest.qmp.events])
        try:
            state = self.guest.status()
            print(f"QEMU's run state: {state}")
            if state == "suspended":
                # Woken to be asked what it did.
                self.guest.qmp.execute("system_wakeup")
                state = "running"
            if state == "running" and self.guest.agent.sync(30):
                # Less the agent's lines for this test's own polling.
                print("journal:\n" + self.guest.sh("journalctl -b -o short-precise --no-pager | "
                                                    "grep -v 'guest-exec-status called' | tail -n 60",
                                                    check=False, timeout=20).out)
        except (GuestError, OSError) as error:
            print(f"no journal: {error}")

    def install(self):
        debs = glob.glob(os.path.join(DEB_DIR, "morrow_*.deb"))
        self.assertEqual(len(debs), 1, f"one package in {DEB_DIR}")
        with open(debs[0], "rb") as deb:
            self.guest.put("/root/morrow.deb", deb.read())
        self.guest.sh("dpkg -i /root/morrow.deb")

    def sh(self, script, **options):
        return self.guest.sh(script, **options).out

    def now(self):
        """The guest's clock."""
        return time.time() + self.offset

    def guest_time(self, event):
        """When a QMP event happened, on the guest's clock."""
        return event[0] + self.offset

    def wait_for(self, predicate, timeout, step=0.2):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value or time.monotonic() > deadline:
                return value
            time.sleep(step)

    def sleep_until(self, t):
        """Until the guest's clock reads t."""
        while self.now() < t:
            time.sleep(min(0.2, max(0.0, t - self.now())))

    def schedule(self, *pairs, name=None):
        option = f"-n '{name}' " if name else ""
        operands = " ".join(f"{kind} '{local(t)}'" for kind, t in pairs)
        self.sh(f"TZ=UTC morrowset {option}{operands}")

    def listing(self, as_nobody=False):
        prefix = "setpriv --reuid=nobody --regid=nogroup --clear-groups " if as_nobody else ""
        return [(e["eventtype"], e["epoch"], e["state"], e["scheduledby"])
                for e in json.loads(self.sh(prefix + "morrowlist --json"))]

    def outcome_of(self, kind, t, timeout=15):
        """The outcome and came_up morrowlist shows for the event of this
        type at t, once the service has decided it (None, None before)."""
        def decided():
            for e in json.loads(self.sh("morrowlist --json")):
                if e["eventtype"] == kind and e["epoch"] == t and e["outcome"]:
                    return e["outcome"], e["came_up"]
            return None
        return self.wait_for(decided, timeout, step=0.5) or (None, None)

    def wakealarm(self):
        return self.sh("cat /sys/class/rtc/rtc0/wakealarm").strip()

    def rtc_ahead(self):
        """The guest's RTC less its system clock, in seconds."""
        rtc, system = self.sh("cat /sys/class/rtc/rtc0/since_epoch; date +%s.%N").split()
        return int(rtc) - float(system)

    def log(self):
        """The service's lines in the journal of this boot."""
        return self.sh("journalctl -b -t morrowd -o cat --no-pager").splitlines()

    def show(self, *properties):
        out = self.sh("systemctl show morrowd.service " + " ".join("-p " + p for p in properties))
        return dict(line.split("=", 1) for line in out.splitlines())

    def copy_from_disk(self):
        """The guest's journal and schedule, copied off its disk while it is
        off; answers the directory that holds them."""
        into = os.path.join(self.workdir, "disk-copy")
        self.guest.copy_out(["/var/log/journal", "/var/lib/morrow"], into)
        return into

    def logged_at(self, message):
        """When the service logged exactly message in this boot, on the
        guest's clock."""
        return [at for at, line in journal_entries(self.sh("journalctl -b -t morrowd -o json --no-pager"))
                if line == message]

    @staticmethod
    def journal_in(copy, identifier="morrowd"):
        """(time, message) of every line the service (or another program)
        logged."""
        return journal_entries(subprocess.run(["journalctl", "-D", os.path.join(copy, "journal"), "-t", identifier,
                                               "-o", "json", "--no-pager"], stdout=subprocess.PIPE, text=True,
                                              check=True).stdout)

    @staticmethod
    def schedule_in(copy):
        """morrowlist --json of the copied schedule, read by the host's
        morrowlist."""
        out = subprocess.run([MORROWLIST, "--json"], env=dict(os.environ, MORROW_STORE=copy + "/morrow/schedule.db"),
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        return [(e["eventtype"], e["epoch"], e["state"], e["scheduledby"]) for e in json.loads(out)]


class Package(Scenario):
    def test_installed_service_runs_hardened_and_removal_and_purge_behave(self):
        # Started by the package, ready by sd_notify, its limits in force.
        shown = self.show("Type", "ActiveState", "StatusText", "MainPID")
        self.assertEqual((shown["Type"], shown["ActiveState"], shown["StatusText"]),
                         ("notify", "active", "No event to come"))
        pid = shown["MainPID"]
        status = dict(re.findall(r"^(\w+):\s*(.*)$", self.sh(f"cat /proc/{pid}/status"), re.M))
        # CAP_DAC_OVERRIDE lets it tell terminals of mode 0600, as root's
        # wall does.
        cap_dac_override, cap_sys_boot, cap_wake_alarm = 1, 22, 35
        self.assertEqual(int(status["CapEff"], 16), 1 << cap_dac_override | 1 << cap_sys_boot | 1 << cap_wake_alarm)
        self.assertEqual((status["NoNewPrivs"], status["Seccomp"]), ("1", "2"))

        # Its status names the next action; the RTC is written through the
        # sandbox.
        sleep_at, poweron_at = int(self.now()) + 1800, int(self.now()) + 3600
        self.schedule(("poweron", poweron_at), ("sleep", sleep_at))
        self.assertTrue(self.wait_for(lambda: self.show("StatusText")["StatusText"] ==
                                      f"Next: sleep at {iso(sleep_at)}", 5), self.show("StatusText"))
        self.assertEqual(self.wakealarm(), str(poweron_at))
        self.sh("systemctl reload morrowd.service")
        self.assertTrue(self.wait_for(lambda: "Hangup: reading the schedule and setting the alarms again"
                                      in self.log(), 5), self.log())
        self.assertEqual(self.show("MainPID", "ActiveState"), {"MainPID": pid, "ActiveState": "active"})

        security = self.sh("systemd-analyze security --no-pager morrowd.service")
        exposure = re.search(r"Overall exposure level for morrowd\.service: ([0-9.]+) (\w+)", security)
        self.assertIsNotNone(exposure, security)
        print(f"systemd-analyze security: exposure {exposure[1]} {exposure[2]}")
        self.assertLessEqual(float(exposure[1]), MAX_EXPOSURE)

        # Removal stops the service and keeps the schedule; purge deletes it
        # and the unit's enablement.
        self.sh("dpkg -r morrow")
        self.assertEqual(self.guest.sh("systemctl is-active morrowd.service", check=False).out.strip(), "inactive")
        self.sh("test ! -e /usr/sbin/morrowd && test -f /var/lib/morrow/schedule.db")
        self.sh("dpkg -P morrow")
        self.sh("test ! -e /var/lib/morrow && test ! -e /etc/systemd/system/multi-user.target.wants/morrowd.service")
        # A later install starts afresh.
        self.install()
        self.assertEqual(self.show("ActiveState", "StatusText"),
                         {"ActiveState": "active", "StatusText": "No event to come"})
        self.assertEqual(self.listing(), [])


class SleepWake(Scenario):
    def test_suspends_and_wakes_on_time(self):
        t1 = int(self.now()) + 10
        t2 = t1 + 15
        self.schedule(("sleep", t1), ("wake", t2))
        start = len(self.guest.qmp.events)
        suspend = self.guest.qmp.wait_event("SUSPEND", t1 + 1 + SUSPEND_LATENCY - self.now() + 5, start)
        self.assertIsNotNone(suspend, "no SUSPEND")
        # The wake event sets a timer, not the RTC's wakealarm.
        wake = self.guest.qmp.wait_event("WAKEUP", t2 - self.now() + 10, suspend[0])
        self.assertIsNotNone(wake, "no WAKEUP")
        suspended_at, woken_at = self.guest_time(suspend[1]), self.guest_time(wake[1])
        print(f"suspended {suspended_at - t1:+.2f} s after its time, woken {woken_at - t2:+.2f} s")
        self.assertGreaterEqual(suspended_at, t1 - 0.25)
        # The kernel sets the RTC in whole seconds from a truncated reading:
        # it may wake the machine up to a second early.
        self.assertGreaterEqual(woken_at, t2 - 1.25)
        self.assertLessEqual(woken_at, t2 + 2)
        self.assertTrue(self.guest.agent.sync(60))
        self.offset = self.guest.clock_offset()
        # Woken early, the machine is up before the wake is due; the service
        # settles it at its time, within a second.
        time.sleep(max(0.0, t2 + 1 - self.now()))
        self.assertEqual([(kind, state) for kind, _, state, _ in self.listing()], [("sleep", "done"), ("wake", "done")])
        self.assertEqual(self.wakealarm(), "")
        time.sleep(2)
        self.assertEqual(self.guest.qmp.names(start), ["SUSPEND", "WAKEUP"])
        self.assertEqual(self.guest.status(), "running")
        # Asked of logind on time, and suspended by the guest's system;
        # after the timed wake an idle policy may not put the machine back
        # to sleep for a while; the delay lock is back.
        asked = self.logged_at(f"sleep at {iso(t1)}: asked logind to suspend")
        self.assertEqual(len(asked), 1, self.log())
        print(f"asked logind {asked[0] - t1:+.2f} s after its time")
        self.assertGreaterEqual(asked[0], t1)
        self.assertLessEqual(asked[0], t1 + 1)
        self.assertLessEqual(suspended_at, asked[0] + SUSPEND_LATENCY)
        locks = self.sh("systemd-inhibit --list --no-pager")
        self.assertRegex(locks, r"morrowd .*\bidle\s+woken for a scheduled event\s+block", locks)
        self.assertRegex(locks, r"morrowd .*\b(sleep:shutdown|shutdown:sleep)\s+"
                                r"setting the RTC for the next power-on\s+delay", locks)

        # What the wake did: the machine woke, seen up within the resume
        # bound, by the RTC where the guest's kernel counts its wakeups.
        outcome, came_up = self.outcome_of("wake", t2)
        self.assertEqual(outcome, "woke", self.log())
        print(f"woke: came up {came_up - t2:+.2f} s after its time as the service saw it")
        self.assertGreaterEqual(came_up, t2 - 2)
        self.assertLessEqual(came_up, t2 + 60)
        said = [line for line in self.log() if line.startswith(f"wake at {iso(t2)}: woke, the machine came up at ")]
        self.assertEqual(len(said), 1, self.log())
        print(said[0])
        counted = self.guest.sh("cat /sys/class/rtc/rtc0/device/power/wakeup_count", check=False)
        if counted.out.strip().isdigit() and int(counted.out) > 0:
            self.assertTrue(said[0].endswith("(woken by the RTC (rtc0))"), said[0])
        self.assertEqual(self.outcome_of("sleep", t1, timeout=0), (None, None))

        # A wake whose time passes while the machine runs had nothing to do.
        t3 = int(self.now()) + 5
        self.schedule(("wake", t3))
        self.sleep_until(t3)
        self.assertEqual(self.outcome_of("wake", t3), ("already-awake", None), self.log())
        self.assertIn(f"wake at {iso(t3)}: already-awake", self.log())
        self.assertEqual(self.show("StatusText")["StatusText"], "No event to come")


def cmos_alarm(guest):
    """The CMOS alarm as (hour, minute, second, AIE set), read from the host
    while the guest is off."""
    b = guest.cmos(0x0B)
    def value(register):
        raw = guest.cmos(register)
        return raw if b & 0x04 else (raw >> 4) * 10 + (raw & 0x0F)
    return value(0x05), value(0x03), value(0x01), bool(b & 0x20)


class PowerOff(Scenario):
    def test_powers_off_with_the_rtc_armed_and_is_not_repeated_at_power_on(self):
        t1 = int(self.now()) + 12
        t2 = t1 + 45
        t3 = int(self.now()) + 2 * 86400
        self.schedule(("shutdown", t1), ("poweron", t2), ("poweron", t3))
        self.assertTrue(self.wait_for(lambda: self.wakealarm() == str(t2), 3), self.wakealarm())
        rtc = dict(re.findall(r"^(\w+)\s*: (.*)$", self.sh("cat /proc/driver/rtc"), re.M))
        self.assertEqual((rtc["alrm_date"], rtc["alrm_time"], rtc["alarm_IRQ"]),
                         (time.strftime("%Y-%m-%d", time.gmtime(t2)), time.strftime("%H:%M:%S", time.gmtime(t2)), "yes"))

        start = len(self.guest.qmp.events)
        off = self.guest.qmp.wait_event("SHUTDOWN", t1 + 1 + POWEROFF_LATENCY - self.now() + 5, start)
        self.assertIsNotNone(off, "no SHUTDOWN")
        self.assertEqual(self.guest.status(), "shutdown")
        gmt = time.gmtime(t2)
        self.assertEqual(cmos_alarm(self.guest), (gmt.tm_hour, gmt.tm_min, gmt.tm_sec, True))

        # One line per decision, read from the disk after power-off.
        copy = self.copy_from_disk()
        journal = self.journal_in(copy)
        messages = [message for _, message in journal]
        asked = f"shutdown at {iso(t1)}: asked logind to power-off"
        running = [at for at, message in journal if message == asked]
        self.assertEqual(len(running), 1, messages)
        off_at = self.guest_time(off[1])
        print(f"power-off ran {running[0] - t1:+.2f} s after its time; QEMU saw it off {off_at - t1:+.2f} s after")
        self.assertGreaterEqual(running[0], t1)
        self.assertLessEqual(running[0], t1 + 1)
        self.assertLessEqual(off_at, running[0] + POWEROFF_LATENCY)
        # logind powered off as soon as the RTC was set: it did not wait
        # out its InhibitDelayMaxSec for the service's delay lock.
        logind = self.journal_in(copy, "systemd-logind")
        self.assertEqual([message for _, message in logind if "inhibitor timeout is reached" in message], [], logind)
        down = [at for at, message in logind if message == "System is powering down."]
        self.assertEqual(len(down), 1, logind)
        print(f"logind began powering down {down[0] - t1:+.2f} s after its time")
        armed = f"RTC rtc0 armed for {iso(t2)}: wakealarm {t2}"
        # No one is logged in to be told; the bus goes away during the
        # shutdown, whenever the service notices.
        told = [message for message in messages if message.startswith("told ")]
        self.assertEqual(len(told), 1, messages)
        self.assertRegex(told[0], rf"^told 0 terminals: The system will power off at {re.escape(iso(t1))} "
                                  r"\(in 1[0-2] s\), as scheduled\.$")
        # logind answers while the service makes its first plan, and its
        # answer to the power-off may come after the PrepareForShutdown that
        # it sends first: the delay lock is let go without waiting for it.
        decisions = [message for message in messages
                     if message not in told and not message.startswith("the connection to logind was lost") and
                     message != "logind left the system bus; waiting for it to come back"
                     and message != "logind answers: sleep and shutdown events are asked of it"]
        starting = "a shutdown is starting: setting the alarms"
        if asked in decisions and starting in decisions and decisions.index(starting) + 1 == decisions.index(asked):
            decisions[decisions.index(starting)], decisions[decisions.index(asked)] = asked, starting
        self.assertEqual(decisions, [
            "RTC rtc0 alarm cleared: no power-on event to come",
            armed,
            asked,
            # logind waits for the service's delay lock, let go once the
            # RTC is set again.
            "a shutdown is starting: setting the alarms",
            armed,
            "stopping on Terminated",
            armed,
        ])
        self.assertEqual(messages.count("logind answers: sleep and shutdown events are asked of it"), 1, messages)

        # QEMU cannot power on from off: a reset after the power-on's time
        # stands in for it.
        self.sleep_until(t2 + 1)
        reset = len(self.guest.qmp.events)
        self.guest.reset()
        self.wait_booted(time.monotonic())
        self.offset = self.guest.clock_offset()
        self.assertEqual([(kind, state) for kind, _, state, _ in self.listing()],
                         [("shutdown", "done"), ("poweron", "done"), ("poweron", "pending")])
        # Every other user reads the list the sandboxed service published
        # for this boot.
        self.assertEqual(self.listing(as_nobody=True), self.listing())
        log = self.log()
        self.assertIn(f"poweron at {iso(t2)} done: its alarm was armed", log)
        # The reset at the power-on's time stands in for the firmware: the
        # machine was off at its time and its kernel started soon after.
        outcome, came_up = self.outcome_of("poweron", t2)
        self.assertEqual(outcome, "powered-on", self.log())
        print(f"powered on: the kernel started {came_up - t2:+.2f} s after its time")
        self.assertGreaterEqual(came_up, t2)
        self.assertLessEqual(came_up, t2 + 120)
        self.assertEqual(self.outcome_of("poweron", t3, timeout=0), (None, None))
        log = self.log()
        refused = [line for line in log if line.startswith("RTC rtc0 refuses an alarm ")]
        self.assertEqual(len(refused), 1, log)
        self.assertTrue(refused[0].endswith("; arming it when 23 h 59 min 0 s ahead"), refused[0])
        self.assertEqual(self.wakealarm(), "")

        # Within a day of it, the far power-on is armed, on the RTC's clock.
        self.sh(f"date -s @{t3 - 86400 + 300} >/dev/null")
        self.assertTrue(self.wait_for(lambda: self.wakealarm() != "", 5), "not armed within a day")
        self.assertLessEqual(abs(int(self.wakealarm()) - (t3 + round(self.rtc_ahead()))), 1)
        armed = [line for line in self.log() if line.startswith(f"RTC rtc0 armed for {iso(t3)}")]
        self.assertEqual(len(armed), 1, self.log())
        self.assertNotIn("SHUTDOWN", self.guest.qmp.names(reset))


class PowerOnLate(Scenario):
    def test_a_power_on_the_firmware_ignores_is_found_out(self):
        t1 = int(self.now()) + 12
        t2 = t1 + 30
        self.schedule(("shutdown", t1), ("poweron", t2))
        start = len(self.guest.qmp.events)
        off = self.guest.qmp.wait_event("SHUTDOWN", t1 + 1 + POWEROFF_LATENCY - self.now() + 5, start)
        self.assertIsNotNone(off, "no SHUTDOWN")
        # As a machine whose firmware ignores the alarm, left off past its
        # time and started by hand 3 minutes later.
        self.sleep_until(t2 + 180)
        reset_at = self.now()
        self.guest.reset()
        self.wait_booted(time.monotonic())
        self.offset = self.guest.clock_offset()
        outcome, came_up = self.outcome_of("poweron", t2)
        self.assertEqual(outcome, "not-powered-on", self.log())
        print(f"not powered on: the kernel started {came_up - reset_at:+.2f} s after the reset")
        self.assertGreaterEqual(came_up, reset_at - 1)
        self.assertLessEqual(came_up, reset_at + 60)
        said = [line for line in self.log()
                if line.startswith(f"poweron at {iso(t2)}: not-powered-on, the machine came up at ")]
        self.assertEqual(len(said), 1, self.log())
        self.assertIn("after its time", said[0])
        status = self.wait_for(lambda: self.show("StatusText")["StatusText"].startswith("Last poweron")
                               and self.show("StatusText")["StatusText"], 10)
        self.assertTrue(status, self.show("StatusText"))
        self.assertTrue(status.startswith(f"Last poweron at {iso(t2)} did not happen; the machine came up at "),
                        status)
        # Every user sees it.
        shown = [e for e in json.loads(self.sh("setpriv --reuid=nobody --regid=nogroup --clear-groups "
                                               "morrowlist --json")) if e["eventtype"] == "poweron"]
        self.assertEqual([(e["outcome"], e["came_up"]) for e in shown], [(outcome, came_up)])


class Inhibit(Scenario):
    def test_a_block_lock_is_honoured_and_logged_in_users_are_told(self):
        # A grace window short enough to wait out.
        self.sh("mkdir -p /etc/systemd/system/morrowd.service.d && printf '%s\\n' '[Service]' 'ExecStart=' "
                "'ExecStart=/usr/sbin/morrowd --grace 10' > /etc/systemd/system/morrowd.service.d/grace.conf && "
                "systemctl daemon-reload && systemctl restart morrowd.service")
        # root logged in on a terminal whose output is kept.
        self.sh("setsid -f sh -c \"sleep 900 | script -qfc 'login -f root' /root/typescript\" >/dev/null 2>&1")
        self.assertTrue(self.wait_for(lambda: "pts/" in self.sh("who"), 20), self.sh("who; loginctl"))
        # And an ordinary user, whose terminal is hers alone (Debian's
        # login gives it mode 0600).
        self.sh("useradd -m alice && setsid -f sh -c \"sleep 900 | script -qfc 'login -f alice' "
                "/root/typescript-alice\" >/dev/null 2>&1")
        self.assertTrue(self.wait_for(lambda: "alice" in self.sh("who"), 20), self.sh("who; loginctl"))
        alice_tty = self.sh("who | awk '$1 == \"alice\" {print $2}'").strip()
        self.assertEqual(self.sh(f"stat -c '%U %a' /dev/{alice_tty}").strip(), "alice 600")
        self.sh("setsid -f systemd-inhibit --what=shutdown --mode=block --who=holder --why='holding it' sleep 900 "
                ">/dev/null 2>&1")
        self.assertTrue(self.wait_for(lambda: "holder" in self.sh("systemd-inhibit --list --no-pager"), 10))

        def shown():
            return self.sh("cat /root/typescript")

        start = len(self.guest.qmp.events)
        t = int(self.now()) + 10
        self.schedule(("shutdown", t))
        told = f"The system will power off at {iso(t)} ("
        self.assertTrue(self.wait_for(lambda: told in shown(), 10), shown())
        self.assertIn("Broadcast message from morrowd@", shown())
        self.assertTrue(self.wait_for(lambda: told in self.sh("cat /root/typescript-alice"), 5),
                        self.sh("cat /root/typescript-alice") + "\n".join(self.log()))
        self.assertTrue(any(line.startswith("told 2 terminals: The system will power off") for line in self.log()),
                        self.log())
        self.assertEqual(self.sh("test -e /run/nologin && echo refused").strip(), "refused")
        self.assertTrue(self.wait_for(lambda: self.listing()[0][2] == "missed", 30), self.log())
        self.assertNotIn("SHUTDOWN", self.guest.qmp.names(start))
        missed = [line for line in self.log() if line.startswith(f"shutdown at {iso(t)} missed: ")]
        self.assertEqual(len(missed), 1, self.log())
        self.assertIn("held by holder (holding it, pid ", missed[0])
        self.assertTrue(self.wait_for(lambda: self.sh("test -e /run/nologin || echo allowed").strip() == "allowed", 5))

        # Announced, then cancelled: said to be off.
        later = int(self.now()) + 200
        self.schedule(("shutdown", later))
        self.assertTrue(self.wait_for(lambda: f"The system will power off at {iso(later)} (" in shown(), 10), shown())
        self.sh("morrowclear shutdown")
        self.assertTrue(self.wait_for(lambda: f"The power-off scheduled for {iso(later)} is off." in shown(), 10),
                        shown())
        self.assertTrue(self.wait_for(lambda: self.sh("test -e /run/nologin || echo allowed").strip() == "allowed", 5))

        # The lock gone, a shutdown powers the machine off.
        self.sh("pkill -x systemd-inhibit")
        t = int(self.now()) + 8
        self.schedule(("shutdown", t))
        off = self.guest.qmp.wait_event("SHUTDOWN", t + 1 + POWEROFF_LATENCY - self.now() + 5, start)
        self.assertIsNotNone(off, "no SHUTDOWN")
        # Asked of logind on time, read from the powered-off disk.
        asked = [at for at, message in self.journal_in(self.copy_from_disk())
                 if message == f"shutdown at {iso(t)}: asked logind to power-off"]
        print(f"asked logind {asked[0] - t:+.2f} s after its time, powered off {self.guest_time(off[1]) - t:+.2f} s"
              if asked else "never asked logind")
        self.assertTrue(asked)
        self.assertGreaterEqual(asked[0], t)
        self.assertLessEqual(asked[0], t + 1)
        self.assertLessEqual(self.guest_time(off[1]), asked[0] + POWEROFF_LATENCY)


class Clock(Scenario):
    def test_a_clock_set_by_hand_misses_passed_events_and_repeats_none(self):
        p1 = int(self.now()) + 8
        sleep_at = int(self.now()) + 600
        p2 = int(self.now()) + 7200
        self.schedule(("poweron", p1), ("sleep", sleep_at), ("poweron", p2))
        self.assertTrue(self.wait_for(lambda: self.listing()[0][2] == "done", 20), self.listing())
        self.assertEqual(self.wakealarm(), str(p2))
        start = len(self.guest.qmp.events)

        def replanned(count):
            return lambda: sum("the wall clock changed" in line for line in self.log()) >= count

        def armed_for_p2():
            value = self.wakealarm()
            return value != "" and abs(int(value) - (p2 + round(self.rtc_ahead()))) <= 1

        # Back before the power-on that is done: it stays done, unarmed.
        self.sh(f"date -s @{p1 - 300} >/dev/null")
        self.assertTrue(self.wait_for(replanned(1), 5), self.log())
        self.assertTrue(self.wait_for(armed_for_p2, 3), (self.wakealarm(), self.rtc_ahead()))
        # Forward past the sleep, beyond the grace window: missed, not done.
        self.sh(f"date -s @{sleep_at + GRACE + 60} >/dev/null")
        self.assertTrue(self.wait_for(lambda: self.listing()[1][2] == "missed", 5), self.listing())
        self.assertTrue(self.wait_for(armed_for_p2, 3), (self.wakealarm(), self.rtc_ahead()))
        time.sleep(2)
        self.assertEqual([(kind, state) for kind, _, state, _ in self.listing()],
                         [("poweron", "done"), ("sleep", "missed"), ("poweron", "pending")])
        log = self.log()
        self.assertEqual(sum(line.startswith(f"poweron at {iso(p1)} done") for line in log), 1, log)
        self.assertIn(f"sleep at {iso(sleep_at)} missed: 2 min 0 s late", log)
        self.assertNotIn("SUSPEND", self.guest.qmp.names(start))


class Store(Scenario):
    def test_a_store_restored_by_rename_and_a_cancel_and_replace_at_the_due_second(self):
        kept = int(self.now()) + 3000
        self.schedule(("poweron", kept), name="keep")
        self.sh("sqlite3 /var/lib/morrow/schedule.db '.backup /root/backup.db'")
        self.sh("morrowclear all")
        replaced_sleep = int(self.now()) + 15
        self.schedule(("poweron", kept + 3000), ("sleep", replaced_sleep), ("wake", replaced_sleep + 10))
        self.assertTrue(self.wait_for(lambda: self.wakealarm() == str(kept + 3000), 3))
        start = len(self.guest.qmp.events)
        self.sh("cp /root/backup.db /var/lib/morrow/new.db && mv /var/lib/morrow/new.db /var/lib/morrow/schedule.db")
        restored = [("poweron", kept, "pending", "keep")]
        self.assertTrue(self.wait_for(lambda: self.wakealarm() == str(kept), 3), self.wakealarm())
        self.assertEqual(self.listing(), restored)
        self.assertTrue(self.wait_for(lambda: self.listing(as_nobody=True) == restored, 3))
        self.sleep_until(replaced_sleep + 3)
        self.assertNotIn("SUSPEND", self.guest.qmp.names(start), "carried out an event of the replaced file")

        # At the second a sleep is due, it is cancelled and a shutdown put in
        # its place: whichever the service saw, it does exactly that.
        due = int(self.now()) + 10
        self.schedule(("sleep", due), name="victim")
        self.schedule(("wake", due + 25), name="keep")
        self.guest.agent.execute("guest-exec", path="/bin/sh", arg=["-c", f"""
            while [ "$(date +%s)" -lt {due} ]; do sleep 0.01; done
            morrowclear -n victim sleep; TZ=UTC morrowset -n other shutdown '{local(due)}'"""])
        off = self.guest.qmp.wait_event("SHUTDOWN", due - self.now() + 60, start)
        self.assertIsNotNone(off, "no SHUTDOWN")
        events = self.guest.qmp.names(start)
        suspended = events.count("SUSPEND")
        self.assertEqual(events.count("SHUTDOWN"), 1)
        self.assertLessEqual(suspended, 1)
        # A power-off asked for while the suspend is under way is refused,
        # and tried again after the wake.
        copy = self.copy_from_disk()
        messages = [message for _, message in self.journal_in(copy)]
        self.assertEqual(messages.count(f"sleep at {iso(due)}: asked logind to suspend"), suspended, messages)
        self.assertEqual(messages.count(f"shutdown at {iso(due)}: asked logind to power-off"), 1, messages)
        listed = [(kind, epoch, state, name) for kind, epoch, state, name in self.schedule_in(copy)
                  if epoch == due]
        self.assertIn(("shutdown", due, "done", "other"), listed)
        # The cancel takes the sleep off the list, done or not; if it came
        # first, the sleep was never done.
        self.assertIn([entry for entry in listed if entry[3] == "victim"],
                      ([], [("sleep", due, "done", "victim")]) if suspended else ([],))
        print("the service " + ("suspended before the cancel" if suspended else "saw the cancel first"))


if __name__ == "__main__":
    reason = unavailable()
    if reason:
        print("skipped: " + reason)
        sys.exit(SKIP)
    # Only vm.image builds it, under a limit that allows for that: a
    # scenario's limit is for its guest.
    IMAGE = image_cache.image() if SCENARIO == "image" else image_cache.cached()
    if IMAGE is None:
        if SCENARIO != "image":
            print("skipped: no guest image is cached (vm.image builds it)")
        sys.exit(SKIP)
    os.makedirs(WORK, exist_ok=True)
    # vm.image decides for the run and keeps the choice for the scenarios;
    # a scenario finding none decides for itself.
    ACCELERATOR, why = accelerator.for_this_run(os.path.join(WORK, "accelerator.json"), IMAGE,
                                                os.path.join(WORK, "probe"), fresh=SCENARIO == "image")
    print(f"guest accelerator: {ACCELERATOR} ({why})", flush=True)
    if SCENARIO == "image":
        print(IMAGE)
        sys.exit(0)
    result = unittest.main(argv=[sys.argv[0], "-v", SCENARIO], exit=False).result
    if result.wasSuccessful():
        shutil.rmtree(os.path.join(WORK, SCENARIO), ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
