#!/usr/bin/python3
"""The iCalendar export read back by a real parser (python3-icalendar), and
its lines checked octet by octet against RFC 5545: CRLF, folded at 75
octets, never inside a UTF-8 character. Export runs the formatter through
a small driver; Morrowlist runs `morrowlist --ical` on a temporary
schedule and holds it to `morrowlist --json`.

usage: ical_test.py DRIVER PROGRAM_DIR [Export | Morrowlist]"""
import datetime
import json
import os
import subprocess
import sys
import tempfile
import unittest

import icalendar

DRIVER, PROGRAMS = sys.argv[1:3]
del sys.argv[1:3]
NOW = 1900000000.25
UTC = datetime.timezone.utc


def calendar(events, now=NOW):
    run = subprocess.run([DRIVER], input=json.dumps({"now": now, "events": events}).encode(),
                         capture_output=True, check=True)
    omitted = int(run.stderr.decode().split()[1])
    return run.stdout, omitted


def event(unix_time, event_type="wake", name=None, seq=1):
    return {"unix_time": unix_time, "event_type": event_type, "scheduled_by": name, "seq": seq}


def at(unix_seconds):
    return datetime.datetime.fromtimestamp(unix_seconds, UTC)


# (name as registered, SUMMARY as a calendar shows it after unescaping)
NAMES = [
    (None, "wake"),
    ("", "wake"),
    ("backup", "wake (backup)"),
    ("a,b;c\\d", "wake (a,b;c\\d)"),
    ("first line\nsecond line", "wake (first line\nsecond line)"),
    ("crlf\r\nand cr\rend", "wake (crlf\nand cr\nend)"),
    ("tab\tbell\x07del\x7f", "wake (tab\tbell?del?)"),
    ("Grüße, café; 夜間バックアップ 🌙", "wake (Grüße, café; 夜間バックアップ 🌙)"),
]

# Long names whose folds land on every byte of a 2-, 3- and 4-octet
# character: an ASCII prefix of each length shifts the characters across
# the 75-octet boundary.
for width_char in ("é", "€", "🌙"):
    for prefix in range(4):
        name = "x" * prefix + width_char * 60 + ",;\\\n" + width_char * 30
        NAMES.append((name, "wake (" + name + ")"))


class Export(unittest.TestCase):
    def lines(self, text):
        self.assertTrue(text.endswith(b"\r\n"))
        lines = text[:-2].split(b"\r\n")
        for line in lines:
            self.assertNotIn(b"\n", line)
            self.assertNotIn(b"\r", line)
            self.assertLessEqual(len(line), 75, line)
            line.decode("utf-8")  # a fold that split a character fails here
        return lines

    def test_names_survive_a_real_parser(self):
        events = [event(1800000000 + i * 60, "wake", name, seq=1) for i, (name, _) in enumerate(NAMES)]
        text, omitted = calendar(events)
        self.assertEqual(omitted, 0)
        self.lines(text)
        parsed = icalendar.Calendar.from_ical(text)
        self.assertEqual(str(parsed["VERSION"]), "2.0")
        vevents = [c for c in parsed.walk() if c.name == "VEVENT"]
        self.assertEqual([str(v["SUMMARY"]) for v in vevents], [summary for _, summary in NAMES])
        self.assertEqual([v.decoded("DTSTART") for v in vevents],
                         [at(1800000000 + i * 60) for i in range(len(NAMES))])
        self.assertEqual({v.decoded("DTSTAMP") for v in vevents}, {at(1900000000)})
        self.assertEqual(len({str(v["UID"]) for v in vevents}), len(vevents))

    def test_long_lines_are_folded_not_cut(self):
        name = "€" * 200
        text, _ = calendar([event(1800000000, "shutdown", name)])
        lines = self.lines(text)
        summary = [i for i, line in enumerate(lines) if line.startswith(b"SUMMARY:")][0]
        continued = lines[summary + 1:]
        continued = continued[:next(i for i, line in enumerate(continued) if not line.startswith(b" "))]
        self.assertGreater(len(continued), 1)
        unfolded = lines[summary] + b"".join(line[1:] for line in continued)
        self.assertEqual(unfolded.decode(), "SUMMARY:shutdown (" + name + ")")

    def test_times_in_utc_and_the_ones_it_cannot_write(self):
        # (unix time, DTSTART, or None when iCalendar cannot write it)
        cases = [
            (0, "19700101T000000Z"),
            (1782887400.75, "20260701T063000Z"),   # the second that holds it, as the table shows
            (-0.5, "19691231T235959Z"),
            (253402300799.9, "99991231T235959Z"),
            (253402300800, None),                  # year 10000
            (-62167219200, "00000101T000000Z"),
            (-62167219201, None),                  # year -1
            (1e300, None),
        ]
        for unix_time, expected in cases:
            with self.subTest(unix_time=unix_time):
                text, omitted = calendar([event(unix_time, "poweron", "n")])
                self.lines(text)
                self.assertEqual(omitted, 0 if expected else 1)
                if expected is None:
                    self.assertNotIn(b"BEGIN:VEVENT", text)
                    continue
                dtstart = [line for line in text.split(b"\r\n") if line.startswith(b"DTSTART:")]
                self.assertEqual(dtstart, [b"DTSTART:" + expected.encode()])
                if not expected.startswith("0000"):  # a year Python's datetime holds
                    self.assertEqual(icalendar.Calendar.from_ical(text).walk("VEVENT")[0].decoded("DTSTART"),
                                     datetime.datetime.strptime(expected, "%Y%m%dT%H%M%SZ").replace(tzinfo=UTC))

    def test_uid_depends_on_the_event_alone(self):
        def uids(events, now):
            text, _ = calendar(events, now)
            return {str(v["SUMMARY"]): str(v["UID"]) for v in icalendar.Calendar.from_ical(text).walk("VEVENT")}

        kept = event(1800000000.5, "sleep", "kept", seq=2)
        before = uids([event(1700000000, "wake", "gone"), kept], NOW)
        after = uids([kept, event(1800000001, "wake", "new")], NOW + 3600)
        self.assertEqual(before["sleep (kept)"], after["sleep (kept)"])
        # Same time, another seq; same seq, a time a fraction apart.
        distinct = uids([event(1800000000.5, "sleep", "a", seq=1), event(1800000000.5, "sleep", "b", seq=2),
                         event(1800000000.25, "sleep", "c", seq=2)], NOW)
        self.assertEqual(len(set(distinct.values())), 3)

    def test_empty_schedule(self):
        text, omitted = calendar([])
        self.assertEqual(omitted, 0)
        self.assertEqual(text, b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//morrow//morrowlist//EN\r\nEND:VCALENDAR\r\n")


class Morrowlist(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.env = dict(os.environ, MORROW_STORE=os.path.join(scratch.name, "schedule.db"), TZ="UTC")

    def run_program(self, *argv):
        return subprocess.run([os.path.join(PROGRAMS, argv[0]), *argv[1:]], env=self.env, capture_output=True,
                              check=True).stdout

    def exported(self):
        text = self.run_program("morrowlist", "--ical")
        Export.lines(self, text)
        return [(str(v["SUMMARY"]), v.decoded("DTSTART"), str(v["UID"]))
                for v in icalendar.Calendar.from_ical(text).walk("VEVENT")]

    def test_the_listing_as_a_calendar(self):
        # Names go in as Mac OS Roman bytes (0x8E is é) and come out in UTF-8.
        self.run_program("morrowset", "-n", b"caf\x8e, open; late", "wake", "2030-7-1 6:30:15")
        self.run_program("morrowset", "-n", b"two\nlines", "shutdown", "2030-7-1 6:30:15", "sleep", "2030-7-2 22:0")
        self.run_program("morrowset", "-n", "", "poweron", "2029-1-1 0:0:0")
        listed = json.loads(self.run_program("morrowlist", "--json"))
        events = self.exported()
        self.assertEqual([(summary, start) for summary, start, _ in events], [
            ("poweron", at(1861920000)),
            ("wake (café, open; late)", at(1909117815)),
            ("shutdown (two\nlines)", at(1909117815)),
            ("sleep (two\nlines)", at(1909260000)),
        ])
        self.assertEqual([start for _, start, _ in events], [at(int(float(e["epoch"]) // 1)) for e in listed])
        self.assertEqual(len({uid for _, _, uid in events}), len(events))

        # Each event keeps its UID while others come and go.
        uids = {summary: uid for summary, _, uid in events}
        self.run_program("morrowclear", "poweron")
        self.run_program("morrowset", "-n", "new", "wake", "2030-7-1 6:30:15")
        again = {summary: uid for summary, _, uid in self.exported()}
        for summary in ("wake (café, open; late)", "shutdown (two\nlines)", "sleep (two\nlines)"):
            self.assertEqual(again[summary], uids[summary])


if __name__ == "__main__":
    unittest.main()
