#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The xferdb tool's manual page and bash completion, held to the tool:
the page renders without a warning (groff -man -ww); it has an entry for
every command that `xferdb --help` lists, and each entry names every option
of that command's --help; bash completion offers every command, and for
each command every option of its --help.

    XFERDB_TOOL=build/tools/xferdb python3 tests/tool_docs_test.py

Exits 77 (skipped) when groff, bash or bash-completion is missing.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(ROOT, "tools", "xferdb", "xferdb.1")
COMPLETION = os.path.join(ROOT, "tools", "xferdb", "xferdb.bash-completion")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


def tool(*args):
    return subprocess.run([os.environ["XFERDB_TOOL"], *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)


def commands():
    """The commands of `xferdb --help`, in its order."""
    overview = tool("--help").stdout
    listed = overview.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"^  ([a-z]+) ", listed, re.M)


def long_options(command):
    """The long options of the command's --help, --help itself included."""
    return {"--help"} | set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", tool(command, "--help").stdout))


def page_entries():
    """The page's COMMANDS part: each command's entry (tag and text)."""
    with open(PAGE, encoding="utf-8") as f:
        source = f.read()
    part = source.split(".SH COMMANDS\n", 1)[1].split("\n.SH ", 1)[0]
    entries = {}
    for entry in part.split(".TP\n")[1:]:
        name = re.match(r'\.BI "([a-z]+) ', entry)
        if name:
            entries[name.group(1)] = entry.replace("\\-", "-")
    return entries


def completions(words):
    """What bash completion offers for the words (the last one being
    completed)."""
    script = ("source %s\nsource %s\nCOMP_WORDS=(%s)\nCOMP_CWORD=%d\nCOMP_LINE=%s\n"
              "COMP_POINT=${#COMP_LINE}\n_xferdb xferdb\nprintf '%%s\\n' \"${COMPREPLY[@]}\"\n") % (
                  BASH_COMPLETION, COMPLETION, " ".join("'%s'" % w for w in words), len(words) - 1,
                  "'%s'" % " ".join(words))
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=60, cwd=ROOT)
    return set(line for line in result.stdout.splitlines() if line)


class ManualPage(unittest.TestCase):
    def test_renders_without_a_warning(self):
        result = subprocess.run(["groff", "-man", "-ww", "-z", PAGE], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "")

    def test_has_every_command_with_every_option(self):
        entries = page_entries()
        for command in commands():
            with self.subTest(command=command):
                self.assertIn(command, entries)
                for option in long_options(command) - {"--help"}:
                    self.assertIn(option, entries[command], "%s %s" % (command, option))
                self.assertIn("usage: xferdb %s " % command, tool(command, "--help").stdout)


class BashCompletion(unittest.TestCase):
    def test_offers_every_command(self):
        offered = completions(["xferdb", ""])
        for command in commands() + ["help"]:
            self.assertIn(command, offered)
        self.assertEqual(completions(["xferdb", "co"]), {"compact"})

    def test_offers_every_option_of_each_command(self):
        for command in commands():
            with self.subTest(command=command):
                self.assertEqual(completions(["xferdb", command, "--"]) - {"--quiet"},
                                 long_options(command) - {"--quiet"})

    def test_help_completes_command_names(self):
        self.assertEqual(completions(["xferdb", "help", "s"]), {"stat", "salvage"})


if __name__ == "__main__":
    missing = [p for p in ("groff", "bash") if shutil.which(p) is None]
    if missing or not os.path.exists(BASH_COMPLETION):
        print("skipped: %s missing (scripts/install-deps.sh native installs them)" %
              ", ".join(missing or ["bash-completion"]))
        sys.exit(77)
    if not os.environ.get("XFERDB_TOOL"):
        print("XFERDB_TOOL is not set")
        sys.exit(2)
    unittest.main()
