#!/usr/bin/env python3
"""The README's disk figures against sizes measured on a fresh checkout, and the measuring."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_readme_figures  # noqa: E402

# Measured on a checkout built fresh (2027-01-03), as CI measures it: build/dev after the build,
# and tools/ after the set-up step.
FRESH_CLONE = {"build": 4_810_000_000, "tools": 1_070_000_000}
# What `make run` adds beside it: build/runtime-payload once packed (2027-01-04).
PACKED = {"payload": 236_000_000}


class FiguresTest(unittest.TestCase):
    def test_the_readme_states_what_a_fresh_clone_takes(self):
        with open(os.path.join(os.path.dirname(HERE), "README.md"), encoding="utf-8") as f:
            self.assertEqual(check_readme_figures.check(f.read(), {**FRESH_CLONE, **PACKED},
                                                        {"desktop": []}),
                             [])

    def test_the_payload_and_the_laid_out_desktop_are_said_where_they_go(self):
        sentence = ("`make run` then packs the runtime payload into `build/runtime-payload`, "
                    "beside `build/dev`, which takes about {payload} GB, and lays the desktop out\n"
                    "in `build/dev/desktop`, which holds only links (to the built programs).")
        # The sentence before the payload had a folder of its own in it.
        older = ("its build folder (`build/dev`) takes about 4.8 GB of disk (about 0.3 GB more "
                 "once `make run` has laid the desktop and its runtime payload out in it)")
        # (the README's text, the files of its own found in the laid-out desktop, the problems)
        cases = [
            (sentence.format(payload="0.24"), [], []),
            (sentence.format(payload="0.22"), [], []),
            (sentence.format(payload="0.3"), [],
             ["the README gives about 0.3 GB for the runtime payload `make run` packs; "
              "measured 0.24 GB"]),
            (sentence.format(payload="0.24"), ["nuvra_desktop", "tavrel"],
             ["the desktop `make run` lays out holds files of its own, not links: "
              "nuvra_desktop, tavrel"]),
            (older, [],
             ["the README does not say that the desktop `make run` lays out holds only links",
              "the README gives no figure for the runtime payload `make run` packs "
              "(measured 0.24 GB)"]),
        ]
        for text, own, problems in cases:
            with self.subTest(text=text, own=own):
                self.assertEqual(check_readme_figures.check(text, PACKED, {"desktop": own}),
                                 problems)

    def test_figures_off_by_more_than_a_tenth_or_not_stated_fail(self):
        sentence = ("A fresh `make test`'s build folder (`build/dev`) takes about {build} GB of "
                    "disk; the set-up step downloads about {tools} GB of pinned tools into "
                    "`tools/`, and each data directory takes about 0.8 GB once the runtime\n"
                    "payload is unpacked.")
        # (the README's build and tools figures, the problems found)
        cases = [
            ("4.8", "1.1", []),
            ("5.2", "1", []),
            ("4.3", "1", ["the README gives about 4.3 GB for the build folder of a fresh "
                          "`make test`; measured 4.81 GB"]),
            ("5.4", "0.9", ["the README gives about 5.4 GB for the build folder of a fresh "
                            "`make test`; measured 4.81 GB",
                            "the README gives about 0.9 GB for the pinned tools; measured "
                            "1.07 GB"]),
        ]
        for build, tools, problems in cases:
            with self.subTest(build=build, tools=tools):
                text = sentence.format(build=build, tools=tools)
                self.assertEqual(check_readme_figures.check(text, FRESH_CLONE), problems)
        # The sentence of the README before the figures named their folder.
        older = ("A fresh `make test` takes about 4.8 GB of disk and, on 15 cores, about 30 "
                 "minutes to build; the set-up step downloads about 1 GB of pinned tools into "
                 "`tools/`")
        self.assertEqual(check_readme_figures.check(older, FRESH_CLONE), [
            "the README gives no figure for the build folder of a fresh `make test` "
            "(measured 4.81 GB)"])
        self.assertEqual(check_readme_figures.check(older, {"data": 800_000_000}), [
            "the README gives no figure for a data directory with its runtime payload unpacked "
            "(measured 0.80 GB)"])

    def test_a_file_linked_twice_is_counted_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, "a", "b"))
            with open(os.path.join(tmp, "a", "b", "blob"), "wb") as f:
                f.write(os.urandom(1 << 20))
            os.link(os.path.join(tmp, "a", "b", "blob"), os.path.join(tmp, "a", "again"))
            os.symlink("/usr", os.path.join(tmp, "a", "usr"))
            size = check_readme_figures.disk_bytes(tmp)
            self.assertGreaterEqual(size, 1 << 20)
            self.assertLess(size, (1 << 20) + (1 << 16))

    def test_only_a_file_with_no_other_name_is_one_of_its_own(self):
        with tempfile.TemporaryDirectory() as tmp:
            built = os.path.join(tmp, "built")
            laid = os.path.join(tmp, "laid")
            os.makedirs(built)
            os.makedirs(os.path.join(laid, "sub"))
            for name in ("program", "payload"):
                with open(os.path.join(built, name), "wb") as f:
                    f.write(b"x")
            os.link(os.path.join(built, "program"), os.path.join(laid, "program"))
            os.symlink(os.path.join(built, "payload"), os.path.join(laid, "payload"))
            os.symlink(built, os.path.join(laid, "resources"))
            with open(os.path.join(laid, "sub", "copied"), "wb") as f:
                f.write(b"x")
            self.assertEqual(check_readme_figures.own_files(laid), [os.path.join("sub", "copied")])


if __name__ == "__main__":
    unittest.main()
