#!/usr/bin/env python3
"""The test servers never outlive their run.

    test_servers_test.py SOURCE_DIR BOUND_OUTPUT_TESTS

scripts/testpg and scripts/testdb start that fails after its server runs stops
that server; one killed before it finishes leaves the server to its owner
watcher; scripts/test stops at once, with the reason, when a test server does
not start, and its servers end with it, also when it is killed; and the
PostgreSQL test program leaves no psqlODBC log behind. Real servers throughout;
the failures are provoked through the client's environment (PGOPTIONS, PSQLRC)
or a port file that cannot be written.
"""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = None
BOUND_OUTPUT_TESTS = None


def processes_with(text, environment=False):
    """Pids of the processes whose command line (or, asked, environment) holds text."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            if environment:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    cmdline += " " + f.read().replace(b"\0", b" ").decode(errors="replace")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if text in cmdline and state not in ("Z", "X"):
            found.append(int(pid))
    return found


def program_of(pid):
    """The file name of the program process pid runs; "" once it has ended."""
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return ""


def wait_for(condition, limit=60, step=0.05):
    """Polls until condition() holds; False when it never did within limit seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


class TestServers(unittest.TestCase):
    def setUp(self):
        self.new_dir()

    def new_dir(self):
        """A fresh server folder, directly under /tmp: as root the server runs
        as "nobody", which must reach it."""
        self.dir = tempfile.mkdtemp(prefix="quorin-testpg-")
        self.addCleanup(self.clean, self.dir)

    @staticmethod
    def clean(d):
        for script in ("scripts/testpg", "scripts/testdb"):
            subprocess.run([os.path.join(SOURCE, script), "stop", d],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(d, True)

    def start_testpg(self, owner=None, script="scripts/testpg", **env):
        args = [os.path.join(SOURCE, script), "start", self.dir]
        if owner:
            args += ["--owner", str(owner)]
        return subprocess.Popen(args, env=dict(os.environ, **env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)

    def assert_nothing_left(self, owner):
        self.assertEqual(processes_with(self.dir + "/data"), [], "a server outlived its start")
        self.assertEqual(processes_with("--pid=%d " % owner), [], "an owner watcher outlived its start")

    def test_start_that_fails_after_the_server_runs_stops_it(self):
        cases = [
            ("scripts/testpg", "port file", "cannot write", {}),
            ("scripts/testpg", "database", "cannot create the database",
             {"PGOPTIONS": "-c default_transaction_read_only=on"}),
            ("scripts/testdb", "port file", "cannot write", {}),
        ]
        owner = os.getpid()
        for script, name, reason, env in cases:
            with self.subTest(script=script, failing=name):
                self.new_dir()
                if name == "port file":
                    os.makedirs(os.path.join(self.dir, "port"))
                p = self.start_testpg(owner, script, **env)
                out, err = p.communicate()
                self.assert_nothing_left(owner)
                self.assertNotEqual(p.returncode, 0, out)
                self.assertIn(reason, err)
                self.assertNotIn("export", out)

    def test_start_killed_before_it_ends_leaves_the_server_to_its_owner(self):
        # psql runs the start-up file of PSQLRC: it says when the database
        # creation is reached and holds start there.
        reached = os.path.join(self.dir, "creating")
        rc = os.path.join(self.dir, "psqlrc")
        with open(rc, "w") as f:
            f.write("\\! touch %s; sleep 600\n" % reached)
        owner = subprocess.Popen(["sleep", "600"])
        self.addCleanup(owner.kill)
        start = self.start_testpg(owner.pid, PSQLRC=rc)
        self.assertTrue(wait_for(lambda: os.path.exists(reached) or start.poll() is not None),
                        "start never reached the database creation")
        self.assertIsNone(start.poll(), start.stderr.read() if start.poll() is not None else "")
        servers = processes_with(self.dir + "/data")
        self.assertTrue(servers, "no server runs")
        os.killpg(start.pid, signal.SIGKILL)
        start.communicate()

        owner.kill()
        owner.wait()
        self.assertTrue(wait_for(lambda: not processes_with(self.dir + "/data")),
                        "the server outlived its owner")

    def test_start_killed_while_the_server_comes_up_leaves_it_to_its_owner(self):
        # A run killed while its server's start waits for the server to
        # answer: killed with the start's process group (the server runs in a
        # session of its own). testdb's wait is held by a client that never
        # answers; testpg's (pg_ctl's own) is caught as the server appears.
        fakes = tempfile.mkdtemp(prefix="quorin-fakes-")
        self.addCleanup(shutil.rmtree, fakes, True)
        with open(os.path.join(fakes, "mariadb-admin"), "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(os.path.join(fakes, "mariadb-admin"), 0o755)
        for script, env in (("scripts/testdb", {"PATH": fakes + ":" + os.environ["PATH"]}),
                            ("scripts/testpg", {})):
            with self.subTest(script=script):
                self.new_dir()
                owner = subprocess.Popen(["sleep", "600"])
                self.addCleanup(owner.kill)
                start = self.start_testpg(owner.pid, script, **env)
                server = lambda: [p for p in processes_with(self.dir + "/data") if program_of(p) in ("mariadbd", "postgres")]
                self.assertTrue(wait_for(lambda: server() or start.poll() is not None, 120, 0.005),
                                "no server appeared")
                os.killpg(start.pid, signal.SIGKILL)
                out, _ = start.communicate()
                self.assertNotIn("export", out, "the start ended before it was killed: nothing was tested")
                self.assertTrue(server(), "the server went with the start")
                owner.kill()
                owner.wait()
                self.assertTrue(wait_for(lambda: not server(), 10), "the server outlived its owner")

    def scripts_test_fakes(self, ctest_waits=False):
        """A build folder for scripts/test and fakes for cmake, which does
        nothing, and ctest, which writes down the servers it was given and
        fails (so the run ends there) or, waiting, holds the run there."""
        build = tempfile.mkdtemp(prefix="quorin-scripts-test-")
        # (The later stages' folders are made only when a run goes on.)
        for folder in ("", "-asan", "-tsan", "-fuzz"):
            self.addCleanup(shutil.rmtree, build + folder, True)
        fakes = os.path.join(build, "fakes")
        os.makedirs(fakes)
        for tool, text in (("cmake", "exit 0"),
                           ("ctest", 'echo "mysql=$QUORIN_TEST_MYSQL_PORT pg=$QUORIN_TEST_PG_PORT" >>%s/ctest\n'
                                     '%s' % (build, "exec sleep 600" if ctest_waits else "exit 1"))):
            with open(os.path.join(fakes, tool), "w") as f:
                f.write("#!/bin/sh\n" + text + "\n")
            os.chmod(os.path.join(fakes, tool), 0o755)
        return build, fakes

    @staticmethod
    def scripts_test_env(build, fakes, **env):
        e = {k: v for k, v in os.environ.items() if not k.startswith("QUORIN_TEST_")}
        e.update(env, PATH=fakes + ":" + os.environ["PATH"], QUORIN_BUILD_DIR=build)
        return e

    @staticmethod
    def ctest_calls(build):
        try:
            with open(os.path.join(build, "ctest")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def run_scripts_test(self, **env):
        """scripts/test up to its first ctest, which fails. Returns the run and
        ctest's calls."""
        build, fakes = self.scripts_test_fakes()
        if env.pop("no_mariadb_folder", False):
            open(os.path.join(build, "testdb"), "w").close()
        r = subprocess.run([os.path.join(SOURCE, "scripts/test")], env=self.scripts_test_env(build, fakes, **env),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # (Its owner watcher, which names its folder too, ends a moment later.)
        self.assertTrue(wait_for(lambda: not processes_with(build + "/testdb"), 5), "the MariaDB outlived the run")
        return r, self.ctest_calls(build)

    def test_scripts_test_stops_when_a_test_server_does_not_start(self):
        cases = [
            # A file where the MariaDB folder goes.
            ("MariaDB", "cannot create directory", {"no_mariadb_folder": True}),
            ("PostgreSQL", "testpg: cannot create the database",
             {"PGOPTIONS": "-c default_transaction_read_only=on"}),
        ]
        for server, reason, env in cases:
            with self.subTest(server=server):
                r, calls = self.run_scripts_test(**env)
                self.assertEqual(calls, [], "the tests ran without their server:\n" + r.stderr)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(reason, r.stderr)
                self.assertIn("test: the test %s did not start" % server, r.stderr)

    def test_scripts_test_gives_the_tests_both_servers(self):
        r, calls = self.run_scripts_test()
        self.assertEqual(len(calls), 1, r.stderr)
        self.assertRegex(calls[0], r"^mysql=\d+ pg=\d+$")

    def test_scripts_test_killed_takes_its_servers_with_it(self):
        build, fakes = self.scripts_test_fakes(ctest_waits=True)
        run = subprocess.Popen([os.path.join(SOURCE, "scripts/test")], env=self.scripts_test_env(build, fakes),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
        self.addCleanup(lambda: run.poll() is None and os.killpg(run.pid, signal.SIGKILL))
        self.assertTrue(wait_for(lambda: self.ctest_calls(build) or run.poll() is not None, 120),
                        "scripts/test never reached its tests")
        calls = self.ctest_calls(build)
        self.assertEqual(len(calls), 1, run.stderr.read() if run.poll() is not None else "")
        pg_port = re.match(r"^mysql=\d+ pg=(\d+)$", calls[0]).group(1)
        mariadb = processes_with(build + "/testdb")
        postgres = processes_with("-p %s " % pg_port)
        self.assertTrue(mariadb and postgres, "the servers do not run: %s %s" % (mariadb, postgres))
        # The throwaway PostgreSQL folder, to remove at the end.
        with open("/proc/%d/cmdline" % postgres[0], "rb") as f:
            args = f.read().decode().split("\0")
        self.addCleanup(self.clean, os.path.dirname(args[args.index("-D") + 1]))

        os.killpg(run.pid, signal.SIGKILL)  # the run and its waiting ctest, nothing else
        run.wait()
        run.stderr.close()
        self.assertTrue(wait_for(lambda: not processes_with(build + "/testdb")), "the MariaDB outlived the run")
        self.assertTrue(wait_for(lambda: not processes_with("-p %s " % pg_port)), "the PostgreSQL outlived the run")
        self.assertEqual(processes_with("--pid=%d " % run.pid), [], "an owner watcher outlived the run")

    def test_postgresql_tests_leave_no_driver_log(self):
        p = subprocess.Popen([BOUND_OUTPUT_TESTS, "--gtest_brief=1"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        out = p.communicate()[0]
        self.assertEqual(p.returncode, 0, out)
        # The driver names its logs after the program (at times left out), the
        # user and the pid, in /tmp.
        own = re.compile(r"^(psqlodbc|mylog)_(.*_)?%s%d\.log$" % (re.escape(pwd.getpwuid(os.getuid()).pw_name), p.pid))
        logs = [os.path.join("/tmp", f) for f in os.listdir("/tmp") if own.match(f)]
        for log in logs:
            os.remove(log)
        self.assertEqual(logs, [], "the driver wrote logs")

def main():
    global SOURCE, BOUND_OUTPUT_TESTS
    if len(sys.argv) != 3:
        sys.exit("usage: test_servers_test.py SOURCE_DIR BOUND_OUTPUT_TESTS")
    SOURCE = os.path.abspath(sys.argv[1])
    BOUND_OUTPUT_TESTS = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
