#!/usr/bin/python3
"""The iCalendar export read back by a real parser (python3-icalendar), and
its lines checked octet by octet against RFC 5545: CRLF, folded at 75
octets, never inside a UTF-8 character. Export runs the formatter through
a small driver, and expands each repeating rule's RRULE (dateutil) in the
VTIMEZONE the file gives, to hold it to the occurrences the platform's
rule calendar gives; Morrowlist runs `morrowlist --ical` on a temporary
schedule, its clock frozen with libfaketime (MORROW_FAKETIME_LIBRARY), and
holds it to `morrowlist --json`.

usage: ical_test.py DRIVER PROGRAM_DIR [Export | Morrowlist]"""
import datetime
import itertools
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import zoneinfo

import dateutil.rrule
import icalendar
import pytz

DRIVER, PROGRAMS = sys.argv[1:3]
del sys.argv[1:3]
NOW = 1900000000.25
UTC = datetime.timezone.utc


def drive(events, rules, now):
    """The calendar, how many were left out, and each rule's next
    occurrences by its id, as the driver writes them."""
    run = subprocess.run([DRIVER], input=json.dumps({"now": now, "events": events, "rules": rules}).encode(),
                         capture_output=True, check=True)
    report = run.stderr.decode().splitlines()
    occurrences = {int(words[1]): [at(float(t)) for t in words[2:]] for words in map(str.split, report[1:])}
    return run.stdout, int(report[0].split()[1]), occurrences


def calendar(events, now=NOW):
    text, omitted, _ = drive(events, [], now)
    return text, omitted


def event(unix_time, event_type="wake", name=None, seq=1):
    return {"unix_time": unix_time, "event_type": event_type, "scheduled_by": name, "seq": seq}


def at(unix_seconds):
    return datetime.datetime.fromtimestamp(unix_seconds, UTC)


def rule(calendar_text, zone, rule_id=1, event_type="wake", name="", since=0):
    return {"id": rule_id, "event_type": event_type, "scheduled_by": name, "calendar": calendar_text, "zone": zone,
            "since": since}


def to_utc(zone, wall):
    """A wall time in a zone as RFC 5545 3.3.5 reads it: one that occurs
    twice is the first, one that a change skips is read with the offset
    from before the change."""
    try:
        return zone.localize(wall, is_dst=None).astimezone(UTC)
    except pytz.exceptions.AmbiguousTimeError:
        return min(zone.localize(wall, is_dst=dst) for dst in (True, False)).astimezone(UTC)
    except pytz.exceptions.NonExistentTimeError:
        return max(zone.localize(wall, is_dst=dst) for dst in (True, False)).astimezone(UTC)


def zones_of(parsed):
    """Each VTIMEZONE as a time zone (python-icalendar follows its rules up
    to 2038), by TZID."""
    found = {}
    for component in parsed.walk("VTIMEZONE"):
        assert str(component["TZID"]) not in found, component["TZID"]
        found[str(component["TZID"])] = component.to_tz()
    return found


def instances(vevent, zones, count):
    """The first `count` instants of a VEVENT as a calendar application
    reads it: DTSTART and RDATE in UTC, or DTSTART's wall time in its
    VTIMEZONE, repeated by RRULE; an instance given twice is one."""
    start = vevent["DTSTART"]
    if "RRULE" not in vevent:
        rdates = vevent.get("RDATE", [])
        rdates = rdates if isinstance(rdates, list) else [rdates]
        return [start.dt] + [date.dt for rdate in rdates for date in rdate.dts]
    zone = zones[start.params["TZID"]]
    # UNTIL is an instant (UTC), which the wall times are held to.
    recurrence = icalendar.vRecur(vevent["RRULE"])
    until = recurrence.pop("UNTIL", [None])[0]
    walls = dateutil.rrule.rrulestr(recurrence.to_ical().decode(), dtstart=start.dt.replace(tzinfo=None))
    # A skipped wall time moves up to a few hours later, past later ones.
    found = sorted({to_utc(zone, wall) for wall in itertools.islice(walls, count + 12)})
    return [t for t in found if until is None or t <= until][:count]


# Unix times the rule cases are listed from.
BEFORE_SPRING = 1901131200   # 2030-03-30 20:00 UTC
IN_THE_NIGHT_OF_SPRING = 1901145600  # 2030-03-31 00:00 UTC, 01:00 in Berlin
BEFORE_AUTUMN = 1918728000   # 2030-10-20 12:00 UTC
LATE_2030 = 1921363200       # 2030-11-20 00:00 UTC
# python-icalendar's zones end there.
LAST_COMPARED = at(2145916800)  # 2038-01-01 00:00 UTC

# (calendar, zone, now, RRULE, or None where the occurrences are listed)
RULE_CASES = [
    ("Mon..Fri *-*-* 07:00:00", "Europe/Berlin", NOW,
     "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=7;BYMINUTE=0;BYSECOND=0"),
    # Across both of Berlin's clock changes: on 31 March 02:30 is skipped
    # and happens at 03:30 CEST, on 27 October it happens twice and is the
    # first, in CEST.
    ("*-*-* 02:30:00", "Europe/Berlin", NOW, "FREQ=DAILY;BYHOUR=2;BYMINUTE=30;BYSECOND=0"),
    ("*-*-* 02:30:00", "Europe/Berlin", BEFORE_AUTUMN, "FREQ=DAILY;BYHOUR=2;BYMINUTE=30;BYSECOND=0"),
    # The next occurrence itself skipped: DTSTART is the skipped wall time.
    ("*-*-* 02:30:00", "Europe/Berlin", IN_THE_NIGHT_OF_SPRING, "FREQ=DAILY;BYHOUR=2;BYMINUTE=30;BYSECOND=0"),
    # Quarter hours through the gap: those in it land on ones after it.
    ("*-*-* *:00/15:00", "Europe/Berlin", BEFORE_SPRING, "FREQ=HOURLY;BYMINUTE=0,15,30,45;BYSECOND=0"),
    # The southern hemisphere: 02:30 occurs twice on 7 April 2030.
    ("*-*-* 02:30:00", "Australia/Sydney", NOW, "FREQ=DAILY;BYHOUR=2;BYMINUTE=30;BYSECOND=0"),
    # Changes on the Friday before the last Sunday of March.
    ("*-*-* 12:00:00 Asia/Jerusalem", "Europe/Berlin", NOW, "FREQ=DAILY;BYHOUR=12;BYMINUTE=0;BYSECOND=0"),
    ("*-*-01,15 06:30:00", "America/New_York", NOW, "FREQ=MONTHLY;BYMONTHDAY=1,15;BYHOUR=6;BYMINUTE=30;BYSECOND=0"),
    ("Mon *-*-01..07 09:00:00", "Europe/Berlin", NOW,
     "FREQ=MONTHLY;BYMONTHDAY=1,2,3,4,5,6,7;BYDAY=MO;BYHOUR=9;BYMINUTE=0;BYSECOND=0"),
    ("*-12-25 08:00:00", "Europe/Berlin", NOW, "FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=25;BYHOUR=8;BYMINUTE=0;BYSECOND=0"),
    ("*-*~01 23:00:00", "Asia/Tokyo", NOW, "FREQ=MONTHLY;BYMONTHDAY=-1;BYHOUR=23;BYMINUTE=0;BYSECOND=0"),
    # The 7th, 4th and last day from the end: such a range steps back from
    # its stop.
    ("*-*~01..07/3 02:30:00", "Asia/Jerusalem", NOW,
     "FREQ=MONTHLY;BYMONTHDAY=-1,-4,-7;BYHOUR=2;BYMINUTE=30;BYSECOND=0"),
    ("Sat,Sun *-*-* *:00:00", "Europe/Berlin", NOW, "FREQ=HOURLY;BYDAY=SA,SU;BYMINUTE=0;BYSECOND=0"),
    ("*-*-* *:*:00/20", "UTC", NOW, "FREQ=MINUTELY;BYSECOND=0,20,40"),
    ("*-*-* 12:00:*", "UTC", NOW, "FREQ=SECONDLY;BYHOUR=12;BYMINUTE=0"),
    ("*-02,08-* 12:00:00", "UTC", NOW, "FREQ=DAILY;BYMONTH=2,8;BYHOUR=12;BYMINUTE=0;BYSECOND=0"),
    # A fraction of a second: each instance is the second that holds the
    # occurrence, a second long; two in one second are one instance.
    ("*-*-* 06:30:00.500000", "Europe/Berlin", NOW, "FREQ=DAILY;BYHOUR=6;BYMINUTE=30;BYSECOND=0"),
    ("*-*-* *:*:00/0.5", "UTC", NOW, "FREQ=SECONDLY"),
    ("*-*-* *:*:00.25/20", "UTC", NOW, "FREQ=MINUTELY;BYSECOND=0,20,40"),
    ("*-*-* 12:00:01..03/0.75", "UTC", NOW, "FREQ=DAILY;BYHOUR=12;BYMINUTE=0;BYSECOND=1,2"),
    # RRULE has nothing for years.
    ("2031,2033-*-01,15 06:30:00", "America/New_York", NOW, None),
    ("2031-*-* 06:30:00.500000", "Europe/Berlin", NOW, None),
    ("2031-*-* *:*:00/0.5", "UTC", NOW, None),
    # Fewer left than are listed.
    ("2030-12-01,15 06:30:00", "UTC", LATE_2030, None),
    # Cairo's changes move between months (the last Thursday of October
    # at 24:00), which no yearly VTIMEZONE rule says.
    ("*-*-* 07:00:00", "Africa/Cairo", NOW, None),
]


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

    def test_rules_say_what_the_rule_calendar_says(self):
        for calendar_text, zone, now, rrule in RULE_CASES:
            with self.subTest(calendar=calendar_text, zone=zone, now=now):
                text, omitted, occurrences = drive([], [rule(calendar_text, zone, rule_id=7)], now)
                self.lines(text)
                self.assertEqual(omitted, 0)
                parsed = icalendar.Calendar.from_ical(text)
                [vevent] = parsed.walk("VEVENT")
                # Each instance the second that holds an occurrence, as for
                # events: a second long where an occurrence falls within it.
                expected = sorted({t.replace(microsecond=0) for t in occurrences[7] if t < LAST_COMPARED})
                fractional = any(t.microsecond for t in occurrences[7])
                if fractional:
                    self.assertEqual(vevent.decoded("DURATION"), datetime.timedelta(seconds=1))
                else:
                    self.assertNotIn("DURATION", vevent)
                zones = zones_of(parsed)
                if rrule is None:
                    self.assertNotIn("RRULE", vevent)
                    self.assertEqual(zones, {})
                    # In UTC, never the same second twice.
                    self.assertEqual(instances(vevent, zones, 0), expected[:10])
                    continue
                written = vevent["RRULE"]
                # Up to the last wall time the service reads, the end of 2199
                # in the zone.
                end = to_utc(pytz.timezone(vevent["DTSTART"].params["TZID"]), datetime.datetime(2199, 12, 31, 23, 59, 59))
                self.assertEqual(written.pop("UNTIL"), [end])
                self.assertEqual(written, icalendar.vRecur.from_ical(rrule))
                # One VTIMEZONE, the one DTSTART names.
                self.assertEqual(list(zones), [vevent["DTSTART"].params["TZID"]])
                self.assertEqual(instances(vevent, zones, len(expected)), expected)

    def test_rules_end_where_the_service_stops(self):
        # Late in 2199 and 2198, in zones whose VTIMEZONE python-icalendar
        # can follow that far (no clock changes): what is left, and nothing
        # after 2199, however many instances are asked for.
        for calendar_text, zone, now in [("*-*-* 12:00:00", "UTC", 7258032000),  # 2199-12-30 00:00 UTC
                                         ("*-12-31 23:59:59", "Asia/Tokyo", 7226000000),
                                         ("yearly", "UTC", 7194000000),
                                         ("*-*-* 23:59:59.5", "Asia/Kolkata", 7257996000)]:
            with self.subTest(calendar=calendar_text, zone=zone):
                text, omitted, occurrences = drive([], [rule(calendar_text, zone, rule_id=3)], now)
                parsed = icalendar.Calendar.from_ical(text)
                [vevent] = parsed.walk("VEVENT")
                self.assertIn("RRULE", vevent)
                expected = sorted({t.replace(microsecond=0) for t in occurrences[3]})
                self.assertLess(len(expected), 20)
                self.assertEqual(expected[-1].year, 2199)
                self.assertEqual(instances(vevent, zones_of(parsed), 100), expected)

    def test_time_zones_agree_with_the_database(self):
        zones = ["Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Jerusalem", "America/Santiago",
                 "America/Nuuk", "Asia/Tokyo", "Asia/Kolkata", "America/Sao_Paulo", "UTC"]
        rules = [rule("*-*-* 12:00:00", zone, rule_id=i) for i, zone in enumerate(zones)]
        text, _, _ = drive([], rules, NOW)
        vtimezones = zones_of(icalendar.Calendar.from_ical(text))
        self.assertEqual(sorted(vtimezones), sorted(zones))
        # Every six hours from the first occurrence for the years
        # python-icalendar follows the VTIMEZONE's rules.
        for name in zones:
            with self.subTest(zone=name):
                database = zoneinfo.ZoneInfo(name)
                for hours in range(0, 24 * 365 * 7, 6):
                    instant = at(NOW + 86400 + hours * 3600)
                    self.assertEqual(instant.astimezone(vtimezones[name]).utcoffset(),
                                     instant.astimezone(database).utcoffset(), instant)

    def test_rules_among_events_in_time_order(self):
        rules = [rule("*-*-* 19:00:00", "Europe/Berlin", rule_id=1, name="evening"),
                 rule("2029-*-* 06:00:00", "UTC", rule_id=2, name="over"),
                 rule("*-*-* 18:50:00", "Europe/Berlin", rule_id=3, name="tomorrow",
                      since=1900022400)]  # 2030-03-18 00:00 Berlin, after today's 18:50
        events = [event(NOW + 60, "sleep", "before"), event(NOW + 3600, "shutdown", "between"),
                  event(NOW + 2 * 86400, "poweron", "after")]
        text, omitted, _ = drive(events, rules, NOW)
        self.lines(text)
        self.assertEqual(omitted, 1)  # the rule with no occurrence left
        vevents = icalendar.Calendar.from_ical(text).walk("VEVENT")
        self.assertEqual([str(v["SUMMARY"]) for v in vevents],
                         ["sleep (before)", "wake (evening)", "shutdown (between)", "wake (tomorrow)",
                          "poweron (after)"])
        self.assertEqual([str(v["DESCRIPTION"]) for v in vevents if "DESCRIPTION" in v],
                         ["repeats *-*-* 19:00:00 Europe/Berlin", "repeats *-*-* 18:50:00 Europe/Berlin"])

    def test_rule_uid_depends_on_its_id_alone(self):
        def uids(rules, now):
            text, _, _ = drive([event(1900000000, "wake", "one", seq=1)], rules, now)
            return {str(v["SUMMARY"]): str(v["UID"]) for v in icalendar.Calendar.from_ical(text).walk("VEVENT")}

        before = uids([rule("*-*-* 07:00:00", "UTC", rule_id=3, name="daily")], NOW)
        after = uids([rule("*-*-* 07:00:00", "UTC", rule_id=3, name="daily"),
                      rule("*-*-* 07:00:00", "UTC", rule_id=4, name="other")], NOW + 86400)
        self.assertEqual(before["wake (daily)"], after["wake (daily)"])
        self.assertEqual(len(set(after.values())), 3)

    def test_empty_schedule(self):
        text, omitted = calendar([])
        self.assertEqual(omitted, 0)
        self.assertEqual(text, b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//morrow//morrowlist//EN\r\nEND:VCALENDAR\r\n")


class Morrowlist(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.store = os.path.join(scratch.name, "schedule.db")
        self.env = dict(os.environ, MORROW_STORE=self.store, TZ="UTC")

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

    def test_rules_beside_the_events(self):
        self.env.update(LD_PRELOAD=os.environ["MORROW_FAKETIME_LIBRARY"], FAKETIME_FMT="%s", FAKETIME=str(int(NOW)),
                        TZ="Europe/Berlin")
        self.run_program("morrowset", "-n", "x", "wake", "2030-3-18 6:0", "shutdown", "2030-4-1 7:0")
        with sqlite3.connect(self.store) as db:
            db.executemany("INSERT INTO rule (eventtype, scheduledby, calendar, zone, since) VALUES (?, ?, ?, ?, 0)", [
                ("poweron", "alarm", "Mon..Fri *-*-* 07:00:00", "Europe/Berlin"),
                ("sleep", "night", "*-*-* 02:30:00", "Europe/Berlin"),
                ("wake", "years", "2031,2033-*-01,15 06:30:00", "America/New_York"),
                ("wake", "over", "2029-*-* 06:00:00", "UTC"),
            ])
        db.close()
        listed = json.loads(self.run_program("morrowlist", "--json"))
        text = self.run_program("morrowlist", "--ical")
        Export.lines(self, text)
        parsed = icalendar.Calendar.from_ical(text)
        zones = zones_of(parsed)
        exported = [(str(v["SUMMARY"]), instances(v, zones, 1)[0]) for v in parsed.walk("VEVENT")]
        # The listing's order and times, but for the rule with none left.
        self.assertEqual(exported, [(row["eventtype"] + " (" + row["scheduledby"] + ")", at(float(row["epoch"])))
                                    for row in listed if row["time"] is not None])
        self.assertEqual([summary for summary, _ in exported],
                         ["sleep (night)", "wake (x)", "poweron (alarm)", "shutdown (x)", "wake (years)"])


if __name__ == "__main__":
    unittest.main()
