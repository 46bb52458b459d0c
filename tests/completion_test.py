#!/usr/bin/python3
"""The bash completions, driven as bash drives them: COMP_WORDS and
COMP_CWORD set, the function that `complete -p` names called, COMPREPLY
read back. Names come from a real schedule (MORROW_STORE) through the
built morrowlist, and rule names through the built morrowrepeat.

usage: completion_test.py COMPLETION_DIR PROGRAM_DIR SOURCE_DIR PROGRAM"""
import os
import subprocess
import sys
import tempfile
import unittest

import program_options

COMPLETIONS, PROGRAMS, SOURCES, PROGRAM = sys.argv[1:5]
del sys.argv[1:5]

# Drives one completion: arguments are the words of the line, the last one
# being completed. Prints each reply followed by a null byte; a reply is
# first read back as the shell would read it, unless the word being
# completed opened a quote (then readline inserts it as it is).
DRIVER = r'''
source /usr/share/bash-completion/bash_completion
source "$COMPLETION"
function=$(complete -p "$1") || exit 1
function=${function#*-F }
function=${function%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for reply in "${COMPREPLY[@]}"; do
    if [[ ${COMP_WORDS[COMP_CWORD]} == [\'\"]* ]]; then
        printf '%s\0' "$reply"
    else
        eval "set -- $reply"
        (($# == 1)) || { printf 'not one word: %s\0' "$reply"; continue; }
        printf '%s\0' "$1"
    fi
done
'''

TYPES = {"wake", "poweron", "wakepoweron", "sleep", "shutdown"}
NAMES = [b"night job", b"backup", b"back,up", b"it's", b"a\\b", b'say "hi"', b"tab\there", b"caf\x8e"]
# Rule names are UTF-8.
RULE_NAMES = [b"night job", b"backup", b"back,up", b"it's", b"a\\b", b'say "hi"', b"tab\there", "café".encode()]


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.env = dict(os.environ, MORROW_STORE=os.path.join(cls.scratch.name, "schedule.db"),
                       PATH=PROGRAMS + os.pathsep + os.environ["PATH"], LC_ALL="C.UTF-8")
        for name in NAMES + [b"backup"]:
            subprocess.run([os.path.join(PROGRAMS, "morrowset"), b"-n", name, "wake", "600"], env=cls.env,
                           check=True)
        cls.options = program_options.options(program_options.program_source(os.path.join(SOURCES, PROGRAM)))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def complete(self, *words):
        run = subprocess.run(["bash", "-c", DRIVER, "bash", *words], capture_output=True, check=True,
                             env=dict(self.env, COMPLETION=os.path.join(COMPLETIONS, PROGRAM)))
        replies = run.stdout.split(b"\0")[:-1]
        return {reply.decode() if reply.isascii() else reply for reply in replies}

    def check(self, cases):
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)

    def test_morrowset(self):
        if PROGRAM != "morrowset":
            self.skipTest("another program")
        self.check([
            (["morrowset", ""], TYPES),
            (["morrowset", "w"], {"wake", "wakepoweron"}),
            (["morrowset", "-"], {o for o in self.options}),
            (["morrowset", "wake", ""], set()),                       # a time
            (["morrowset", "wake", "30", "s"], {"sleep", "shutdown"}),
            (["morrowset", "wake", "-n"], set()),                      # after an operand, a time
            (["morrowset", "-n", "x", "p"], {"poweron"}),
            (["morrowset", "-nx", "p"], {"poweron"}),
            (["morrowset", "--", "sh"], {"shutdown"}),
            (["morrowset", "-n", ""], {n.decode() if n.isascii() else n for n in NAMES}),
            (["morrowset", "-n", "night"], {"night job"}),
            (["morrowset", "-n", "night\\ j"], {"night job"}),
            (["morrowset", "-n", "'night"], {"night job"}),
            (["morrowset", "-n", "zzz"], set()),
        ])

    def test_morrowclear(self):
        if PROGRAM != "morrowclear":
            self.skipTest("another program")
        self.check([
            (["morrowclear", ""], TYPES | {"all", "past"}),
            (["morrowclear", "p"], {"poweron", "past"}),
            (["morrowclear", "-"], {o for o in self.options}),
            (["morrowclear", "all", ""], set()),
            (["morrowclear", "-n", "b"], {"backup", "back,up"}),
            (["morrowclear", "-n", "it"], {"it's"}),
            (["morrowclear", "-n", "a"], {"a\\b"}),
            (["morrowclear", "-n", "s"], {'say "hi"'}),
            (["morrowclear", "-n", "t"], {"tab\there"}),
            (["morrowclear", "-n", "backup", "a"], {"all"}),
        ])

    def test_completed_name_selects_its_events(self):
        """A completed name, non-ASCII too, is the word that -n needs."""
        if PROGRAM != "morrowclear":
            self.skipTest("another program")
        (name,) = self.complete("morrowclear", "-n", "caf")
        self.assertEqual(name, b"caf\x8e")
        listed = lambda: subprocess.run(["morrowlist", "--json"], env=self.env, capture_output=True,
                                        check=True).stdout
        self.assertIn("café".encode(), listed())
        subprocess.run(["morrowclear", b"-n", name, "all"], env=self.env, check=True)
        self.assertNotIn("café".encode(), listed())

    def test_morrowlist(self):
        if PROGRAM != "morrowlist":
            self.skipTest("another program")
        self.check([
            (["morrowlist", ""], self.options),
            (["morrowlist", "--"], {o for o in self.options if o.startswith("--")}),
            (["morrowlist", "--json", "--"], {o for o in self.options if o.startswith("--")} - {"--json"}),
        ])

    def test_morrowrepeat(self):
        if PROGRAM != "morrowrepeat":
            self.skipTest("another program")
        # The names of events are not those of rules.
        self.assertEqual(self.complete("morrowrepeat", "--remove", "-n", ""), set())
        for name in RULE_NAMES:
            subprocess.run([os.path.join(PROGRAMS, "morrowrepeat"), b"-n", name, "wake", "daily"], env=self.env,
                           check=True)
        self.check([
            (["morrowrepeat", ""], TYPES),
            (["morrowrepeat", "w"], {"wake", "wakepoweron"}),
            (["morrowrepeat", "-"], self.options),
            (["morrowrepeat", "wake", ""], set()),                        # a calendar
            (["morrowrepeat", "-n", "x", "s"], {"sleep", "shutdown"}),
            (["morrowrepeat", "--remove", ""], TYPES | {"all"}),
            (["morrowrepeat", "--remove", "-"], {"-n"}),
            (["morrowrepeat", "--remove", "all", ""], set()),
            (["morrowrepeat", "--list", "-"], {"--json"}),
            (["morrowrepeat", "--list", ""], set()),
            (["morrowrepeat", "--next", "-"], {"-c", "--from"}),
            (["morrowrepeat", "--next", "-c", ""], set()),
            (["morrowrepeat", "--next", "--from", ""], set()),
            (["morrowrepeat", "--remove", "-n", ""], {n.decode() if n.isascii() else n for n in RULE_NAMES}),
            (["morrowrepeat", "--remove", "-n", "b"], {"backup", "back,up"}),
            (["morrowrepeat", "--remove", "-n", "night\\ j"], {"night job"}),
            (["morrowrepeat", "--remove", "-n", "'night"], {"night job"}),
            (["morrowrepeat", "--remove", "-n", "it"], {"it's"}),
            (["morrowrepeat", "--remove", "-n", "a"], {"a\\b"}),
            (["morrowrepeat", "--remove", "-n", "s"], {'say "hi"'}),
            (["morrowrepeat", "--remove", "-n", "t"], {"tab\there"}),
            (["morrowrepeat", "--remove", "-n", "zzz"], set()),
            (["morrowrepeat", "--remove", "-n", "backup", "a"], {"all"}),
        ])
        # A completed name, non-ASCII too, is the word that -n needs.
        (name,) = self.complete("morrowrepeat", "--remove", "-n", "caf")
        self.assertEqual(name, "café".encode())
        listed = lambda: subprocess.run([os.path.join(PROGRAMS, "morrowrepeat"), "--list", "--json"], env=self.env,
                                        capture_output=True, check=True).stdout
        self.assertIn("café".encode(), listed())
        subprocess.run([os.path.join(PROGRAMS, "morrowrepeat"), "--remove", b"-n", name, "all"], env=self.env,
                       check=True)
        self.assertNotIn("café".encode(), listed())

    def test_morrowd(self):
        if PROGRAM != "morrowd":
            self.skipTest("another program")
        sysfs = os.path.join(self.scratch.name, "sys")
        for rtc in ("rtc0", "rtc1"):
            os.makedirs(os.path.join(sysfs, "class", "rtc", rtc))
        os.makedirs(os.path.join(self.scratch.name, "somewhere", "below"))
        self.check([
            (["morrowd", "-"], self.options),
            (["morrowd", "--sysfs", sysfs, "--rtc", ""], {"rtc0", "rtc1"}),
            (["morrowd", "--sysfs=" + sysfs, "--rtc", "rtc1"], {"rtc1"}),
            (["morrowd", "--grace", ""], set()),
            (["morrowd", "--stay-awake", ""], set()),
            (["morrowd", "--sleep-mode", "h"], {"hibernate", "hybrid-sleep"}),
            (["morrowd", "--sysfs", os.path.join(self.scratch.name, "some")],
             {os.path.join(self.scratch.name, "somewhere")}),
        ])
        self.assertIn("systemctl", self.complete("morrowd", "--suspend-command", "systemct"))


if __name__ == "__main__":
    unittest.main()
