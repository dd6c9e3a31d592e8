#!/usr/bin/env python3
"""Checks that the READMEs' layout tables match the tree.

Reads the table under the "## Layout" heading of the top README, of each area README a row
links to, and of each sub-folder README an area's (or a sub-folder's) row links to, and fails
when
  - a row names a folder that does not exist (the first cell's `...` names, relative to the
    README's own folder);
  - a row links to a file that does not exist;
  - a row names a folder that holds a README.md and does not link to it;
  - a folder directly under src/ has no row of the top README;
  - a folder below an area has no row in the README of the nearest folder above it that has
    one (so a sub-folder with a README of its own maps the folders below it); folders named
    testdata (fixtures), hidden ones and folders that hold no file are left out;
  - an area README is longer than one screen allows (AREA_MAP_LIMIT characters).
"""

import argparse
import os
import re
import sys

NAME = re.compile(r"`([^`]+)`")
LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")

# An area README is a map: what the area holds, its layout table and what it does not do. The
# detail goes into the READMEs of the sub-folders it describes.
AREA_MAP_LIMIT = 8000

# Folders that are no part of the map: fixtures and what tools leave behind.
SKIPPED = {"testdata", "__pycache__", "node_modules"}


def layout_rows(path):
    """The rows of the table under "## Layout": (line number, first cell, whole row)."""
    rows = []
    in_layout = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("## "):
                in_layout = line.strip() == "## Layout"
                continue
            if not in_layout or not line.startswith("|"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not cells or set(cells[0]) <= set("-: "):
                continue
            rows.append((number, cells[0], line))
    # The first row is the table's heading.
    return rows[1:]


def readme_problems(readme, root):
    """Problems of one README's layout table, the folders its rows name and the READMEs they
    link to below the README's own folder."""
    base = os.path.dirname(readme)
    problems = []
    named = set()
    linked = []
    for number, first, line in layout_rows(readme):
        where = f"{os.path.relpath(readme, root)}:{number}"
        targets = []
        link_problems = []
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            full = os.path.normpath(os.path.join(base, target))
            if not os.path.exists(full):
                link_problems.append(f"{where}: links to {target}, which does not exist")
                continue
            targets.append(full)
            if (os.path.basename(full) == "README.md" and full != readme
                    and full.startswith(base + os.sep)):
                linked.append(full)
        for name in NAME.findall(first):
            folder = os.path.normpath(os.path.join(base, name))
            if not os.path.isdir(folder):
                problems.append(f"{where}: names {name}, which is not a folder")
                continue
            named.add(folder)
            own = os.path.join(folder, "README.md")
            if folder != base and os.path.isfile(own) and own not in targets:
                problems.append(f"{where}: {name} has a README.md the row does not link")
        problems += link_problems
    return problems, named, linked


def holds_a_file(folder):
    for _, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d not in SKIPPED]
        if files:
            return True
    return False


def unmapped_folders(readme, named):
    """The folders below the README's folder that are its to map and have no row: those whose
    nearest folder above with a README.md is the README's own."""
    base = os.path.dirname(readme)
    missing = []
    for dirpath, dirs, _ in os.walk(base):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in SKIPPED)
        kept = []
        for d in dirs:
            folder = os.path.join(dirpath, d)
            if not holds_a_file(folder):
                continue
            if folder not in named:
                missing.append(os.path.relpath(folder, base) + "/")
            # A folder with a README of its own maps what lies below it.
            if not os.path.isfile(os.path.join(folder, "README.md")):
                kept.append(d)
        dirs[:] = kept
    return missing


def check(root):
    """Every problem of the layout tables under the repository `root`, one text each."""
    root = os.path.realpath(root)
    top = os.path.join(root, "README.md")
    problems, named, linked = readme_problems(top, root)
    areas = sorted(set(linked))
    seen = {top}
    queue = list(areas)
    while queue:
        readme = queue.pop(0)
        if readme in seen:
            continue
        seen.add(readme)
        where = os.path.relpath(readme, root)
        own_problems, own_named, own_linked = readme_problems(readme, root)
        problems += own_problems
        for folder in unmapped_folders(readme, own_named):
            problems.append(f"{where}: {folder} has no row in the layout table")
        if readme in areas:
            with open(readme, encoding="utf-8") as f:
                size = len(f.read())
            if size > AREA_MAP_LIMIT:
                problems.append(
                    f"{where}: {size:,} characters, more than the {AREA_MAP_LIMIT:,} of an "
                    "area map; move the detail into the READMEs of its sub-folders")
        queue += sorted(set(own_linked))
    src = os.path.join(root, "src")
    for entry in sorted(os.listdir(src)):
        if entry.startswith(".") or entry == "__pycache__":
            continue
        if os.path.isdir(os.path.join(src, entry)) and os.path.join(src, entry) not in named:
            problems.append(f"README.md: src/{entry}/ has no row in the layout table")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the repository's top folder")
    args = parser.parse_args()
    problems = check(args.root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layout table problem(s)")
        return 1
    print("the layout tables match the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
