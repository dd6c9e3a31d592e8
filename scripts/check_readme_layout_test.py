#!/usr/bin/env python3
"""The layout table check finds each kind of drift in a small tree of its own."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_readme_layout  # noqa: E402


class CheckReadmeLayoutTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        for folder in ("src/utils", "src/domain/mcp", "tests"):
            os.makedirs(os.path.join(self.root, folder))

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, path, *rows, heading="## Layout"):
        with open(os.path.join(self.root, path), "w", encoding="utf-8") as f:
            f.write("# Title\n\n" + heading + "\n\n| folder | what it holds |\n|---|---|\n")
            f.write("".join(row + "\n" for row in rows))
            f.write("\n## Conventions\n\n| convention | example |\n|---|---|\n")
            f.write("| `src/gone/` is outside the layout table | `x` |\n")

    def sound_top(self, *extra):
        self.write("README.md", "| `src/utils/` | errors |",
                   "| `src/domain/` | services, [map](src/domain/README.md) |",
                   "| `tests/` | process tests |", *extra)
        self.write("src/domain/README.md", "| `mcp/` | MCP servers |")

    def test_a_table_that_matches_the_tree_passes(self):
        self.sound_top()
        self.assertEqual(check_readme_layout.check(self.root), [])

    def test_a_row_of_a_missing_folder_fails(self):
        self.sound_top("| `src/storage/` | SQLite |")
        self.assertEqual(check_readme_layout.check(self.root), [
            "README.md:10: names src/storage/, which is not a folder"])

    def test_a_folder_under_src_without_a_row_fails(self):
        os.makedirs(os.path.join(self.root, "src/wiring"))
        self.sound_top()
        self.assertEqual(check_readme_layout.check(self.root), [
            "README.md: src/wiring/ has no row in the layout table"])

    def test_a_sub_folder_row_does_not_stand_for_its_top_folder(self):
        self.write("README.md", "| `src/utils/` | errors |", "| `src/domain/mcp/` | MCP |")
        self.assertEqual(check_readme_layout.check(self.root), [
            "README.md: src/domain/ has no row in the layout table"])

    def test_an_area_readme_row_of_a_missing_folder_fails(self):
        self.sound_top()
        self.write("src/domain/README.md", "| `mcp/` | MCP servers |", "| `plugins/` | store |")
        self.assertEqual(check_readme_layout.check(self.root), [
            "src/domain/README.md:8: names plugins/, which is not a folder"])

    def test_a_link_to_a_missing_area_readme_fails(self):
        self.write("README.md", "| `src/utils/` | errors, [map](src/utils/README.md) |",
                   "| `src/domain/` | services |", "| `tests/` | process tests |")
        self.assertEqual(check_readme_layout.check(self.root), [
            "README.md:7: links to src/utils/README.md, which does not exist"])

    def test_only_the_layout_section_counts(self):
        # The conventions table names src/gone/, and a second table under another heading
        # names nothing the check holds to.
        self.sound_top()
        with open(os.path.join(self.root, "README.md"), "a", encoding="utf-8") as f:
            f.write("\n## Elsewhere\n\n| folder | x |\n|---|---|\n| `src/missing/` | y |\n")
        self.assertEqual(check_readme_layout.check(self.root), [])

    def test_several_names_in_one_cell_are_each_checked(self):
        self.sound_top("| `src/utils/`, `src/nowhere/` | both |")
        self.assertEqual(check_readme_layout.check(self.root), [
            "README.md:10: names src/nowhere/, which is not a folder"])


if __name__ == "__main__":
    unittest.main()
