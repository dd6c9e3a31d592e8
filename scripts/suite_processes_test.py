#!/usr/bin/env python3
"""The run wrapper of `make test` and `make bench` against a home of the test's own: the folders
the run gets, the tools that keep working, and the verdict on what the run left in the home."""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "suite-processes")


def run(home, command, extra_env=None, script=SCRIPT):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYENV_ROOT", "CARGO_HOME", "RUSTUP_HOME", "NPM_CONFIG_USERCONFIG")}
    env.update({"HOME": home, "REAL": home})
    env.update(extra_env or {})
    return subprocess.run([script, "bash", "-c", command], env=env, capture_output=True,
                          text=True, timeout=120)


class SuiteHomeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.dir.name, "home")
        os.makedirs(os.path.join(self.home, ".pyenv"))
        os.makedirs(os.path.join(self.home, ".Nuvra"))
        with open(os.path.join(self.home, ".Nuvra", "app.db"), "w") as f:
            f.write("the user's own\n")
        with open(os.path.join(self.home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = Dev\n\temail = dev@example.com\n")
        with open(os.path.join(self.home, ".npmrc"), "w") as f:
            f.write("fund=false\n")

    def tearDown(self):
        self.dir.cleanup()

    def test_the_run_gets_folders_of_its_own_and_keeps_its_tools(self):
        r = run(self.home, 'for v in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME '
                'XDG_CACHE_HOME NUVRA_DATA_DIR NUVRA_WORK_ROOT NUVRA_STANDIN_ROOT; do '
                'echo "$v=${!v}"; done; echo "TMPDIR=$TMPDIR"; '
                'echo "RUNTIME=${XDG_RUNTIME_DIR-unset}"; echo "PYENV_ROOT=$PYENV_ROOT"; '
                'echo "NPMRC=$NPM_CONFIG_USERCONFIG"; echo "EMAIL=$(git config user.email)"; '
                'git config --global user.name Test',
                {"XDG_RUNTIME_DIR": "/run/user/1000", "NUVRA_PORTABLE_ROOT": self.home})
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = dict(line.split("=", 1) for line in r.stdout.splitlines())
        root = seen["TMPDIR"]
        self.assertTrue(root.startswith("/tmp/nuvra-suite."), root)
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                     "XDG_CACHE_HOME", "NUVRA_DATA_DIR", "NUVRA_WORK_ROOT", "NUVRA_STANDIN_ROOT"):
            self.assertTrue(seen[name].startswith(root + "/"), f"{name}={seen[name]}")
        self.assertEqual(seen["RUNTIME"], "unset")
        self.assertEqual(seen["PYENV_ROOT"], os.path.join(self.home, ".pyenv"))
        self.assertEqual(seen["NPMRC"], os.path.join(self.home, ".npmrc"))
        self.assertEqual(seen["EMAIL"], "dev@example.com")
        # The identity was the run's copy: the user's file is as it was, and the root is gone.
        with open(os.path.join(self.home, ".gitconfig")) as f:
            self.assertNotIn("Test", f.read())
        self.assertFalse(os.path.exists(root))

    def test_what_the_run_leaves_in_the_home_decides(self):
        # (what the command does, its exit code, the exit code of the run, the lines named)
        cases = [
            ("nothing", "true", 0, []),
            ("a new data directory file",
             'mkdir -p "$REAL/.Nuvra/components/skills"', 1,
             ["new: {h}/.Nuvra/components", "new: {h}/.Nuvra/components/skills"]),
            ("the work root", 'mkdir -p "$REAL/Nuvra/Projects"', 1,
             ["new: {h}/Nuvra", "new: {h}/Nuvra/Projects"]),
            ("a stand-in's folder", 'mkdir -p "$REAL/.local/share/nuvra-standin/x"', 1,
             ["new: {h}/.local/share/nuvra-standin", "new: {h}/.local/share/nuvra-standin/x"]),
            ("a user's file changed", 'echo more >> "$REAL/.Nuvra/app.db"', 1,
             ["changed: {h}/.Nuvra/app.db"]),
            ("a user's file removed", 'rm "$REAL/.Nuvra/app.db"', 1, ["gone: {h}/.Nuvra/app.db"]),
            ("the git identity changed", 'git config --file "$REAL/.gitconfig" user.name X', 1,
             ["changed: {h}/.gitconfig"]),
            ("an autostart entry", 'mkdir -p "$REAL/.config/autostart"', 1,
             ["new: {h}/.config/autostart"]),
            ("other programs' places", 'mkdir -p "$REAL/.cache/ccache" "$REAL/.mozilla"; '
             'echo ls >> "$REAL/.bash_history"', 0, []),
            ("the command's failure wins", 'mkdir -p "$REAL/Nuvra"; exit 3', 3,
             ["new: {h}/Nuvra"]),
        ]
        for name, command, code, lines in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                r = run(self.home, command)
                self.assertEqual(r.returncode, code, r.stderr)
                named = [line.strip() for line in r.stderr.splitlines()
                         if line.startswith("  ")]
                self.assertEqual(named, [line.format(h=self.home) for line in lines])

    def test_a_checkout_in_the_home_is_not_watched(self):
        # A developer's clone named after the product, whose build folder changes all along.
        checkout = os.path.join(self.home, "src", "nuvra")
        os.makedirs(os.path.join(checkout, "scripts"))
        shutil.copy(SCRIPT, os.path.join(checkout, "scripts"))
        r = run(self.home, 'mkdir -p "$REAL/src/nuvra/build/nuvra_desktop.dir" "$REAL/Nuvra"',
                script=os.path.join(checkout, "scripts", "suite-processes"))
        self.assertEqual(r.returncode, 1, r.stderr)
        named = [line.strip() for line in r.stderr.splitlines() if line.startswith("  ")]
        self.assertEqual(named, [f"new: {self.home}/Nuvra"])

if __name__ == "__main__":
    unittest.main()
