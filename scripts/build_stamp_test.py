#!/usr/bin/env python3
"""The build stamp is rewritten only when the commit or the given time changes.

A rewritten stamp recompiles the build information and relinks every program that holds it,
so a second build of an unchanged checkout must leave the file as it was, byte and time.
"""

import os
import re
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "build_stamp.cmake")


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


class BuildStampTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.repo = os.path.join(self.tmp.name, "checkout")
        self.out = os.path.join(self.tmp.name, "gen", "build_stamp.h")
        os.makedirs(os.path.dirname(self.out))
        os.makedirs(self.repo)
        git(self.repo, "init", "-q")
        git(self.repo, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit",
            "-q", "--allow-empty", "-m", "one")
        self.env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}

    def tearDown(self):
        self.tmp.cleanup()

    def stamp(self, source=None, **env):
        subprocess.run(["cmake", f"-DSOURCE_DIR={source or self.repo}", f"-DOUT={self.out}",
                        "-P", SCRIPT], check=True, env={**self.env, **env})
        with open(self.out, encoding="utf-8") as f:
            text = f.read()
        commit = re.search(r'NUVRA_BUILD_COMMIT "([0-9a-f]+)"', text).group(1)
        time = re.search(r'NUVRA_BUILD_TIME "([0-9]+)"', text).group(1)
        return commit, time, os.stat(self.out).st_mtime_ns

    def head(self):
        return subprocess.run(["git", "-C", self.repo, "rev-parse", "HEAD"], check=True,
                              capture_output=True, text=True).stdout.strip()

    def test_the_same_commit_leaves_the_file_untouched(self):
        first = self.stamp()
        self.assertEqual(first[0], self.head())
        # Back-date the file: a rewrite, even of the same text, would give it a new time.
        os.utime(self.out, ns=(1_000_000_000, 1_000_000_000))
        second = self.stamp()
        self.assertEqual(second[:2], first[:2])
        self.assertEqual(second[2], 1_000_000_000)

    def test_a_new_commit_stamps_its_commit_and_a_new_time(self):
        self.stamp(SOURCE_DATE_EPOCH="1700000000")
        git(self.repo, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit",
            "-q", "--allow-empty", "-m", "two")
        commit, time, _ = self.stamp()
        self.assertEqual(commit, self.head())
        self.assertNotEqual(time, "1700000000")
        self.assertGreater(int(time), 1700000000)

    def test_a_given_time_wins_and_a_change_of_it_is_stamped(self):
        cases = [("1767139200", "1767139200"), ("1767139201", "1767139201")]
        for given, expected in cases:
            self.assertEqual(self.stamp(SOURCE_DATE_EPOCH=given)[1], expected, given)

    def test_outside_a_checkout_the_commit_is_zeros(self):
        plain = os.path.join(self.tmp.name, "plain")
        os.makedirs(plain)
        commit, time, _ = self.stamp(source=plain, GIT_CEILING_DIRECTORIES=self.tmp.name)
        self.assertEqual(commit, "0" * 40)
        self.assertRegex(time, r"^[0-9]{10}$")


if __name__ == "__main__":
    unittest.main()
