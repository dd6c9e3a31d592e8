#!/usr/bin/env python3
"""Checks that the README's layout table matches the tree.

Reads the table under the "## Layout" heading of the top README (and of each area README a row
links to) and fails when
  - a row names a folder that does not exist (the first cell's `...` names, relative to the
    README's own folder);
  - a row links to a file that does not exist;
  - a folder directly under src/ has no row of the top README.
"""

import argparse
import os
import re
import sys

NAME = re.compile(r"`([^`]+)`")
LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")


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
    """Problems of one README's layout table; also the area READMEs its rows link to."""
    base = os.path.dirname(readme)
    problems = []
    named = set()
    linked = []
    for number, first, line in layout_rows(readme):
        where = f"{os.path.relpath(readme, root)}:{number}"
        for name in NAME.findall(first):
            folder = os.path.normpath(os.path.join(base, name))
            if not os.path.isdir(folder):
                problems.append(f"{where}: names {name}, which is not a folder")
            else:
                named.add(os.path.relpath(folder, root))
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            full = os.path.normpath(os.path.join(base, target))
            if not os.path.exists(full):
                problems.append(f"{where}: links to {target}, which does not exist")
            elif os.path.basename(full) == "README.md" and full != readme:
                linked.append(full)
    return problems, named, linked


def check(root):
    """Every problem of the layout tables under the repository `root`, one text each."""
    root = os.path.realpath(root)
    top = os.path.join(root, "README.md")
    problems, named, linked = readme_problems(top, root)
    for area in sorted(set(linked)):
        area_problems, _, _ = readme_problems(area, root)
        problems += area_problems
    src = os.path.join(root, "src")
    for entry in sorted(os.listdir(src)):
        if entry.startswith(".") or entry == "__pycache__":
            continue
        if os.path.isdir(os.path.join(src, entry)) and f"src/{entry}" not in named:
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
