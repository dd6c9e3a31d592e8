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

    def problems(self, order=None):
        graph = os.path.join(self.tmp.name, "graph.tsv")
        with open(graph, "w", encoding="utf-8") as f:
            f.write("\n".join(self.lines) + "\n")
        return check_library_deps.check(graph, self.src, order)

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

    def layered(self):
        """utils < store < app, and a helper library inside app's folder."""
        self.base()
        self.file("app/app.cc", "store/store.h")
        self.file("app/helper/helper.h")
        self.target("library", "nuvra_app_helper", "app/helper", [])
        self.file("app/app.h", "app/helper/helper.h")
        self.target("library", "nuvra_app", "app", ["app.cc"], public=["nuvra_app_helper"],
                    private=["nuvra_store"])

    def test_libraries_may_use_the_folders_listed_before_their_own(self):
        self.layered()
        self.assertEqual(self.problems(["utils", "store", "app"]), [])

    def test_a_library_reaching_up_the_folder_list_fails(self):
        self.layered()
        self.file("utils/error.h", "store/store.h")
        self.target("library", "nuvra_utils", "utils", ["error.cc"], public=["nuvra_store"])
        self.lines.pop(0)  # the first nuvra_utils line of base()
        self.assertEqual(self.problems(["utils", "store", "app"]), [
            "dependency cycle: nuvra_store -> nuvra_utils -> nuvra_store",
            "nuvra_utils: uses nuvra_store of src/store, which the folder list puts at or after "
            "src/utils; a folder may use only the folders listed before it"])

    def test_a_lower_utils_folder_may_not_use_a_later_one_without_a_cycle(self):
        self.base()
        self.file("utils/net/net.h")
        self.file("utils/net/net.cc", "utils/net/net.h", "store/store.h")
        self.target("library", "nuvra_utils_net", "utils/net", ["net.cc"],
                    private=["nuvra_store"])
        self.assertEqual(self.problems(["utils", "utils/net", "store"]), [
            "nuvra_utils_net: uses nuvra_store of src/store, which the folder list puts at or "
            "after src/utils/net; a folder may use only the folders listed before it"])
        self.assertEqual(self.problems(["utils", "store", "utils/net"]), [])

    def test_a_helper_library_may_not_use_its_parent_folder(self):
        self.layered()
        self.file("app/helper/helper.cc", "app/app.h")
        self.lines = [line for line in self.lines if line.split("\t")[1] != "nuvra_app_helper"]
        self.target("library", "nuvra_app_helper", "app/helper", ["helper.cc"],
                    private=["nuvra_app"])
        self.assertEqual(self.problems(["utils", "store", "app"]), [
            "dependency cycle: nuvra_app -> nuvra_app_helper -> nuvra_app",
            "nuvra_app_helper: uses nuvra_app of src/app, which the folder list puts at or "
            "after src/app; a folder may use only the folders listed before it"])

    def test_test_support_outside_the_list_is_for_tests_only(self):
        self.base()
        self.file("testing/support.h")
        self.target("library", "nuvra_testing", "testing", [])
        self.file("app/app.cc", "testing/support.h")
        self.target("library", "nuvra_app", "app", ["app.cc"], private=["nuvra_testing"])
        self.file("store/store_test.cc", "store/store.h", "testing/support.h")
        self.target("test", "nuvra_store_tests", "store", ["store_test.cc"],
                    private=["nuvra_store", "nuvra_testing"])
        self.assertEqual(self.problems(["utils", "store", "app"]), [
            "nuvra_app: uses nuvra_testing of src/testing, a folder outside the library folder "
            "list; only tests may use it"])


if __name__ == "__main__":
    unittest.main()
