#!/usr/bin/env python3
"""What `.ci/run` and the Makefile start by path must start on a clean checkout.

A clean checkout takes each file's mode from the repository, not from this working tree, so a
script called as `scripts/x` needs the executable bit in the index; one run through an
interpreter (`python3 scripts/x.py`) does not.
"""

import os
import re
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Programs that run the command after them (the run wrapper, `exec`, a leading `@`).
WRAPPERS = {"exec", "scripts/suite-processes"}


def started_paths(text, recipe_lines_only):
    """Script paths in command position: the program of each command, and the program a
    wrapper runs."""
    paths = []
    for line in text.splitlines():
        if recipe_lines_only and not line.startswith("\t"):
            continue
        stripped = line.strip()
        if stripped.startswith("#"):
            continue
        for command in re.split(r"\|\||&&|[;|&]", stripped):
            tokens = command.strip().lstrip("@").split()
            while tokens:
                program = tokens.pop(0)
                if program.startswith("scripts/"):
                    paths.append(program)
                if program not in WRAPPERS:
                    break
    return paths


def index_modes():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "-s"], check=True,
                         capture_output=True, text=True).stdout
    modes = {}
    for line in out.splitlines():
        meta, path = line.split("\t", 1)
        modes[path] = meta.split()[0]
    return modes


class EntryCommandsTest(unittest.TestCase):
    def test_the_parser_finds_commands_not_arguments(self):
        # (a line, whether it is a Makefile recipe, the paths it starts)
        cases = [
            ("scripts/check-make-run", False, ["scripts/check-make-run"]),
            ("python3 scripts/check_readme_figures.py --build b", False, []),
            ("\t@scripts/setup", True, ["scripts/setup"]),
            ("\t@exec scripts/run-desktop $(BUILD_DIR)/desktop", True, ["scripts/run-desktop"]),
            ("\t@scripts/suite-processes scripts/run-benchmarks build/release/bench", True,
             ["scripts/suite-processes", "scripts/run-benchmarks"]),
            ("\t@scripts/lay-out-desktop a b build/runtime-payload", True,
             ["scripts/lay-out-desktop"]),
            ("setup: scripts/setup", True, []),
            ("# scripts/setup is run first", False, []),
        ]
        for line, recipe, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(started_paths(line, recipe), expected)

    def test_every_started_script_is_executable_in_the_repository(self):
        modes = index_modes()
        sources = [(".ci/run", False), ("Makefile", True)]
        problems = []
        for name, recipe in sources:
            with open(os.path.join(ROOT, name), encoding="utf-8") as f:
                for path in started_paths(f.read(), recipe):
                    mode = modes.get(path)
                    if mode is None:
                        problems.append(f"{name} starts {path}, which is not in the repository")
                    elif mode != "100755":
                        problems.append(f"{name} starts {path}, checked out as {mode} "
                                        "(not executable)")
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
