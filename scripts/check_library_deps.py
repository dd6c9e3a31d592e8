#!/usr/bin/env python3
"""Checks that the declared nuvra_* dependencies match the includes.

Reads the graph CMake writes (nuvra_write_library_graph) and every file of each library,
program and library test program, and fails when
  - a library's or program's file includes a header of a nuvra library it does not declare
    itself (direct dependencies only: what a file includes, its target names);
  - a library's header includes a library declared PRIVATE_DEPS (it must be DEPS);
  - a DEPS library is included by no header of the library (it should be PRIVATE_DEPS), or a
    declared library is not included at all;
  - a test program includes a header of a library it does not link, directly or through the
    libraries it links (test programs see their library's dependencies);
  - libraries need each other, directly or through others;
  - a library uses one of a folder listed after its own in the folder list (given with
    --order; a folder not in the list takes the place of the nearest listed folder above it, and
    may be used by that folder), or of a folder not in the list at all (test support).
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_graph(path):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 6:
                continue
            kind, name, folder, sources, public, private = parts
            split = lambda s: [x for x in s.split(";") if x]
            targets[name] = {
                "kind": kind,
                "folder": os.path.realpath(folder),
                "sources": [os.path.realpath(os.path.join(folder, s)) for s in split(sources)],
                "public": split(public),
                "private": split(private),
            }
    return targets


def includes_of(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def is_test_file(name):
    return "_test" in os.path.basename(name)


def check(graph, src, order=None):
    """Every problem of the graph file `graph` over the source tree `src`, one text each.

    `order` lists the library folders (relative to `src`) bottom first; without it the
    order is not checked."""
    src = os.path.realpath(src)
    targets = read_graph(graph)

    # Each library owns the headers of its folder (not those of its sub-folders).
    owner_of_folder = {}
    for name, t in targets.items():
        if t["kind"] == "library" and t["folder"].startswith(src + os.sep):
            owner_of_folder[os.path.relpath(t["folder"], src)] = name

    def owner(include):
        return owner_of_folder.get(os.path.dirname(include))

    def rel(path):
        return os.path.relpath(path, os.path.dirname(src))

    problems = []

    def files_of(name, t):
        folder = t["folder"]
        own = [s for s in t["sources"] if s.startswith(folder + os.sep) and os.path.exists(s)]
        headers = []
        if os.path.isdir(folder):
            headers = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".h"))
        if t["kind"] == "test":
            return own + [h for h in headers if is_test_file(h)], []
        if t["kind"] == "program":
            return own, []
        return own, [h for h in headers if not is_test_file(h)]

    def closure(names):
        seen = set()
        stack = list(names)
        while stack:
            n = stack.pop()
            if n in seen or n not in targets:
                continue
            seen.add(n)
            stack.extend(targets[n]["public"] + targets[n]["private"])
        return seen

    for name in sorted(targets):
        t = targets[name]
        sources, headers = files_of(name, t)
        declared = set(t["public"]) | set(t["private"])
        linked = closure(declared) if t["kind"] == "test" else declared
        self_lib = name if t["kind"] == "library" else None
        used_by_headers, used = set(), set()
        for path in sources + headers:
            for inc in includes_of(path):
                lib = owner(inc)
                if lib is None or lib == self_lib:
                    continue
                used.add(lib)
                if path in headers:
                    used_by_headers.add(lib)
                if lib in linked:
                    if path in headers and lib in t["private"]:
                        problems.append(
                            f"{rel(path)}: includes {inc} of {lib}, a PRIVATE_DEPS of {name}; "
                            f"a header's dependency belongs in DEPS")
                    continue
                if t["kind"] == "test":
                    problems.append(
                        f"{rel(path)}: includes {inc} of {lib}, which {name} does not link "
                        f"(add it to TEST_DEPS)")
                else:
                    problems.append(
                        f"{rel(path)}: includes {inc} of {lib}, which {name} does not declare")
        if t["kind"] == "test":
            continue
        # Libraries outside src/ (proto, windows-hcs) are not in the graph: their includes
        # cannot be told apart here, so only the libraries it describes are held to them.
        for lib in sorted((declared - used) & set(targets)):
            problems.append(f"{name}: declares {lib} but includes none of its headers; remove it")
        if t["kind"] == "library":
            for lib in sorted(set(t["public"]) & (used - used_by_headers)):
                problems.append(
                    f"{name}: {lib} is in DEPS but no header includes it; make it PRIVATE_DEPS")

    # Cycles among the libraries, by depth-first search.
    libraries = {n: t for n, t in targets.items() if t["kind"] == "library"}
    state = {}
    path = []

    def visit(n):
        state[n] = "open"
        path.append(n)
        for d in sorted(set(libraries[n]["public"] + libraries[n]["private"])):
            if d not in libraries:
                continue
            if state.get(d) == "open":
                cycle = path[path.index(d):] + [d]
                problems.append("dependency cycle: " + " -> ".join(cycle))
            elif d not in state:
                visit(d)
        path.pop()
        state[n] = "done"

    for n in sorted(libraries):
        if n not in state:
            visit(n)

    if order is not None:
        problems.extend(order_problems(libraries, src, order))
    return problems


def order_problems(libraries, src, order):
    """A library may use only libraries of folders listed before its own."""
    position = {folder: i for i, folder in enumerate(order)}

    def folder_of(name):
        return os.path.relpath(libraries[name]["folder"], src)

    def place(folder):
        """The listed folder that `folder` is or lies in, and its position."""
        probe = folder
        while probe not in position:
            if probe in ("", ".") or os.path.dirname(probe) == probe:
                return None, None
            probe = os.path.dirname(probe)
        return probe, position[probe]

    problems = []
    for name in sorted(libraries):
        listed, at = place(folder_of(name))
        if listed is None:
            continue
        for dep in sorted(set(libraries[name]["public"] + libraries[name]["private"])):
            if dep not in libraries:
                continue
            dep_folder = folder_of(dep)
            dep_listed, dep_at = place(dep_folder)
            if dep_listed is None:
                problems.append(
                    f"{name}: uses {dep} of src/{dep_folder}, a folder outside the library "
                    f"folder list; only tests may use it")
            elif dep_at > at or (dep_at == at and
                                 not (dep_folder + os.sep).startswith(folder_of(name) + os.sep)):
                problems.append(
                    f"{name}: uses {dep} of src/{dep_folder}, which the folder list puts at or "
                    f"after src/{listed}; a folder may use only the folders listed before it")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--graph", required=True)
    parser.add_argument("--src", required=True)
    parser.add_argument("--order", help="library folders bottom first, separated by commas")
    args = parser.parse_args()
    order = [f for f in args.order.split(",") if f] if args.order is not None else None
    problems = check(args.graph, args.src, order)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} dependency problem(s)")
        return 1
    print("declared dependencies match the includes and the folder order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
