#!/usr/bin/env python3
"""The demos and the benchmark take what they started with them.

    runs_end_test.py SOURCE_DIR BUILD_DIR

Each script runs as a user runs it (cmake replaced by a stand-in that does
nothing: the programs are BUILD_DIR's), and is killed with kill -9 of its
process group at its longest step, while its database, servers and service
run. Within seconds no process is left that names the run's folders (on its
command line or in its environment) and the demos' folders are gone.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from test_servers_test import processes_with, wait_for

SOURCE = None
BUILD = None


def processes_naming(paths):
    """Pids of the processes whose command line or environment names one of paths."""
    return sorted({pid for p in paths for pid in processes_with(p, environment=True)})


class RunsEnd(unittest.TestCase):
    def fakes(self):
        """A folder for PATH with a cmake that does nothing, and a benchmark
        build folder whose benchmark says it runs and then waits."""
        d = tempfile.mkdtemp(prefix="quorin-runs-end-")
        self.addCleanup(shutil.rmtree, d, True)
        os.makedirs(os.path.join(d, "bin"))
        os.makedirs(os.path.join(d, "bench-build", "bench"))
        for path, text in (("bin/cmake", "exit 0"),
                           ("bench-build/bench/quorin_bench", "echo 'benchmark runs'\nexec sleep 600")):
            with open(os.path.join(d, path), "w") as f:
                f.write("#!/bin/sh\n" + text + "\n")
            os.chmod(os.path.join(d, path), 0o755)
        return d

    def test_killed_runs_leave_nothing(self):
        fakes = self.fakes()
        bench_build = os.path.join(fakes, "bench-build")
        self.addCleanup(subprocess.run, [os.path.join(SOURCE, "scripts/testdb"), "stop", bench_build + "/testdb"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cases = [
            # script, the line that tells its longest step has begun, its folders under /tmp
            ("scripts/demo", r"^== Courivex demo: quorin-pipe asks", r"^courivex-demo(-mails)?\."),
            ("scripts/demo-vaultren", r"^\d\d:\d\d:\d\d 1200002 ", r"^vaultren-demo\."),
            ("scripts/bench", r"^benchmark runs$", None),
        ]
        env = dict(os.environ, PATH=os.path.join(fakes, "bin") + ":" + os.environ["PATH"], QUORIN_BUILD_DIR=BUILD,
                   QUORIN_BENCH_BUILD_DIR=bench_build)
        for script, longest, folders in cases:
            with self.subTest(script=script):
                before = set(os.listdir("/tmp"))
                run = subprocess.Popen([os.path.join(SOURCE, script)], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, start_new_session=True)
                self.addCleanup(lambda r=run: r.poll() is None and os.killpg(r.pid, signal.SIGKILL))
                seen = []
                reached = threading.Event()

                def read(r=run, seen=seen, reached=reached, pattern=longest):
                    for line in r.stdout:
                        seen.append(line)
                        if re.search(pattern, line):
                            reached.set()

                reader = threading.Thread(target=read, daemon=True)
                reader.start()
                self.assertTrue(reached.wait(300), "%s never reached its longest step:\n%s" % (script, "".join(seen)))
                made = [os.path.join("/tmp", f) for f in set(os.listdir("/tmp")) - before
                        if folders and re.match(folders, f)]
                named = made + [bench_build]
                self.assertTrue(processes_naming(named), "nothing of %s runs: %s" % (script, named))
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
                self.assertTrue(wait_for(lambda: not processes_naming(named), 10),
                                "%s left %s" % (script, processes_naming(named)))
                self.assertTrue(wait_for(lambda: not any(os.path.exists(f) for f in made), 10),
                                "%s left %s" % (script, made))


def main():
    global SOURCE, BUILD
    if len(sys.argv) != 3:
        sys.exit("usage: runs_end_test.py SOURCE_DIR BUILD_DIR")
    SOURCE = os.path.abspath(sys.argv[1])
    BUILD = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
