#!/usr/bin/python3
"""A manual page against its program: it renders without warnings, has
every section a system tool's page has, documents exactly the options and
exit statuses the program's source has, and its example command lines run.

usage: man_test.py PAGE MAIN_CPP [PROGRAM_DIR]
PROGRAM_DIR, where morrowset, morrowclear and morrowlist are built, runs
the examples against a temporary schedule."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

import program_options

PAGE, SOURCE = sys.argv[1], sys.argv[2]
PROGRAM_DIR = sys.argv[3] if len(sys.argv) > 3 else None
del sys.argv[1:]

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
            "EXAMPLES", "SEE ALSO"]
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z0-9][\w-]*)")


def render(width, *flags):
    run = subprocess.run(["man", *flags, "-l", PAGE], capture_output=True, text=True,
                         env=dict(os.environ, MANWIDTH=str(width), MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8"))
    return run


def sections(text):
    """Section heading -> its lines; headings start in the first column."""
    found, current = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace() and line.isupper() or line in SECTIONS:
            current = line.strip()
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def tagged(lines):
    """The tag lines of a list: indented once (7 columns), not the text under them."""
    return [line.strip() for line in lines if re.match(r"^ {7}\S", line)]


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source = program_options.program_source(os.path.dirname(SOURCE))
        # No hyphenation or justification: an option is never cut in two.
        run = render(200, "--nh", "--nj")
        assert run.returncode == 0, run.stderr
        cls.sections = sections(run.stdout)

    def test_renders_without_warnings(self):
        run = render(80, "--warnings")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, "")

    def test_has_every_section(self):
        self.assertEqual([s for s in SECTIONS if s not in self.sections], [])

    def test_options_are_the_programs(self):
        documented = {o for line in tagged(self.sections["OPTIONS"]) for o in OPTION.findall(line.split("  ")[0])}
        self.assertEqual(documented, program_options.options(self.source))

    def test_exit_statuses_are_the_programs(self):
        documented = {int(line) for line in tagged(self.sections["EXIT STATUS"]) if line.isdigit()}
        self.assertEqual(documented, program_options.exit_statuses(self.source))

    def test_environment(self):
        variables = {line.split()[0] for line in tagged(self.sections["ENVIRONMENT"])}
        self.assertLessEqual({"MORROW_STORE", "TZ"}, variables)

    def test_examples_run(self):
        if PROGRAM_DIR is None:
            self.skipTest("a service's examples act on the machine")
        commands = [line.strip() for line in self.sections["EXAMPLES"] if line.startswith(" " * 11 + "morrow")]
        self.assertNotEqual(commands, [])
        with tempfile.TemporaryDirectory() as scratch:
            env = dict(os.environ, MORROW_STORE=os.path.join(scratch, "schedule.db"),
                       PATH=PROGRAM_DIR + os.pathsep + os.environ["PATH"])
            for command in commands:
                with self.subTest(command=command):
                    run = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=scratch, env=env,
                                         capture_output=True, text=True)
                    self.assertEqual(run.returncode, 0, run.stderr)


if __name__ == "__main__":
    unittest.main()
