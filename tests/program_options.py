"""The options and exit statuses a program has, read from its main.cpp, so
that the manual pages and completions are checked against the code rather
than against a second list kept by hand."""
import os
import re

_OPTSTRING = re.compile(r'\bgetopt(?:_long)?\s*\(\s*\w+\s*,\s*\w+\s*,\s*"([^"]*)"')
_LONG = re.compile(r'\{\s*"([A-Za-z0-9][A-Za-z0-9-]*)"\s*,\s*(?:no_argument|required_argument|optional_argument)\b')
_EXIT = re.compile(r'\b(?:_?exit|usage)\s*\((?:[^;()]*,)?\s*(\d+|EXIT_SUCCESS|EXIT_FAILURE)\s*\)')
_RETURN = re.compile(r'\breturn\s+(\d+|EXIT_SUCCESS|EXIT_FAILURE)\s*;')
_NAMED = {"EXIT_SUCCESS": 0, "EXIT_FAILURE": 1}


def options(source):
    """Every option the program accepts, as "-n" or "--json"."""
    found = set()
    for optstring in _OPTSTRING.findall(source):
        found.update("-" + letter for letter in optstring if letter.isalnum())
    found.update("--" + name for name in _LONG.findall(source))
    return found


def exit_statuses(source):
    """Every status passed to exit() or usage() anywhere, or returned from main."""
    statuses = {_NAMED.get(s, None) if s in _NAMED else int(s) for s in _EXIT.findall(source)}
    main = source.find("int main(")
    if main >= 0:
        statuses.update(_NAMED[s] if s in _NAMED else int(s) for s in _RETURN.findall(source[main:]))
    return statuses


def program_source(directory):
    """A program's source as the two checks above read it: its options
    (options.cpp, where it has one) and then its main.cpp."""
    text = ""
    for name in ("options.cpp", "main.cpp"):
        path = os.path.join(directory, name)
        if os.path.exists(path):
            with open(path) as f:
                text += f.read()
    return text
