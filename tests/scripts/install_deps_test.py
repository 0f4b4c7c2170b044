#!/usr/bin/env python3
"""scripts/install-deps against fake apt-get, dpkg-query and systemctl.

    install_deps_test.py SOURCE_DIR

The README's first step of "Running as services" is read from README.md and run
as written: it must ask for no database server and stop no service. The test
set (scripts/install-deps --tests) must keep the packages from starting their
servers with a policy-rc.d of its own, there during the install only, stop
with the reason when it cannot put one in place, and leave one the host
already has as it is.

/usr/sbin is written, so the program runs in a mount namespace of its own with
an overlay on /usr/sbin; where none can be made it is skipped (exit 77).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SKIP = 77
POLICY = "/usr/sbin/policy-rc.d"
SERVER_PACKAGE = re.compile(r"^(mariadb-server.*|mysql-server.*|default-mysql-server|postgresql(-\d+)?)$")

FAKES = {
    # Records every call; at install, whether a policy-rc.d forbids starting
    # a service (what invoke-rc.d asks it).
    "apt-get": """#!/bin/sh
echo "$*" >>"$FAKE_LOG/apt-get"
if [ "$1" = install ]; then
  if [ -x /usr/sbin/policy-rc.d ]; then
    /usr/sbin/policy-rc.d mariadb.service start; echo "policy $?" >>"$FAKE_LOG/policy"
  else
    echo "policy none" >>"$FAKE_LOG/policy"
  fi
  [ -z "${FAKE_APT_FAIL:-}" ] || exit 100
fi
exit 0
""",
    # Nothing is installed yet.
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    # Every unit runs.
    "systemctl": '#!/bin/sh\necho "$*" >>"$FAKE_LOG/systemctl"\nexit 0\n',
    "cmake": '#!/bin/sh\necho "$*" >>"$FAKE_LOG/cmake"\nexit 0\n',
    "sudo": '#!/bin/sh\nexec "$@"\n',
}


def readme_step_one(source):
    """The first fenced block of README.md's "Running as services" section."""
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Running as services\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not section:
        raise AssertionError('README.md has no "Running as services" section')
    block = re.search(r"^ *```[^\n]*\n(.*?)^ *```", section.group(1), re.S | re.M)
    if not block:
        raise AssertionError('"Running as services" has no command block')
    return textwrap.dedent(block.group(1))


class InstallDeps(unittest.TestCase):
    source = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quorin-install-deps-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.bin = os.path.join(self.work, "bin")
        self.log = os.path.join(self.work, "log")
        os.mkdir(self.bin)
        os.mkdir(self.log)
        for name, text in FAKES.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        # The host's own policy-rc.d (if any) is out of the way in this namespace.
        if os.path.lexists(POLICY):
            os.remove(POLICY)
        self.addCleanup(lambda: os.path.lexists(POLICY) and os.remove(POLICY))

    def run_shell(self, script, **env):
        e = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], FAKE_LOG=self.log, **env)
        return subprocess.run(["bash", "-e", "-c", script], cwd=self.source, env=e,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def calls(self, tool):
        try:
            with open(os.path.join(self.log, tool)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def installed(self):
        """The packages of every apt-get install call."""
        return [w for c in self.calls("apt-get") if c.split()[:1] == ["install"]
                for w in c.split()[1:] if not w.startswith("-")]

    def assert_no_unit_stopped(self):
        for call in self.calls("systemctl"):
            self.assertFalse({"stop", "restart", "kill", "try-restart"} & set(call.split()),
                             "a unit was stopped: systemctl " + call)

    def test_readme_step_one_installs_no_database_server(self):
        step = readme_step_one(self.source)
        self.assertIn("scripts/install-deps", step)
        r = self.run_shell(step)
        self.assertEqual(r.returncode, 0, step + "\n" + r.stdout)
        self.assert_no_unit_stopped()
        packages = self.installed()
        self.assertTrue(packages, "step 1 installed nothing:\n" + step)
        servers = [p for p in packages if SERVER_PACKAGE.match(p)]
        self.assertEqual(servers, [], "step 1 asks for database servers")
        # What the services need to run: the ODBC driver manager and the
        # SQL Server driver they default to.
        for needed in ("unixodbc", "tdsodbc"):
            self.assertIn(needed, packages)

    def test_test_set_starts_no_server_and_takes_its_policy_away(self):
        for fail in ("", "1"):
            with self.subTest(apt_get_fails=bool(fail)):
                for f in os.listdir(self.log):
                    os.remove(os.path.join(self.log, f))
                r = self.run_shell("scripts/install-deps --tests", FAKE_APT_FAIL=fail)
                self.assertEqual(r.returncode != 0, bool(fail), r.stdout)
                self.assert_no_unit_stopped()
                self.assertIn("mariadb-server", self.installed())
                self.assertIn("postgresql", self.installed())
                self.assertEqual(self.calls("policy"), ["policy 101"],
                                 "services could start during the install")
                self.assertFalse(os.path.lexists(POLICY), "the policy-rc.d stayed after the install")

    def test_test_set_stops_when_it_cannot_put_its_policy_in_place(self):
        # /usr/sbin read-only for this one run, in a mount namespace of its own.
        r = self.run_shell("exec unshare --mount --propagation private sh -e -c "
                           "'mount --bind /usr/sbin /usr/sbin; mount -o remount,bind,ro /usr/sbin; "
                           "exec scripts/install-deps --tests'")
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("cannot put %s in place" % POLICY, r.stdout)
        self.assertIn("Read-only file system", r.stdout)
        self.assertEqual(self.installed(), [], "packages were installed with nothing to keep their servers off")
        self.assertFalse(os.path.lexists(POLICY))

    def test_policy_the_host_has_is_left_as_it_is(self):
        own = "#!/bin/sh\n# the host's own\nexit 101\n"
        with open(POLICY, "w") as f:
            f.write(own)
        os.chmod(POLICY, 0o755)
        r = self.run_shell("scripts/install-deps --tests")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.calls("policy"), ["policy 101"])
        with open(POLICY) as f:
            self.assertEqual(f.read(), own)


def in_private_namespace():
    """Runs this program again in a mount namespace with a writable overlay
    on /usr/sbin; returns its exit status, or None inside it."""
    if os.environ.get("QUORIN_INSTALL_DEPS_NS") == "1":
        return None
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare[1:1] = ["--user", "--map-root-user"]
    probe = subprocess.run(unshare + ["true"], stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        print("skipped: cannot make a mount namespace: " + probe.stderr.strip())
        return SKIP
    env = dict(os.environ, QUORIN_INSTALL_DEPS_NS="1")
    return subprocess.run(unshare + [sys.executable] + sys.argv, env=env).returncode


def overlay_usr_sbin():
    layer = tempfile.mkdtemp(prefix="quorin-sbin-")
    os.mkdir(os.path.join(layer, "upper"))
    os.mkdir(os.path.join(layer, "work"))
    r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=/usr/sbin,upperdir={0}/upper,workdir={0}/work".format(layer), "/usr/sbin"],
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        shutil.rmtree(layer, True)
        print("skipped: cannot lay an overlay on /usr/sbin: " + r.stderr.strip())
        sys.exit(SKIP)
    return layer


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: install_deps_test.py SOURCE_DIR")
    status = in_private_namespace()
    if status is not None:
        sys.exit(status)
    InstallDeps.source = os.path.abspath(sys.argv[1])
    layer = overlay_usr_sbin()
    try:
        result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    finally:
        subprocess.run(["umount", "/usr/sbin"])
        shutil.rmtree(layer, True)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
