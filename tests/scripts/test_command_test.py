#!/usr/bin/env python3
"""scripts/test passes only when tests ran.

    test_command_test.py SOURCE_DIR

A build folder is configured as README step 1 does it (its cmake configure
line, read from README.md: the tests left out), then scripts/test runs in it
with its real configure step, its real test servers and the real ctest. To
keep this cheap, its build step builds one small test program and its ctest
runs only that program's tests (or, for the second case, a filter that matches
none); the run is ended after that first ctest.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = None
SMALL_TARGET = "process_tests"
SMALL_TESTS = r"^(CleanSpawn|ChildWait|ProgramEnd)\."


def readme_configure_line(source):
    """The cmake configure command of README step 1 ("Running as services")."""
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Running as services\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    block = section and re.search(r"^ *```[^\n]*\n(.*?)^ *```", section.group(1), re.S | re.M)
    if not block:
        raise AssertionError('README.md has no command block in "Running as services"')
    for line in textwrap.dedent(block.group(1)).splitlines():
        if line.startswith("cmake -S . -B build "):
            return line
    raise AssertionError("step 1 configures no build folder:\n" + block.group(1))


class TestCommand(unittest.TestCase):
    def setUp(self):
        self.build = tempfile.mkdtemp(prefix="quorin-test-command-")
        for folder in ("", "-asan", "-tsan", "-fuzz"):
            self.addCleanup(shutil.rmtree, self.build + folder, True)
        step = readme_configure_line(SOURCE).replace(" -B build ", " -B %s " % self.build)
        self.assertIn("-DQUORIN_TESTS=OFF", step)
        r = subprocess.run(["bash", "-e", "-c", step], cwd=SOURCE, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, step + "\n" + r.stdout)

        # The build step builds the small program only (nothing in a folder
        # that has no tests); ctest runs the real ctest with a filter, writes
        # down what it said, and ends the run.
        self.fakes = os.path.join(self.build, "fakes")
        os.makedirs(self.fakes)
        self.log = os.path.join(self.build, "ctest.log")
        cmake = shutil.which("cmake")
        fakes = {
            "cmake": textwrap.dedent("""\
                #!/bin/sh
                case " $* " in
                  *" --build "*)
                    %s "$@" --target help | grep -q ' %s$' || exit 0
                    exec %s "$@" --target %s ;;
                  *) exec %s "$@" ;;
                esac
                """) % (cmake, SMALL_TARGET, cmake, SMALL_TARGET, cmake),
            "ctest": textwrap.dedent("""\
                #!/bin/sh
                %s "$@" -R "$FAKE_CTEST_FILTER" >>%s 2>&1
                echo "ctest exit $?" >>%s
                exit 1
                """) % (shutil.which("ctest"), self.log, self.log),
        }
        for name, text in fakes.items():
            path = os.path.join(self.fakes, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)

    def run_scripts_test(self, tests):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORIN_TEST_")}
        env.update(PATH=self.fakes + ":" + os.environ["PATH"], QUORIN_BUILD_DIR=self.build,
                   FAKE_CTEST_FILTER=tests)
        r = subprocess.run([os.path.join(SOURCE, "scripts/test")], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        try:
            with open(self.log) as f:
                said = f.read()
        except FileNotFoundError:
            self.fail("scripts/test never reached its tests:\n" + r.stdout[-3000:])
        os.remove(self.log)
        return said

    def test_a_build_folder_configured_without_tests_still_runs_them(self):
        said = self.run_scripts_test(SMALL_TESTS)
        self.assertIn("ctest exit 0", said)
        ran = re.search(r"tests passed, 0 tests failed out of (\d+)", said)
        self.assertTrue(ran and int(ran.group(1)) > 0, "no test ran:\n" + said)

    def test_a_run_that_finds_no_test_fails(self):
        said = self.run_scripts_test("^no such test$")
        self.assertIn("No tests were found", said)
        self.assertNotIn("ctest exit 0", said)


def main():
    global SOURCE
    if len(sys.argv) != 2:
        sys.exit("usage: test_command_test.py SOURCE_DIR")
    SOURCE = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
