#!/usr/bin/env python3
"""Checks the top README's disk figures against what a fresh checkout really takes.

The README says how much disk the build folder of a fresh `make test` (`build/dev`), the pinned
tools (`tools/`), the runtime payload `make run` packs (`build/runtime-payload`) and a data
directory with its runtime payload unpacked take, and that the desktop `make run` lays out
(`build/dev/desktop`) holds only links. Each figure given a folder here is measured (the disk its
files use, each file once however many hard links it has, as du counts) and must be within a
tenth of the measured size; the laid-out desktop given here must hold no file of its own (each
entry a symbolic link, or a hard link to a file that has another name too); a figure or a claim
the README no longer states in its sentence fails too, so the sentence keeps naming what it
counts. GB here are 10^9 bytes.

  scripts/check_readme_figures.py [--readme README.md] [--build DIR] [--tools DIR]
      [--payload DIR] [--data DIR] [--desktop DIR]

Prints what it measured, one line a folder; the exit status is 1 when a figure is off.
"""

import argparse
import os
import re
import stat
import sys

# What each figure counts and the words the README states it in.
FIGURES = {
    "build": ("the build folder of a fresh `make test`",
              re.compile(r"build folder \(`build/dev`\) takes about (\d+(?:\.\d+)?) GB")),
    "tools": ("the pinned tools",
              re.compile(r"about (\d+(?:\.\d+)?) GB of pinned tools into `tools/`")),
    "payload": ("the runtime payload `make run` packs",
                re.compile(r"packs the runtime payload into `build/runtime-payload`, beside "
                           r"`build/dev`, which takes about (\d+(?:\.\d+)?) GB")),
    "data": ("a data directory with its runtime payload unpacked",
             re.compile(r"each data directory takes about (\d+(?:\.\d+)?) GB once the runtime "
                        r"payload is unpacked")),
}

# Folders the README says hold only links, and the words it says so in.
LINKS = {
    "desktop": ("the desktop `make run` lays out",
                re.compile(r"lays the desktop out in `build/dev/desktop`, which holds only links")),
}

# How far a figure may be from the measured size, as a part of the measured size.
TOLERANCE = 0.1


def disk_bytes(folder):
    """The disk the files under the folder use, each inode once; links are not followed."""
    seen = set()
    total = 0
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            try:
                info = os.lstat(os.path.join(top, name))
            except OSError:
                continue
            if (info.st_dev, info.st_ino) in seen:
                continue
            seen.add((info.st_dev, info.st_ino))
            total += info.st_blocks * 512
    return total


def own_files(folder):
    """The files under the folder that are no link: neither a symbolic link nor a hard link to
    a file that has another name too. Paths relative to the folder, sorted; links are not
    followed."""
    found = []
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            try:
                info = os.lstat(path)
            except OSError:
                continue
            if stat.S_ISREG(info.st_mode) and info.st_nlink < 2:
                found.append(os.path.relpath(path, folder))
    return sorted(found)


def stated(readme_text):
    """The figures the README states, in GB, by name; a name it does not state is missing."""
    # The sentence may wrap at any space.
    text = re.sub(r"\s+", " ", readme_text)
    found = {}
    for name, (_, pattern) in FIGURES.items():
        match = pattern.search(text)
        if match:
            found[name] = float(match.group(1))
    return found


def check(readme_text, measured, own=None):
    """The problems of the README's figures against the measured sizes (bytes, by name), and of
    its claims of folders that hold only links against the files of their own found there
    (lists of paths, by name)."""
    figures = stated(readme_text)
    problems = []
    text = re.sub(r"\s+", " ", readme_text)
    for name, files in (own or {}).items():
        what, pattern = LINKS[name]
        if not pattern.search(text):
            problems.append(f"the README does not say that {what} holds only links")
        elif files:
            problems.append(f"{what} holds files of its own, not links: {', '.join(files)}")
    for name, size in measured.items():
        what = FIGURES[name][0]
        if name not in figures:
            problems.append(f"the README gives no figure for {what} "
                            f"(measured {size / 1e9:.2f} GB)")
            continue
        said = figures[name] * 1e9
        if abs(said - size) > TOLERANCE * size:
            problems.append(f"the README gives about {figures[name]:g} GB for {what}; "
                            f"measured {size / 1e9:.2f} GB")
    return problems


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", default=os.path.join(here, "README.md"))
    for name in FIGURES:
        parser.add_argument(f"--{name}", metavar="DIR")
    for name in LINKS:
        parser.add_argument(f"--{name}", metavar="DIR")
    args = parser.parse_args()
    measured = {}
    own = {}
    for name in list(FIGURES) + list(LINKS):
        folder = getattr(args, name)
        if folder is None:
            continue
        if not os.path.isdir(folder):
            print(f"check_readme_figures: {folder} is not a folder", file=sys.stderr)
            return 1
        if name in LINKS:
            own[name] = own_files(folder)
            print(f"{LINKS[name][0]}: {len(own[name])} files of its own ({folder})")
            continue
        measured[name] = disk_bytes(folder)
        print(f"{FIGURES[name][0]}: {measured[name] / 1e9:.2f} GB ({folder})")
    with open(args.readme, encoding="utf-8") as f:
        problems = check(f.read(), measured, own)
    for problem in problems:
        print(f"check_readme_figures: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
