#!/usr/bin/env python3
"""The dependency check finds each kind of fault in a small tree of its own."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_library_deps  # noqa: E402


class CheckLibraryDepsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.tmp.name, "src")
        self.lines = []

    def tearDown(self):
        self.tmp.cleanup()

    def file(self, path, *includes):
        full = os.path.join(self.src, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write("".join(f'#include "{i}"\n' for i in includes))

    def target(self, kind, name, folder, sources, public=(), private=()):
        path = os.path.join(self.src, folder)
        self.lines.append("\t".join([kind, name, path, ";".join(os.path.join(path, s) for s in sources),
                                     ";".join(public), ";".join(private)]))

    def problems(self):
        graph = os.path.join(self.tmp.name, "graph.tsv")
        with open(graph, "w", encoding="utf-8") as f:
            f.write("\n".join(self.lines) + "\n")
        return check_library_deps.check(graph, self.src)

    def base(self):
        self.file("utils/error.h")
        self.file("utils/error.cc", "utils/error.h")
        self.target("library", "nuvra_utils", "utils", ["error.cc"])
        self.file("store/store.h", "utils/error.h")
        self.file("store/store.cc", "store/store.h")
        self.target("library", "nuvra_store", "store", ["store.cc"], public=["nuvra_utils"])

    def test_a_sound_tree_passes(self):
        self.base()
        self.file("store/store_test.cc", "store/store.h", "utils/error.h")
        self.target("test", "nuvra_store_tests", "store", ["store_test.cc"], private=["nuvra_store"])
        self.assertEqual(self.problems(), [])

    def test_an_undeclared_include_fails(self):
        self.base()
        self.file("app/app.cc", "store/store.h", "utils/error.h")
        self.target("library", "nuvra_app", "app", ["app.cc"], private=["nuvra_store"])
        self.assertEqual(self.problems(), [
            "src/app/app.cc: includes utils/error.h of nuvra_utils, which nuvra_app does not declare"])

    def test_public_and_private_must_follow_the_headers(self):
        self.base()
        self.file("app/app.h", "store/store.h")
        self.file("app/app.cc", "app/app.h", "utils/error.h")
        self.target("library", "nuvra_app", "app", ["app.cc"], public=["nuvra_utils"],
                    private=["nuvra_store"])
        self.assertEqual(self.problems(), [
            "src/app/app.h: includes store/store.h of nuvra_store, a PRIVATE_DEPS of nuvra_app; "
            "a header's dependency belongs in DEPS",
            "nuvra_app: nuvra_utils is in DEPS but no header includes it; make it PRIVATE_DEPS"])

    def test_an_unused_dependency_fails(self):
        self.base()
        self.file("app/app.cc", "store/store.h")
        self.target("library", "nuvra_app", "app", ["app.cc"], private=["nuvra_store", "nuvra_utils"])
        self.assertEqual(self.problems(), [
            "nuvra_app: declares nuvra_utils but includes none of its headers; remove it"])

    def test_a_library_outside_the_graph_is_not_held_to_the_includes(self):
        self.base()
        self.file("app/main.cc", "store/store.h")
        self.target("program", "nuvra_app", "app", ["main.cc"], private=["nuvra_store", "nuvra_outside"])
        self.assertEqual(self.problems(), [])

    def test_a_test_program_sees_what_it_links_through_its_libraries(self):
        self.base()
        self.file("other/other.h")
        self.target("library", "nuvra_other", "other", [])
        self.file("store/store_test.cc", "utils/error.h", "other/other.h")
        self.target("test", "nuvra_store_tests", "store", ["store_test.cc"], private=["nuvra_store"])
        self.assertEqual(self.problems(), [
            "src/store/store_test.cc: includes other/other.h of nuvra_other, which "
            "nuvra_store_tests does not link (add it to TEST_DEPS)"])

    def test_a_cycle_fails(self):
        self.file("domain/a/a.h", "domain/b/b.h")
        self.file("domain/b/b.h", "domain/a/a.h")
        self.target("library", "nuvra_domain_a", "domain/a", [], public=["nuvra_domain_b"])
        self.target("library", "nuvra_domain_b", "domain/b", [], public=["nuvra_domain_a"])
        self.assertEqual(self.problems(), [
            "dependency cycle: nuvra_domain_a -> nuvra_domain_b -> nuvra_domain_a"])


if __name__ == "__main__":
    unittest.main()
