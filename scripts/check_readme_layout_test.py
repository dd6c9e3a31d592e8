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

    def touch(self, *paths):
        for path in paths:
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write("x\n")

    def test_every_folder_below_an_area_is_mapped_by_its_nearest_readme(self):
        # src/domain maps mcp/, store/ and store/sql/; connectors/ has a README of its own,
        # which maps auth/ and auth/keys/. Each case takes one row out (or adds a file where
        # none is mapped) and names the one problem it must give.
        self.touch("src/domain/mcp/a.cc", "src/domain/store/a.cc", "src/domain/store/sql/a.cc",
                   "src/domain/connectors/a.cc", "src/domain/connectors/auth/a.cc",
                   "src/domain/connectors/auth/keys/a.cc")
        domain_rows = ["| `mcp/` | MCP |", "| `store/` | store |", "| `store/sql/` | SQL |",
                       "| `connectors/` | [more](connectors/README.md) |"]
        connector_rows = ["| `auth/` | auth |", "| `auth/keys/` | keys |"]
        cases = [
            ("sound", domain_rows, connector_rows, None, []),
            ("direct sub-folder", domain_rows[1:], connector_rows, None,
             ["src/domain/README.md: mcp/ has no row in the layout table"]),
            ("folder two levels down", domain_rows[:2] + domain_rows[3:], connector_rows, None,
             ["src/domain/README.md: store/sql/ has no row in the layout table"]),
            ("below a sub-folder README", domain_rows, connector_rows[:1], None,
             ["src/domain/connectors/README.md: auth/keys/ has no row in the layout table"]),
            ("a new folder", domain_rows, connector_rows, "src/domain/wiki/a.cc",
             ["src/domain/README.md: wiki/ has no row in the layout table"]),
            ("a new folder below a sub-folder README", domain_rows, connector_rows,
             "src/domain/connectors/oauth/a.cc",
             ["src/domain/connectors/README.md: oauth/ has no row in the layout table"]),
            ("fixtures, hidden and empty folders", domain_rows, connector_rows,
             "src/domain/store/testdata/deep/a.json", []),
        ]
        os.makedirs(os.path.join(self.root, "src/domain/.cache"))
        os.makedirs(os.path.join(self.root, "src/domain/empty/inner"))
        self.touch("src/domain/.cache/x")
        for name, rows, sub_rows, extra, expected in cases:
            with self.subTest(name):
                self.sound_top()
                self.write("src/domain/README.md", *rows)
                self.write("src/domain/connectors/README.md", *sub_rows)
                if extra:
                    self.touch(extra)
                self.assertEqual(check_readme_layout.check(self.root), expected)
                if extra:
                    os.remove(os.path.join(self.root, extra))
                    os.rmdir(os.path.dirname(os.path.join(self.root, extra)))

    def test_a_sub_folder_readme_is_checked_like_an_area_readme(self):
        self.touch("src/domain/mcp/a.cc", "src/domain/mcp/stdio/a.cc")
        self.sound_top()
        self.write("src/domain/README.md", "| `mcp/` | MCP, [more](mcp/README.md) |")
        self.write("src/domain/mcp/README.md", "| `stdio/` | [more](stdio/README.md) |",
                   "| `http/` | gone |")
        self.assertEqual(check_readme_layout.check(self.root), [
            "src/domain/mcp/README.md:7: links to stdio/README.md, which does not exist",
            "src/domain/mcp/README.md:8: names http/, which is not a folder"])

    def test_a_folder_with_a_readme_its_row_does_not_link_fails(self):
        # Without the link the sub-folder's README is read by no one, so its row must give it.
        self.touch("src/domain/mcp/a.cc", "src/domain/mcp/README.md")
        cases = [
            ("linked", "| `mcp/` | MCP ([more](mcp/README.md)) |", []),
            ("linked from the folder cell", "| [`mcp/`](mcp/README.md) | MCP |", []),
            ("not linked", "| `mcp/` | MCP |",
             ["src/domain/README.md:7: mcp/ has a README.md the row does not link"]),
            ("linked to an anchor instead", "| `mcp/` | MCP ([more](#mcp)) |",
             ["src/domain/README.md:7: mcp/ has a README.md the row does not link"]),
        ]
        for name, row, expected in cases:
            with self.subTest(name):
                self.sound_top()
                self.write("src/domain/README.md", row)
                self.write("src/domain/mcp/README.md")
                self.assertEqual(check_readme_layout.check(self.root), expected)

    def test_an_area_readme_longer_than_a_screen_fails_and_a_sub_folder_one_may_be(self):
        self.touch("src/domain/mcp/a.cc")
        limit = check_readme_layout.AREA_MAP_LIMIT
        self.sound_top()
        self.write("src/domain/README.md", "| `mcp/` | MCP ([more](mcp/README.md)) |")
        self.write("src/domain/mcp/README.md")
        with open(os.path.join(self.root, "src/domain/mcp/README.md"), "a",
                  encoding="utf-8") as f:
            f.write("detail\n" * limit)
        area = os.path.join(self.root, "src/domain/README.md")
        with open(area, encoding="utf-8") as f:
            text = f.read()
        # Characters, not bytes: a map of CJK text at the limit still passes.
        with open(area, "w", encoding="utf-8") as f:
            f.write(text + "文" * (limit - len(text)))
        self.assertEqual(check_readme_layout.check(self.root), [])
        with open(area, "a", encoding="utf-8") as f:
            f.write("x")
        self.assertEqual(check_readme_layout.check(self.root), [
            f"src/domain/README.md: {limit + 1:,} characters, more than the {limit:,} of an "
            "area map; move the detail into the READMEs of its sub-folders"])

    def test_several_names_in_one_cell_are_each_checked(self):
        self.sound_top("| `src/utils/`, `src/nowhere/` | both |")
        self.assertEqual(check_readme_layout.check(self.root), [
            "README.md:10: names src/nowhere/, which is not a folder"])


if __name__ == "__main__":
    unittest.main()
