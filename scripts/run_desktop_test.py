#!/usr/bin/env python3
"""What of the desktop's standard error the terminal of `make run` shows, and that the log file
keeps all of it, with a stand-in desktop."""

import importlib.machinery
import importlib.util
import io
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("run_desktop", os.path.join(HERE, "run-desktop"))
spec = importlib.util.spec_from_loader("run_desktop", loader)
run_desktop = importlib.util.module_from_spec(spec)
loader.exec_module(run_desktop)

T = "[2027-01-01T20:00:00.123Z"


class TerminalTest(unittest.TestCase):
    def test_only_trouble_and_the_up_line_reach_the_terminal(self):
        # (line, what the terminal shows for it)
        cases = [
            (f"{T} INFO  nuvra_desktop] 🚀 Nuvra 启动", ""),
            (f"{T} DEBUG nuvra::storage] opened app.db", ""),
            (f"{T} WARN  nuvra_desktop] gateway slow", f"{T} WARN  nuvra_desktop] gateway slow"),
            ("  continuation of the warning", "  continuation of the warning"),
            (f"{T} ERROR nuvra::startup] app.db refused", f"{T} ERROR nuvra::startup] app.db refused"),
            (f"{T} INFO  nuvra_desktop] [StartupPerf] shell setup finished elapsed_ms=812",
             "make run: Nuvra desktop is up (start-up 812 ms)."),
            ("  continuation of an info record", ""),
            ("helper: npm notice something", ""),
            ("terminate called after throwing an instance of 'x'",
             "terminate called after throwing an instance of 'x'"),
            (f"{T} INFO  nuvra_desktop] [StartupPerf] shell setup finished elapsed_ms=9", ""),
            # A notice no notification service could show: in the log only, with the lines
            # that belong to it, while a crash right after it still shows.
            (f"{T} WARN  nuvra::desktop_lifecycle] [BackgroundNotice] failed to send Completed: "
             "notification failed: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The "
             "name org.freedesktop.Notifications was not provided by any .service files", ""),
            ("  continuation of the notice's warning", ""),
            ("terminate called without an active exception",
             "terminate called without an active exception"),
            (f"{T} WARN  nuvra::desktop_lifecycle] [BackgroundNotice] could not hand Completed "
             "to Work Bar: work_bar_notice_write: No space left on device",
             f"{T} WARN  nuvra::desktop_lifecycle] [BackgroundNotice] could not hand Completed "
             "to Work Bar: work_bar_notice_write: No space left on device"),
            (f"{T} WARN  nuvra_desktop] [BackgroundNotice] failed to send Approval: no bus", ""),
            (f"{T} WARN  nuvra_desktop] gateway slow again",
             f"{T} WARN  nuvra_desktop] gateway slow again"),
        ]
        out = io.BytesIO()
        terminal = run_desktop.Terminal(out)
        for line, shown in cases:
            before = out.tell()
            terminal.line(line.encode() + b"\n")
            written = out.getvalue()[before:].decode()
            self.assertEqual(written, shown + "\n" if shown else "", line)


    def test_a_terminal_that_went_away_stops_nothing(self):
        class Gone:
            def write(self, data):
                raise BrokenPipeError(32, "Broken pipe")

            def flush(self):
                pass

        terminal = run_desktop.Terminal(Gone())
        for _ in range(2):
            terminal.line(f"{T} ERROR nuvra_desktop] broken\n".encode())


class RunDesktopTest(unittest.TestCase):
    """A desktop folder whose `nuvra` and `nuvra_desktop` are small shell scripts."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.tmp.name, "desktop")
        self.logs = os.path.join(self.tmp.name, "data", "observability", "logs")
        os.makedirs(self.dir)
        self.program("nuvra", f'echo \'{{"logs_dir": "{self.logs}"}}\'')

    def tearDown(self):
        self.tmp.cleanup()

    def program(self, name, body):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU)

    def run_desktop(self, *args):
        return subprocess.run([sys.executable, os.path.join(HERE, "run-desktop"), self.dir, *args],
                              capture_output=True, text=True, timeout=60)

    def test_the_log_keeps_every_line_and_the_exit_status_is_the_desktops(self):
        notice = (f"{T} WARN  nuvra::desktop_lifecycle] [BackgroundNotice] failed to send "
                  "Completed: notification failed: GDBus.Error:org.freedesktop.DBus.Error."
                  "ServiceUnknown")
        self.program("nuvra_desktop",
                     f'echo "{T} INFO  nuvra_desktop] args $*" >&2\n'
                     f'echo "{notice}" >&2\n'
                     f'echo "{T} ERROR nuvra_desktop] broken" >&2\n'
                     'echo "to standard output"\nexit 3')
        run = self.run_desktop("--flag")
        self.assertEqual(run.returncode, 3)
        self.assertEqual(run.stdout, "to standard output\n")
        self.assertIn(f"make run: data directory {os.path.join(self.tmp.name, 'data')}\n",
                      run.stderr)
        self.assertIn(f"{T} ERROR nuvra_desktop] broken\n", run.stderr)
        self.assertNotIn("args", run.stderr)
        self.assertNotIn("BackgroundNotice", run.stderr)
        self.assertIn("exited with status 3", run.stderr)
        with open(os.path.join(self.logs, "stderr.log"), encoding="utf-8") as f:
            self.assertEqual(f.read(), f"{T} INFO  nuvra_desktop] args --flag\n"
                                       f"{notice}\n"
                                       f"{T} ERROR nuvra_desktop] broken\n")

    def test_a_helper_that_outlives_the_desktop_does_not_hold_the_run(self):
        # The helper keeps the desktop's standard error open long after the desktop ended.
        pid_file = os.path.join(self.tmp.name, "helper.pid")
        self.program("nuvra_desktop", f"sleep 300 >/dev/null &\necho $! >{pid_file}\nexit 0")
        try:
            run = self.run_desktop()
            self.assertEqual(run.returncode, 0, run.stderr)
        finally:
            with open(pid_file, encoding="utf-8") as f:
                os.kill(int(f.read()), 9)

    def test_a_signal_sent_to_the_run_alone_reaches_the_desktop(self):
        # The stand-in desktop says it has ended on a signal the way the desktop does: by its
        # exit status, once the signal came.
        pid_file = os.path.join(self.tmp.name, "desktop.pid")
        self.program("nuvra_desktop",
                     f"echo $$ >{pid_file}\ntrap 'exit 7' INT\ntrap 'exit 8' TERM\n"
                     f'echo "{T} WARN  nuvra_desktop] waiting" >&2\n'
                     "while :; do sleep 0.05; done")
        for sig, code in ((signal.SIGINT, 7), (signal.SIGTERM, 8)):
            with self.subTest(sig=sig):
                run = subprocess.Popen([sys.executable, os.path.join(HERE, "run-desktop"),
                                        self.dir], stderr=subprocess.PIPE, text=True)
                try:
                    for line in run.stderr:
                        if "waiting" in line:
                            break
                    run.send_signal(sig)
                    self.assertEqual(run.wait(timeout=60), code)
                finally:
                    if run.poll() is None:
                        with open(pid_file, encoding="utf-8") as f:
                            os.kill(int(f.read()), signal.SIGKILL)
                        run.kill()
                        run.wait()
                    run.stderr.close()

    def test_a_data_directory_that_cannot_be_made_is_named_in_one_line(self):
        # (what stands where the data directory's folders go, what the run says about it)
        blocker = os.path.join(self.tmp.name, "file")
        with open(blocker, "w", encoding="utf-8") as f:
            f.write("not a folder")
        self.logs = os.path.join(blocker, "data", "observability", "logs")
        self.program("nuvra", f'echo \'{{"logs_dir": "{self.logs}"}}\'')
        self.program("nuvra_desktop", "echo started >&2")
        run = self.run_desktop()
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.splitlines()[-1],
                         f"make run: cannot make the folder {self.logs}: "
                         f"{blocker} is a file, not a folder.")
        self.assertNotIn("Traceback", run.stderr)
        self.assertNotIn("started", run.stderr)

    def test_a_refused_launch_leaves_no_data_directory_behind(self):
        # (what the stand-in desktop does, exit status, whether the data directory stays,
        # whether the terminal names the log, what it says last)
        data = os.path.dirname(os.path.dirname(self.logs))
        log = os.path.join(self.logs, "stderr.log")
        holds = f'echo "{T} INFO  nuvra_desktop] [Startup] this desktop holds the data directory {data}" >&2\n'
        refused = "echo 'Only one Nuvra runs at a time: quit it first to open it.'\nexit 1"
        nothing = "make run: nothing was started: the desktop exited with status 1"
        cases = [
            (refused, 1, False, False, nothing),
            (f"mkdir -p {data}/state\nexit 1", 1, True, False, nothing),
            ("exit 0", 0, True, False, f"make run: data directory {data}"),
            (holds + f"mkdir -p {data}/state\nexit 0", 0, True, True,
             f"make run: the desktop's log goes to {log} (nuvra logs shows it)"),
            (holds + "exit 1", 1, True, True,
             f"make run: the desktop exited with status 1; its log: {log}"),
        ]
        for body, code, stays, named, last in cases:
            with self.subTest(body=body):
                self.program("nuvra_desktop", f'echo "{T} INFO  nuvra_desktop] start" >&2\n' + body)
                run = self.run_desktop()
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertEqual(os.path.isdir(data), stays)
                self.assertEqual("the desktop's log goes to" in run.stderr, named, run.stderr)
                self.assertEqual(run.stderr.splitlines()[-1], last, run.stderr)
                if stays:
                    shutil.rmtree(data)

    def test_without_its_nuvra_the_run_fails_plainly(self):
        os.remove(os.path.join(self.dir, "nuvra"))
        run = self.run_desktop()
        self.assertEqual(run.returncode, 1)
        self.assertIn("cannot tell where the desktop's logs go", run.stderr)


if __name__ == "__main__":
    unittest.main()
