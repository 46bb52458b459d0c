#!/usr/bin/python3
"""morrowd against a mock logind (python3-dbusmock) on a private system bus:
which method carries out a sleep or shutdown and with which flags, a block
lock that delays it or makes it missed with its holder named, the idle lock
held after a timed wake, the delay lock let go when a sleep starts, and
the commands where no logind answers. Nothing here reaches the machine's
own bus: the bus is the test's, and the fallback's systemctl is a script
that records its arguments, run by a service that is nobody.

usage: logind_test.py MORROWD MORROWSET [TestCase.test ...]"""
import os
import pty
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
import dbusmock

MORROWD, MORROWSET = sys.argv[1:3]
del sys.argv[1:3]
MANAGER = "org.freedesktop.login1.Manager"
UNIX_OF_REFERENCE = 978307200
NOBODY = pwd.getpwnam("nobody")

# The *WithFlags methods, refused while a block lock on their kind is held,
# as logind refuses root that asks it to honour inhibitors.
WITH_FLAGS = {
    "SuspendWithFlags": "sleep",
    "HibernateWithFlags": "sleep",
    "HybridSleepWithFlags": "sleep",
    "SuspendThenHibernateWithFlags": "sleep",
    "PowerOffWithFlags": "shutdown",
}
# dbusmock keeps whole seconds for its calls; each call's own time is kept
# here, refused or not.
REFUSE_WHILE_BLOCKED = """
self.times = getattr(self, "times", []) + [("{method}", time.time())]
held = [i for i in globals().get("inhibitors", []) if i[3] == "block" and "{what}" in i[0].split(":")]
if held:
    raise dbus.exceptions.DBusException("Access denied to root due to active block inhibitor",
                                        name="org.freedesktop.DBus.Error.AccessDenied")
"""


def require_root(purpose):
    """Why a test that needs root for purpose is skipped here, or None as
    root."""
    if os.geteuid() == 0:
        return None
    return f"needs root {purpose}; running as uid {os.geteuid()}"


def eventually(check, limit, step=0.05):
    end = time.monotonic() + limit
    while True:
        value = check()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


class ServiceCase(dbusmock.DBusTestCase):
    """A private system bus, a temporary store, a fake sysfs tree, and the
    service started against them."""

    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.bus = cls.get_dbus(system_bus=True)

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.store = os.path.join(self.dir.name, "schedule.db")
        self.sysfs = os.path.join(self.dir.name, "sys")
        rtc = os.path.join(self.sysfs, "class/rtc/rtc0")
        os.makedirs(os.path.join(rtc, "device/power"))
        self.write(os.path.join(rtc, "wakealarm"), "")
        self.write(os.path.join(rtc, "since_epoch"), "%d\n" % time.time())
        self.write(os.path.join(rtc, "device/power/wakeup"), "enabled\n")
        self.wakealarm = os.path.join(rtc, "wakealarm")
        # systemctl, for the fallback: records its arguments. It is the only
        # program on the service's PATH, so the machine's own systemctl can
        # never be run, whatever the service falls back to.
        self.bin = os.path.join(self.dir.name, "bin")
        os.mkdir(self.bin)
        self.systemctl_record = os.path.join(self.dir.name, "systemctl")
        self.write(os.path.join(self.bin, "systemctl"), '#!/bin/sh\necho "$*" >> "%s"\n' % self.systemctl_record)
        os.chmod(os.path.join(self.bin, "systemctl"), 0o755)
        self.env = {"PATH": self.bin, "MORROW_STORE": self.store, "TZ": "UTC",
                    "DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SYSTEM_BUS_ADDRESS"]}
        # A sanitized build's settings, which make any report fail the run.
        self.env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")})
        self.service = None
        self.log = os.path.join(self.dir.name, "morrowd.log")
        self.mock_process = None

    def tearDown(self):
        if self.service and self.service.poll() is None:
            self.service.terminate()
            self.service.wait(20)
        if self.mock_process:
            self.mock_process.terminate()
            self.mock_process.wait(10)
        self.dir.cleanup()

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)

    def start_logind(self, parameters=None):
        self.mock_process, obj = self.spawn_server_template("logind", parameters or {}, stdout=subprocess.DEVNULL)
        self.mock = dbus.Interface(obj, dbusmock.MOCK_IFACE)
        self.logind = dbus.Interface(obj, MANAGER)
        for method, what in WITH_FLAGS.items():
            self.mock.AddMethod(MANAGER, method, "t", "", REFUSE_WHILE_BLOCKED.format(method=method, what=what))
        self.mock.AddMethod(MANAGER, "TestCallTimes", "", "a(sd)", 'ret = getattr(self, "times", [])')

    def calls(self, method):
        """The arguments of each call of the method, in order."""
        return [[int(a) if isinstance(a, dbus.UInt64) else str(a) for a in args]
                for _, name, args in self.mock.GetCalls() if name == method]

    def called_at(self, method):
        """When each call of a *WithFlags method came, refused or not."""
        return [float(at) for name, at in self.logind.TestCallTimes() if name == method]

    def inhibitors(self):
        return [tuple(str(x) for x in i[:4]) for i in self.logind.ListInhibitors()]

    def schedule(self, *events):
        argv = [MORROWSET]
        for kind, at in events:
            argv += [kind, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(at))]
        subprocess.run(argv, env=self.env, check=True)

    def start(self, *options):
        with open(self.log, "w") as log:
            self.service = subprocess.Popen([MORROWD, "--sysfs", self.sysfs, "--runtime-dir", self.dir.name] +
                                            list(options), env=self.env,
                                            stdout=subprocess.DEVNULL, stderr=log)

    def stop(self):
        self.service.terminate()
        self.assertEqual(self.service.wait(20), 0)
        return self.read_log()

    def read_log(self):
        return self.read(self.log)

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()

    def states(self):
        out = subprocess.run(["/usr/bin/sqlite3", self.store, "SELECT eventtype, state FROM event ORDER BY time, seq"],
                             capture_output=True, text=True, check=True).stdout
        return [tuple(line.split("|")) for line in out.splitlines()]

    def started(self):
        """Waits for the service's delay lock: it is connected."""
        delay = ("sleep:shutdown", "morrowd", "setting the RTC for the next power-on", "delay")
        self.assertTrue(eventually(lambda: delay in self.inhibitors(), 5), self.read_log())

    @staticmethod
    def next_second():
        return int(time.time()) + 1

    def take_block(self, what, who, why):
        return self.logind.Inhibit(what, who, why, "block").take()

    def blocks_changed(self):
        self.mock.EmitSignal("org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                             [MANAGER, {"BlockInhibited": dbus.String("", variant_level=1)}, dbus.Array([], "s")])

    @staticmethod
    def forge(signals):
        """Sends signals that claim to be logind's, from a connection that
        is not logind's, to every connection on the bus: what any local
        user may send. `signals` is a list of (interface, member,
        signature, arguments)."""
        connection = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        names = [str(name) for name in connection.list_names() if name.startswith(":")]
        for interface, member, signature, arguments in signals:
            for name in names:
                message = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", interface, member)
                message.set_destination(name)
                message.append(*arguments, signature=signature)
                connection.send_message(message)
        connection.flush()
        connection.close()

    def login_terminal(self):
        """A terminal of the test's own, and a login on it in the login
        records the service reads: the terminal's master side."""
        master, slave = pty.openpty()
        line = os.ttyname(slave)[len("/dev/"):]
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        os.set_blocking(master, False)
        # struct utmpx on x86-64: type, pid, line, id, user, host, exit,
        # session, time, address, padding.
        record = struct.pack("<h2xi32s4s32s256shhiii16s20s", 7, os.getpid(), line.encode(), line[-4:].encode(),
                             b"user", b"", 0, 0, 0, int(time.time()), 0, b"", b"")
        with open(os.path.join(self.dir.name, "utmp"), "ab") as utmp:
            utmp.write(record)
        self.shown_text = b""
        return master

    def shown(self, master):
        """What the terminal has shown so far."""
        try:
            while True:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                self.shown_text += chunk
        except BlockingIOError:
            pass
        return self.shown_text.decode(errors="replace")


class LogindTest(ServiceCase):
    # Each action by its method, with the flag that has root's request
    # honour block locks, asked whether it can first; on time.
    def test_actions_are_asked_of_logind_with_flags(self):
        self.start_logind()
        for options, kind, can, method in [([], "sleep", "CanSuspend", "SuspendWithFlags"),
                                           (["--sleep-mode", "hibernate"], "sleep", "CanHibernate",
                                            "HibernateWithFlags"),
                                           (["--sleep-mode", "suspend-then-hibernate"], "sleep",
                                            "CanSuspendThenHibernate", "SuspendThenHibernateWithFlags"),
                                           ([], "shutdown", "CanPowerOff", "PowerOffWithFlags")]:
            with self.subTest(method=method):
                self.mock.ClearCalls()
                t = self.next_second() + 2
                self.schedule((kind, t))
                self.start(*options)
                self.started()
                self.assertTrue(eventually(lambda: self.calls(method), 6), self.read_log())
                self.assertEqual(self.calls(method), [[1]])
                at, = self.called_at(method)[-1:]
                self.assertGreaterEqual(at, t)
                self.assertLess(at, t + 1)
                names = [name for _, name, _ in self.mock.GetCalls()]
                self.assertLess(names.index(can), names.index(method))
                log = self.stop()
                self.assertIn("asked logind to", log)
                self.assertEqual(self.states(), [(kind, "done")])
                self.assertFalse(os.path.exists(self.systemctl_record))
                subprocess.run(["/usr/bin/sqlite3", self.store, "DELETE FROM event"], check=True)

    # A block lock delays a sleep; its release, announced by logind, lets
    # the sleep run within a second. A lock held past the grace window
    # makes the event missed, its holder named in the log.
    def test_a_block_lock_delays_the_action_or_makes_it_missed(self):
        self.start_logind()
        lock = self.take_block("sleep", "backup", "nightly backup")
        t = self.next_second() + 2
        self.schedule(("sleep", t))
        self.start("--grace", "30")
        self.started()
        self.assertTrue(eventually(lambda: "held by backup (nightly backup, pid 123456)" in self.read_log(), 6),
                        self.read_log())
        # Released just after a try found it held, so that the next try on
        # the service's own round would come 2 s later.
        looks = lambda: [name for _, name, _ in self.mock.GetCalls()].count("ListInhibitors")
        tries = looks()
        self.assertTrue(eventually(lambda: looks() > tries, 3))
        released = time.time()
        os.close(lock)
        self.assertTrue(eventually(lambda: not [i for i in self.inhibitors() if i[1] == "backup"], 2))
        self.blocks_changed()
        after = lambda: [at for at in self.called_at("SuspendWithFlags") if at > released]
        self.assertTrue(eventually(after, 3), self.read_log())
        self.assertLess(after()[0] - released, 1.0)
        self.assertEqual(self.states(), [("sleep", "done")])
        self.stop()

        lock = self.take_block("shutdown:sleep", "upgrade", "installing packages")
        self.mock.ClearCalls()
        t = self.next_second() + 1
        self.schedule(("shutdown", t))
        self.start("--grace", "3")
        self.started()
        self.assertTrue(eventually(lambda: ("shutdown", "missed") in self.states(), 8), self.read_log())
        log = self.stop()
        self.assertRegex(log, r"shutdown at \S+ missed: .*held by upgrade \(installing packages, pid 123456\)")
        os.close(lock)

    # A machine that cannot sleep has the event missed at once, with why.
    def test_an_action_logind_says_cannot_happen_is_missed(self):
        self.start_logind({"CanSuspend": "na"})
        t = self.next_second() + 1
        self.schedule(("sleep", t))
        self.start()
        self.started()
        self.assertTrue(eventually(lambda: self.states() == [("sleep", "missed")], 5), self.read_log())
        self.assertIn("logind CanSuspend says na", self.stop())
        self.assertFalse(self.calls("SuspendWithFlags"))

    # After a timed wake an idle lock is held; a sleep coming due lets it
    # go, and so does its time running out.
    def test_a_timed_wake_keeps_the_machine_awake(self):
        why = require_root("for CAP_WAKE_ALARM, without which a wake event is missed, not done")
        if why:
            self.skipTest(why)
        self.start_logind()
        idle = ("idle", "morrowd", "woken for a scheduled event", "block")
        t = self.next_second() + 1
        self.schedule(("wake", t), ("sleep", t + 3))
        self.start("--stay-awake", "10")
        self.started()
        self.assertTrue(eventually(lambda: idle in self.inhibitors(), 4), self.read_log())
        self.assertTrue(eventually(lambda: self.calls("SuspendWithFlags"), 5), self.read_log())
        self.assertNotIn(idle, self.inhibitors())
        self.assertIn("no longer keeping the machine awake: a sleep came due", self.stop())

        t = self.next_second() + 1
        self.schedule(("wake", t))
        self.start("--stay-awake", "0.05")
        self.started()
        self.assertTrue(eventually(lambda: idle in self.inhibitors(), 4), self.read_log())
        self.assertTrue(eventually(lambda: idle not in self.inhibitors(), 6), self.read_log())
        self.assertIn("no longer keeping the machine awake: its time is over", self.stop())

    # Before anyone's sleep the RTC is set for the next power-on and the
    # delay lock let go; after the resume the lock is taken again.
    def test_the_delay_lock_is_let_go_once_the_rtc_is_set(self):
        self.start_logind()
        poweron = self.next_second() + 3600
        self.schedule(("poweron", poweron))
        self.start()
        self.started()
        self.assertTrue(eventually(lambda: self.read(self.wakealarm).strip() == str(poweron), 3))
        # As an administrator's tool might, behind the service's back.
        self.write(self.wakealarm, "0")
        self.mock.EmitSignal(MANAGER, "PrepareForSleep", "b", [True])
        self.assertTrue(eventually(lambda: not [i for i in self.inhibitors() if i[1] == "morrowd"], 3),
                        self.read_log())
        self.assertEqual(self.read(self.wakealarm).strip(), str(poweron))
        self.mock.EmitSignal(MANAGER, "PrepareForSleep", "b", [False])
        self.started()
        self.stop()

    # A resume after a long suspend, as logind tells it, the clock two hours
    # on (libfaketime): a sleep rule and a power-on rule every minute. Each
    # rule's backlog is one line; the sleep due at the resume is carried
    # out once; the power-on that passed unarmed is missed with its
    # backlog, and the rule's next one is armed.
    def test_a_resume_after_a_long_suspend_is_one_decision_per_rule(self):
        stamp = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(t))
        self.start_logind()
        clock = os.path.join(self.dir.name, "clock")
        self.write(clock, "+0\n")
        self.env.update(LD_PRELOAD=os.environ["MORROW_FAKETIME_LIBRARY"], FAKETIME_TIMESTAMP_FILE=clock,
                        FAKETIME_NO_CACHE="1", DONT_FAKE_MONOTONIC="1")
        self.schedule(("wake", self.next_second() + 30 * 86400))
        since = time.time()
        subprocess.run(["/usr/bin/sqlite3", self.store,
                        "INSERT INTO rule (eventtype, scheduledby, calendar, zone, since) VALUES"
                        " ('sleep', 'night', '*-*-* *:*:00', 'UTC', %r),"
                        " ('poweron', 'morning', '*-*-* *:*:00', 'UTC', %r)" % ((since - UNIX_OF_REFERENCE,) * 2)],
                       check=True)
        first = (int(since) // 60 + 1) * 60
        self.start()
        self.started()
        # The RTC's own reading is a file: the log says which instant it holds.
        armed = lambda t: "RTC rtc0 armed for %s" % stamp(t) in self.read_log()
        self.assertTrue(eventually(lambda: armed(first), 3), self.read_log())
        self.mock.EmitSignal(MANAGER, "PrepareForSleep", "b", [True])
        self.assertTrue(eventually(lambda: not [i for i in self.inhibitors() if i[1] == "morrowd"], 3),
                        self.read_log())
        # Two hours asleep, up to three seconds past a minute.
        real = time.time()
        resumed = (int(real + 7200) // 60 + 1) * 60
        self.write(clock, "+%.6f\n" % (resumed + 3 - real))
        self.write(os.path.join(self.sysfs, "class/rtc/rtc0/since_epoch"), "%d\n" % (resumed + 3))
        self.mock.EmitSignal(MANAGER, "PrepareForSleep", "b", [False])
        self.started()
        self.assertTrue(eventually(lambda: self.calls("SuspendWithFlags"), 5), self.read_log())
        self.assertTrue(eventually(lambda: armed(resumed + 60), 3), self.read_log())
        time.sleep(2)
        log = self.stop()
        self.assertEqual(self.calls("SuspendWithFlags"), [[1]], log)
        backlog = (resumed - first) // 60
        self.assertEqual(log.count("sleep (repeating): %d occurrences missed, the first at %s, the last at %s, "
                                   "before the one at %s" % (backlog, stamp(first), stamp(resumed - 60),
                                                             stamp(resumed))), 1, log)
        self.assertEqual(len(re.findall(r"poweron \(repeating\): %d occurrences missed, the first at %s, the last "
                                        r"at %s, \d s late" % (backlog + 1, re.escape(stamp(first)),
                                                               re.escape(stamp(resumed))), log)), 1, log)
        self.assertEqual(log.count("missed"), 2, log)
        rules = subprocess.run(["/usr/bin/sqlite3", self.store, "SELECT since FROM rule ORDER BY id"],
                               capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual([float(s) + UNIX_OF_REFERENCE for s in rules], [resumed, resumed])

    # The dry run says which way each action would go, and what blocks it.
    def test_dry_run_names_the_way_and_the_lock(self):
        self.start_logind()
        lock = self.take_block("sleep", "backup", "nightly backup")
        now = int(time.time())
        self.schedule(("sleep", now + 600), ("shutdown", now + 700))
        out = subprocess.run([MORROWD, "--sysfs", self.sysfs, "--runtime-dir", self.dir.name, "--dry-run"],
                             env=self.env, capture_output=True,
                             text=True, check=True).stdout
        self.assertIn("ask logind (SuspendWithFlags), blocked now by backup (nightly backup, pid 123456)", out)
        self.assertRegex(out, r"shutdown +ask logind \(PowerOffWithFlags\), in ")
        os.close(lock)


    # Text from a lock's holder reaches the log and a dry run escaped and
    # capped: no escape sequence reaches the terminal, no newline forges a
    # line, and a huge reason does not crowd out the line that says the
    # shutdown was missed.
    def test_holders_text_is_escaped_and_capped(self):
        self.start_logind()
        forged = "morrowd[1]: shutdown at 2000-01-01T00:00:00+00:00: asked logind to power-off"
        lock = self.take_block("shutdown", "evil\x1b[2J", "x\n" + forged + "\n" + "y" * 300000)
        t = self.next_second() + 2
        self.schedule(("shutdown", t))
        out = subprocess.run([MORROWD, "--sysfs", self.sysfs, "--runtime-dir", self.dir.name, "--dry-run"],
                             env=self.env, capture_output=True, text=True, check=True).stdout
        self.assertIn("blocked now by evil\\x1b[2J (x\\n" + forged + "\\nyyy", out)
        self.assertNotIn("\x1b", out)
        self.assertLess(len(out), 2000)
        self.start("--grace", "3")
        self.started()
        self.assertTrue(eventually(lambda: self.states() == [("shutdown", "missed")], 8), self.read_log()[:3000])
        log = self.stop()
        self.assertNotIn("\x1b", log)
        self.assertEqual([line for line in log.splitlines() if line.startswith("morrowd[1]")], [])
        missed = [line for line in log.splitlines() if " missed: " in line]
        self.assertEqual(len(missed), 1, log[:3000])
        self.assertIn("held by evil\\x1b[2J (x\\n" + forged, missed[0])
        self.assertLess(max(len(line) for line in log.splitlines()), 1000)
        os.close(lock)

    # One decision, one line: a sleep held by a lock through its grace
    # window is logged when its holders change, and once when it is missed,
    # not at every try.
    def test_a_held_action_is_logged_once_per_change_of_holders(self):
        self.start_logind()
        first = self.take_block("sleep", "backup", "nightly backup")
        t = self.next_second() + 1
        self.schedule(("sleep", t))
        self.start("--grace", "9")
        self.started()
        self.assertTrue(eventually(lambda: "held by backup" in self.read_log(), 5), self.read_log())
        time.sleep(3)
        second = self.take_block("sleep", "upgrade", "installing packages")
        self.blocks_changed()
        self.assertTrue(eventually(lambda: self.states() == [("sleep", "missed")], 12), self.read_log())
        log = self.stop()
        held = [line for line in log.splitlines() if "trying again" in line]
        self.assertEqual(len(held), 2, log)
        self.assertIn("held by backup (nightly backup, pid 123456); trying again in 2 s", held[0])
        self.assertIn("held by backup (nightly backup, pid 123456); upgrade (installing packages, pid 123456)",
                      held[1])
        self.assertEqual(len([line for line in log.splitlines() if " missed: " in line]), 1, log)
        os.close(first)
        os.close(second)

    # A sleep that logind says cannot happen (hibernation refused) is not
    # announced as if it would, neither to users nor on a dry run.
    def test_a_sleep_that_cannot_happen_is_not_announced(self):
        self.start_logind({"CanHibernate": "no"})
        master = self.login_terminal()
        now = int(time.time())
        self.schedule(("sleep", now + 100), ("shutdown", now + 200))
        out = subprocess.run([MORROWD, "--sysfs", self.sysfs, "--runtime-dir", self.dir.name, "--dry-run",
                              "--sleep-mode", "hibernate"], env=self.env, capture_output=True, text=True,
                             check=True).stdout
        self.assertIn("ask logind (HibernateWithFlags), but logind CanHibernate says no: it would be missed", out)
        subprocess.run(["/usr/bin/sqlite3", self.store, "DELETE FROM event"], check=True)
        self.start("--sleep-mode", "hibernate", "--warn", "5")
        self.started()
        self.schedule(("sleep", now + 100), ("shutdown", now + 200))
        self.assertTrue(eventually(lambda: "will power off at" in self.shown(master), 5), self.read_log())
        self.assertNotIn("hibernate", self.shown(master))
        self.stop()

    # A shutdown held by a lock until its grace window ends: logins stay
    # refused while it is still tried, and the users told of it are told it
    # is off.
    def test_a_shutdown_held_past_its_grace_window_is_said_to_be_off(self):
        self.start_logind()
        lock = self.take_block("shutdown", "upgrade", "installing packages")
        master = self.login_terminal()
        t = self.next_second() + 3
        self.schedule(("shutdown", t))
        nologin = os.path.join(self.dir.name, "nologin")
        self.start("--grace", "5", "--warn", "1")
        self.assertTrue(eventually(lambda: "will power off at" in self.shown(master), 5), self.read_log())
        self.assertTrue(eventually(lambda: "held by upgrade" in self.read_log(), t + 3 - time.time()))
        self.assertTrue(os.path.exists(nologin), self.read_log())
        self.assertTrue(eventually(lambda: self.states() == [("shutdown", "missed")], 8), self.read_log())
        off = "The power-off scheduled for %s is off." % time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(t))
        self.assertTrue(eventually(lambda: off in self.shown(master), 3), (self.shown(master), self.read_log()))
        self.assertTrue(eventually(lambda: not os.path.exists(nologin), 3))
        self.stop()
        os.close(lock)


class LogindFaultsTest(ServiceCase):
    """logind slow, hung, restarted or impersonated: the service is never
    held up, never falls back to the commands, never asks twice, and hears
    only logind."""

    # A signal sent straight to the service by anyone but logind's owner is
    # dropped: a forged PrepareForSleep neither lets the delay lock go nor
    # plans; a storm of them, and of forged BlockInhibited changes, makes no
    # calls and no log lines, and SIGTERM is answered at once.
    def test_forged_signals_are_ignored(self):
        self.start_logind()
        lock = self.take_block("sleep", "backup", "nightly backup")
        t = self.next_second() + 2
        self.schedule(("sleep", t), ("poweron", t + 3600))
        self.start("--grace", "30")
        self.started()
        self.assertTrue(eventually(lambda: "held by backup" in self.read_log(), 5), self.read_log())
        self.forge([(MANAGER, "PrepareForSleep", "b", [True])])
        time.sleep(1)
        self.assertIn(("sleep:shutdown", "morrowd", "setting the RTC for the next power-on", "delay"),
                      self.inhibitors())
        self.assertNotIn("a sleep is starting", self.read_log())
        calls = len(self.mock.GetCalls())
        lines = len(self.read_log().splitlines())
        forged = time.monotonic()
        properties = ("org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                      [MANAGER, {"BlockInhibited": dbus.String("", variant_level=1)}, dbus.Array([], "s")])
        self.forge([(MANAGER, "PrepareForSleep", "b", [True]), (MANAGER, "PrepareForShutdown", "b", [True]),
                    properties] * 1000)
        time.sleep(1)
        # Its own retries, every 2 s: a Can* and a ListInhibitors each.
        self.assertLessEqual(len(self.mock.GetCalls()) - calls, 2 * ((time.monotonic() - forged) // 2 + 2))
        self.assertLessEqual(len(self.read_log().splitlines()) - lines, 2, self.read_log())
        self.assertEqual(self.inhibitors().count(("sleep:shutdown", "morrowd", "setting the RTC for the next power-on",
                                                  "delay")), 1)
        stopped = time.monotonic()
        self.stop()
        self.assertLess(time.monotonic() - stopped, 2)
        os.close(lock)

    # A request that logind answers only after the service stopped waiting
    # (and carries out) is never asked again: logind's PrepareForSleep says
    # it happened.
    def test_a_late_answer_is_not_asked_again(self):
        self.start_logind()
        self.mock.AddMethod(MANAGER, "SuspendWithFlags", "t", "",
                            "time.sleep(11); self.EmitSignal('%s', 'PrepareForSleep', 'b', [True])" % MANAGER)
        t = self.next_second() + 2
        self.schedule(("sleep", t))
        self.start("--grace", "15")
        self.started()
        self.assertTrue(eventually(lambda: t + 14 < time.time(), 20))
        self.assertEqual(self.calls("SuspendWithFlags"), [[1]], self.read_log())
        self.assertEqual(self.states(), [("sleep", "done")])
        log = self.stop()
        self.assertIn("it may have been done, so it is not asked again", log)
        self.assertIn(": logind started the sleep", log)
        self.assertFalse(os.path.exists(self.systemctl_record))

    # A hung logind (stopped before the service starts, its name still
    # owned) with a block lock held: no command runs in its place, whatever
    # times out; the sleep is missed at the end of its grace window.
    def test_a_hung_logind_is_waited_for_not_replaced(self):
        self.start_logind()
        lock = self.take_block("sleep", "backup", "nightly backup")
        t = self.next_second() + 2
        self.schedule(("sleep", t))
        self.mock_process.send_signal(signal.SIGSTOP)
        try:
            self.start("--grace", "12")
            self.assertTrue(eventually(lambda: ("sleep", "missed") in self.states(), t + 20 - time.time()),
                            self.read_log())
            stopped = time.monotonic()
            log = self.stop()
            self.assertLess(time.monotonic() - stopped, 2)
        finally:
            self.mock_process.send_signal(signal.SIGCONT)
        self.assertFalse(os.path.exists(self.systemctl_record), log)
        self.assertNotIn("no logind", log)
        self.assertRegex(log, r"sleep at \S+ missed: logind CanSuspend: ")
        os.close(lock)

    # CanSuspend never answering holds up nothing else: a wake and a
    # power-on after the sleep are settled on time, and SIGTERM is answered
    # at once.
    def test_a_slow_logind_stalls_nothing(self):
        self.start_logind()
        t = self.next_second() + 2
        self.schedule(("sleep", t), ("wake", t + 2), ("poweron", t + 3))
        self.start()
        self.started()
        # The mock answers nothing else meanwhile.
        self.mock.AddMethod(MANAGER, "CanSuspend", "", "s", "time.sleep(25); ret = 'yes'")
        self.assertTrue(eventually(lambda: self.states()[1:] == [("wake", "done"), ("poweron", "done")], t + 5 -
                                   time.time()), (self.states(), self.read_log()))
        stopped = time.monotonic()
        self.stop()
        self.assertLess(time.monotonic() - stopped, 2)

    # The bus restarted: the service connects again, takes its delay lock
    # again and hears logind's PrepareForSleep; nothing runs a command.
    def test_the_bus_restarting_is_reconnected(self):
        socket_path = os.path.join(self.dir.name, "system_bus_socket")
        config = os.path.join(self.dir.name, "bus.conf")
        self.write(config, """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><keep_umask/><listen>unix:path=%s</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
</policy></busconfig>""" % socket_path)
        saved = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
        self.addCleanup(os.environ.__setitem__, "DBUS_SYSTEM_BUS_ADDRESS", saved)
        pid, _ = self.start_dbus(conf=config)
        self.addCleanup(lambda: self.stop_dbus(pid))
        # Without the bus's guid, which a restarted bus does not keep.
        address = "unix:path=" + socket_path
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.env["DBUS_SYSTEM_BUS_ADDRESS"] = address
        self.start_logind()
        poweron = self.next_second() + 3600
        self.schedule(("poweron", poweron))
        self.start()
        self.started()
        self.mock_process.terminate()
        self.mock_process.wait(10)
        self.stop_dbus(pid)
        pid, _ = self.start_dbus(conf=config)
        self.start_logind()
        # Within the back-off: 1 s, then 2, 4 and 8.
        self.assertTrue(eventually(lambda: ("sleep:shutdown", "morrowd", "setting the RTC for the next power-on",
                                            "delay") in self.inhibitors(), 16), self.read_log())
        self.write(self.wakealarm, "0")
        self.write(os.path.join(self.sysfs, "class/rtc/rtc0/since_epoch"), "%d\n" % time.time())
        self.mock.EmitSignal(MANAGER, "PrepareForSleep", "b", [True])
        self.assertTrue(eventually(lambda: self.read(self.wakealarm).strip() == str(poweron), 3), self.read_log())
        self.stop()
        self.assertFalse(os.path.exists(self.systemctl_record))


# No logind on the bus: the commands run, systemctl's by default, with the
# sleep mode's verb. The machine's systemctl must never be what runs: the
# recording one is the only systemctl on the service's PATH, and the service
# is nobody, whom the machine's systemctl could not get to power it off
# (no system manager on the test's bus).
class WithoutLogindTest(ServiceCase):
    def setUp(self):
        why = require_root("to run the service as nobody")
        if why:
            self.skipTest(why)
        super().setUp()

    def start(self, *options):
        self.assertEqual(self.env["PATH"], self.bin)
        self.assertEqual(shutil.which("systemctl", path=self.env["PATH"]), os.path.join(self.bin, "systemctl"))
        os.chmod(self.dir.name, 0o755)
        for top, dirs, files in os.walk(self.dir.name):
            for name in [top] + [os.path.join(top, entry) for entry in dirs + files]:
                os.chown(name, NOBODY.pw_uid, NOBODY.pw_gid)
        with open(self.log, "w") as log:
            self.service = subprocess.Popen(["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                             MORROWD, "--sysfs", self.sysfs, "--runtime-dir", self.dir.name] +
                                            list(options), env=self.env, stdout=subprocess.DEVNULL, stderr=log)
        status = "/proc/%d/status" % self.service.pid
        self.assertTrue(eventually(lambda: "\nUid:\t%d\t" % NOBODY.pw_uid in self.read(status), 5), self.read(status))

    def test_the_commands_run(self):
        t = self.next_second() + 1
        self.schedule(("sleep", t), ("shutdown", t + 1))
        self.start("--sleep-mode", "hybrid-sleep")
        self.assertTrue(eventually(lambda: self.states() == [("sleep", "done"), ("shutdown", "done")], 5),
                        self.read_log())
        self.assertTrue(eventually(lambda: os.path.exists(self.systemctl_record) and
                                   len(self.read(self.systemctl_record).splitlines()) == 2, 2), self.read_log())
        # The recording systemctl, the only one on the service's PATH.
        self.assertEqual(self.read(self.systemctl_record), "hybrid-sleep\npoweroff\n")
        log = self.stop()
        self.assertIn("no logind (", log)
        self.assertIn("sleep and shutdown events run systemctl hybrid-sleep and systemctl poweroff", log)


if __name__ == "__main__":
    result = unittest.main(verbosity=2, exit=False).result
    # Every test skipped: ctest reports the suite as skipped (status 77).
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
