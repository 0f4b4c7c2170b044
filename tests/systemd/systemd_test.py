#!/usr/bin/env python3
"""The services under a real systemd: this host's systemd booted as PID 1 of a
container (tests/systemd/boot), the project installed there from the build as
the README says, its MariaDB (Debian's own unit) holding db/, the test SMTP
server as a unit of the container.

    systemd_test.py SOURCE_DIR BUILD_DIR [TEST...]

Runs as root; the container takes everything it made with it when it ends,
also when this test is killed.
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

SOURCE = None
BUILD = None

SMTP_PORT = 2525
HOST_ADDRESS = "10.217.0.2"
DB_PASSWORD = "quorin-ct-pw"
RUN_NOW = ('<Message><Header><Source>1000</Source><Destination>1100</Destination></Header>'
           '<Data><Action ID="1100000"/></Data></Message>')
UNITS = ("MailerQuorin.service", "DBManagerQuorin.service")


def wait_for(condition, limit, step=0.2):
    """Polls until condition() answers something true; that answer, or the last one."""
    end = time.monotonic() + limit
    while True:
        answer = condition()
        if answer or time.monotonic() >= end:
            return answer
        time.sleep(step)


class Container:
    """tests/systemd/boot in namespaces of its own; commands run inside through nsenter."""

    def __init__(self):
        self.boots = []
        self.booted = threading.Condition()
        self.log = []
        # Ends with this process however it ends (the boot script takes the
        # container with it).
        self.holder = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "unshare", "--mount", "--net", "--uts", "--ipc",
             "--propagation", "private", "--", os.path.join(SOURCE, "tests/systemd/boot")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.holder.stdout:
            self.log.append(line)
            m = re.match(r"^boot (\d+)$", line.strip())
            if m:
                with self.booted:
                    self.boots.append(int(m.group(1)))
                    self.booted.notify_all()

    def wait_boot(self, number, limit=60):
        """Waits for the number-th boot (1 the first) to reach its default target."""
        with self.booted:
            if not self.booted.wait_for(lambda: len(self.boots) >= number, limit):
                raise AssertionError("boot %d never began:\n%s" % (number, "".join(self.log)))
        # (Until systemd listens, systemctl finds it "offline".)
        state = wait_for(lambda: self.run("systemctl is-system-running --wait", check=False,
                                          timeout=limit).stdout.strip() not in ("offline", "") and
                         self.run("systemctl is-system-running", check=False).stdout.strip(), limit)
        if state not in ("running", "degraded"):
            raise AssertionError("the container's systemd is %r:\n%s" % (state, self.run(
                "systemctl --failed --no-legend", check=False).stdout))

    @property
    def pid1(self):
        return self.boots[-1]

    def path(self, inside):
        """A file of the container, as the host reaches it."""
        return "/proc/%d/root%s" % (self.pid1, inside)

    def read(self, inside):
        """A file's text; "" when it is not there."""
        try:
            with open(self.path(inside), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def run(self, script, input=None, check=True, timeout=120):
        """Runs script with bash -e -o pipefail in the container, as root, in /."""
        r = subprocess.run(
            ["nsenter", "-t", str(self.pid1), "-a", "-r", "-w", "--", "env", "-i",
             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
             "bash", "-e", "-o", "pipefail", "-c", script],
            input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError("in the container, %r failed (%d):\n%s%s" % (script, r.returncode, r.stdout,
                                                                                 r.stderr))
        return r

    def end(self):
        self.holder.kill()
        self.holder.wait()


class InContainer(unittest.TestCase):
    """A booted container with the database, the SMTP server and msmtp, where
    README steps run as an operator types them."""
    ct = None

    # -- helpers ----------------------------------------------------------
    @classmethod
    def sql(cls, statement):
        return cls.ct.run("mariadb -uroot --batch --skip-column-names quorin", input=statement).stdout

    @classmethod
    def statuses(cls):
        return cls.sql("SELECT STATUS FROM MAIL ORDER BY IDMAIL;").split()

    @classmethod
    def queue(cls, protocol, receiver, ssl=0):
        cls.sql("INSERT INTO MAIL (STATUS, BODY, SENDER, RECEIVER, SUBJECT, CATEGORY, FL_STR_SERVER, FL_INT_PROTOCOL,"
                " FL_INT_FORMAT, fl_int_port, fl_str_user_account, fl_str_user_password, fl_int_ssl) VALUES"
                " (1, 'cuerpo', 's@example.test', '%s', 'Aviso', 'K', 'localhost', %d, 0, '%d', '', '', %d);"
                % (receiver, protocol, SMTP_PORT, ssl))

    @classmethod
    def show(cls, unit, prop):
        return cls.ct.run("systemctl show -p %s --value %s" % (prop, unit)).stdout.strip()

    @classmethod
    def run_now(cls):
        cls.ct.run("quorin-pipe Quorin.Mailer.Service --count 2 --timeout 30 --send %s" % shlex.quote(RUN_NOW))

    @classmethod
    def received(cls):
        """The test SMTP server's mails: receiver and whether it came over TLS, per mail."""
        d = cls.ct.path("/var/lib/quorin-smtp")
        mails = []
        for name in sorted(os.listdir(d)):
            if name.endswith(".meta"):
                with open(os.path.join(d, name)) as f:
                    meta = dict(line.rstrip("\n").split("\t", 1) for line in f if "\t" in line)
                mails.append((meta.get("rcpt"), meta.get("tls")))
        return mails

    def journal(self, args):
        return self.ct.run("journalctl --no-pager -o cat " + args, check=False).stdout

    def active(self, unit, limit=60):
        return wait_for(lambda: self.show(unit, "ActiveState") == "active", limit)

    # -- the README's road -------------------------------------------------
    @classmethod
    def readme_steps(cls, section="Running as services"):
        """The numbered steps of a section of README.md: (number, commands)."""
        steps, in_section, in_block, pending, heredoc = [], False, False, "", None
        with open(os.path.join(SOURCE, "README.md")) as f:
            for line in f.read().splitlines():
                if line.startswith("## "):
                    in_section = line == "## " + section
                    continue
                if not in_section:
                    continue
                m = re.match(r"^(\d+)\. ", line)
                if m and not in_block:
                    steps.append((int(m.group(1)), []))
                    continue
                if line.strip().startswith("```"):
                    in_block, indent = not in_block, line[:len(line) - len(line.lstrip())]
                    continue
                if not in_block or not steps:
                    continue
                body = line[len(indent):] if line.startswith(indent) else line
                commands = steps[-1][1]
                if heredoc is not None:
                    commands[-1] += "\n" + body
                    if body == heredoc:
                        heredoc = None
                    continue
                if body.endswith("\\"):
                    pending += body + "\n"
                    continue
                commands.append(pending + body)
                pending = ""
                m = re.search(r"<<-?\s*['\"]?(\w+)", body)
                if m:
                    heredoc = m.group(1)
        return steps

    @classmethod
    def point_settings(cls):
        """Before the first step that reaches the database: the settings the
        README wrote reach the container's MariaDB, the environment file names
        its ODBC driver and the local mail program (msmtp relaying to the test
        SMTP server), and this host is the designated one, by name."""
        conf = cls.ct.path("/etc/quorin/kestrow.conf")
        with open(conf) as f:
            text = f.read()
        replace = {"User ID": "quorin", "Data Source": "127.0.0.1,3306", "Initial Catalog": "quorin"}

        def point(m):
            parts = []
            for entry in m.group(2).split(";"):
                key = entry.split("=", 1)[0]
                parts.append(key + "=" + replace[key] if key in replace else entry)
            return m.group(1) + ";".join(parts)

        with open(conf, "w") as f:
            f.write(re.sub(r"(?m)^(connection\s*=\s*)(.*)$", point, text))
        cls.ct.run("printf '%s\\n' 'QUORIN_ODBC_SQLSERVER_DRIVER=MariaDB Unicode'"
                   " 'QUORIN_SENDMAIL=/usr/local/sbin/quorin-sendmail' >/etc/quorin/environment")
        cls.sql("UPDATE CONFIGURACION SET SETVALUE = 'quorin-ct', AUX = '0' WHERE SETID = 2108;")

    @classmethod
    def prepare(cls):
        ct = cls.ct
        # The database: Debian's MariaDB unit, the schema of db/ and a login.
        ct.run("systemctl start mariadb")
        ct.run("mariadb -uroot", input="CREATE DATABASE quorin CHARACTER SET utf8mb4;"
               "CREATE USER 'quorin'@'127.0.0.1' IDENTIFIED BY '%s';"
               "CREATE USER 'quorin'@'localhost' IDENTIFIED BY '%s';"
               "GRANT ALL ON quorin.* TO 'quorin'@'127.0.0.1'; GRANT ALL ON quorin.* TO 'quorin'@'localhost';"
               % (DB_PASSWORD, DB_PASSWORD))
        ct.run("cat %s/db/*.sql | mariadb -uroot quorin" % shlex.quote(SOURCE))
        # The SMTP server (STARTTLS with a test CA, which the host trusts)
        # and msmtp as the local mail program, relaying to it.
        ct.run("mkdir -p /var/lib/quorin-smtp && systemd-run --unit=quorin-smtp --property=Restart=no"
               " /usr/bin/python3 %s/tests/support/smtp_server.py --dir /var/lib/quorin-smtp --port %d --tls"
               % (shlex.quote(SOURCE), SMTP_PORT))
        ca = ct.path("/var/lib/quorin-smtp/ca.pem")
        if not wait_for(lambda: os.path.exists(ca) and os.path.getsize(ca) > 0, 30):
            raise AssertionError("the SMTP server never wrote its CA:\n" + ct.run(
                "journalctl -u quorin-smtp --no-pager", check=False).stdout)
        ct.run("cp /var/lib/quorin-smtp/ca.pem /usr/local/share/ca-certificates/quorin-test.crt"
               " && update-ca-certificates >/dev/null")
        ct.run("printf 'account default\\nhost 127.0.0.1\\nport %d\\nauth off\\ntls off\\nfrom quorin@localhost\\n'"
               " >/usr/local/etc/msmtprc" % SMTP_PORT)
        ct.run("printf '#!/bin/sh\\nexec /usr/bin/msmtp -C /usr/local/etc/msmtprc \"$@\"\\n'"
               " >/usr/local/sbin/quorin-sendmail && chmod 755 /usr/local/sbin/quorin-sendmail")
        # Where the operator types: the build as build/.
        ct.run("mkdir -p /root/source && ln -s %s /root/source/build" % shlex.quote(BUILD))

    @classmethod
    def follow_readme(cls, steps):
        pointed = False
        for number, commands in steps:
            if not pointed and any(c.endswith(" check") or c.endswith(" start") for c in commands):
                cls.point_settings()
                pointed = True
            if commands and all(c.startswith("quorin-pipe ") for c in commands):
                # Watch commands: each in a terminal of its own, side by side,
                # the watchers attached before a request goes out. Two mails
                # wait: one for SMTP with STARTTLS, one for the local mail program.
                cls.queue(1, "smtp@example.test", ssl=1)
                cls.queue(0, "local@example.test")
                results = [None] * len(commands)

                def term(i):
                    results[i] = cls.ct.run("cd /root/source\n" + commands[i], check=False, timeout=180)

                threads = []
                for i, c in enumerate(commands):
                    if "--send" in c:
                        time.sleep(1)
                    threads.append(threading.Thread(target=term, args=(i,)))
                    threads[-1].start()
                for t in threads:
                    t.join()
                for c, r in zip(commands, results):
                    if r.returncode != 0:
                        raise AssertionError("README step %d, %r failed:\n%s%s" % (number, c, r.stdout, r.stderr))
                continue
            # The user that a step adds to a group is the operator's own.
            users = [c.split()[1] for c in commands if c.startswith("adduser ") and len(c.split()) == 3]
            for user in users:
                cls.ct.run("id %s >/dev/null 2>&1 || useradd --no-create-home --shell /usr/sbin/nologin %s"
                           % (shlex.quote(user), shlex.quote(user)))
            script = "cd /root/source\n" + "\n".join(commands)
            r = cls.ct.run(script, input=DB_PASSWORD + "\n", check=False)
            if r.returncode != 0:
                raise AssertionError("README step %d failed:\n%s\n%s%s" % (number, script, r.stdout, r.stderr))

    @classmethod
    def boot_and_follow(cls, steps):
        if os.geteuid() != 0:
            raise unittest.SkipTest("boots a container: needs root")
        started = time.monotonic()
        cls.ct = Container()
        try:
            cls.ct.wait_boot(1)
            print("container booted in %.1f s" % (time.monotonic() - started), file=sys.stderr)
            cls.prepare()
            cls.follow_readme(steps)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.ct:
            cls.ct.end()
            cls.ct = None


class UnderSystemd(InContainer):
    """The source install of "Running as services"."""

    @classmethod
    def setUpClass(cls):
        # Step 1, installing and building, is the build this test runs from.
        cls.boot_and_follow([s for s in cls.readme_steps() if s[0] != 1])

    # -- the tests, in order --------------------------------------------------
    def test_1_the_readme_road_runs_sandboxed_services(self):
        for unit in UNITS:
            with self.subTest(unit=unit):
                # Type=notify: active means the service reported ready.
                self.assertTrue(self.active(unit), self.journal("-u " + unit))
                pid = self.show(unit, "MainPID")
                uid = re.search(r"^quorin:[^:]*:(\d+):", self.ct.read("/etc/passwd"), re.M).group(1)
                self.assertIn("\nUid:\t%s\t" % uid, self.ct.read("/proc/%s/status" % pid))
                rating = self.ct.run("systemd-analyze security %s 2>&1 | tail -1" % unit).stdout
                m = re.search(r"exposure level for %s: (\d+\.\d+)" % re.escape(unit), rating)
                self.assertTrue(m, rating)
                self.assertLessEqual(float(m.group(1)), 2.0, rating)
        # The watcher of step 9 reaches the channels of the sandboxed services.
        for channel in ("Quorin.Mailer.Service", "Quorin.VRT.Service"):
            watch = self.ct.run("setpriv --reuid=alice --regid=alice --init-groups quorin-pipe %s --count 1 "
                                "--timeout 10" % channel, check=False)
            self.assertEqual(watch.returncode, 0, watch.stdout + watch.stderr)
        # The operator's dispatch-now sent both mails: over SMTP with STARTTLS,
        # and through msmtp as the local mail program.
        self.assertTrue(wait_for(lambda: self.statuses() == ["2", "2"], 60), self.statuses())
        self.assertEqual(sorted(self.received()), [("local@example.test", "0"), ("smtp@example.test", "1")])
        # The log, the periods file, and the host check by address.
        self.assertIn("ServiceStart", self.ct.read("/var/log/quorin/ExceptionCourivex.dny"))
        self.ct.run("quorin-pipe Quorin.VRT.Service --count 1 --timeout 30 --send %s" % shlex.quote(
            '<Message><Header><Source>1000</Source><Destination>1200</Destination></Header><Data>'
            '<Action ID="1200003"><Application>13</Application><Time>61</Time></Action></Data></Message>'))
        self.assertTrue(wait_for(lambda: "TimerKVTR=61" in self.ct.read("/var/lib/quorin/rhusettings.ini"), 10))
        self.sql("UPDATE CONFIGURACION SET SETVALUE = '%s', AUX = '1' WHERE SETID = 2108;" % HOST_ADDRESS)
        self.ct.run("systemctl restart DBManagerQuorin")
        time.sleep(2)
        self.assertEqual(self.show("DBManagerQuorin.service", "ActiveState"), "active",
                         self.journal("-t vaultren"))
        self.sql("UPDATE CONFIGURACION SET SETVALUE = 'quorin-ct', AUX = '0' WHERE SETID = 2108;")

    def test_2_a_stop_waits_for_the_mail_in_hand(self):
        # A local mail program that takes 5 s; the stop comes while it runs.
        self.ct.run("printf '#!/bin/sh\\nsleep 5\\nexec /usr/bin/msmtp -C /usr/local/etc/msmtprc \"$@\"\\n'"
                    " >/usr/local/sbin/slow-sendmail && chmod 755 /usr/local/sbin/slow-sendmail"
                    " && sed -i 's|^QUORIN_SENDMAIL=.*|QUORIN_SENDMAIL=/usr/local/sbin/slow-sendmail|'"
                    " /etc/quorin/environment && systemctl restart MailerQuorin")
        self.addCleanup(self.ct.run, "sed -i 's|^QUORIN_SENDMAIL=.*|QUORIN_SENDMAIL=/usr/local/sbin/quorin-sendmail|'"
                        " /etc/quorin/environment && systemctl start MailerQuorin")
        before = len(self.received())
        self.queue(0, "slow@example.test")
        self.ct.run("quorin-pipe Quorin.Mailer.Service --count 1 --timeout 30 --send %s" % shlex.quote(RUN_NOW))
        self.assertTrue(wait_for(lambda: self.ct.run("pgrep -f slow-sendmail", check=False).returncode == 0, 30),
                        "the local mail program never ran")
        self.ct.run("systemctl stop MailerQuorin")
        self.assertEqual(self.statuses()[-1], "2", self.journal("-t courivex"))
        self.assertEqual(len(self.received()), before + 1)
        self.assertIn("ServiceStop", self.journal("-t courivex"))

    def test_3_failures_restart_as_the_unit_says(self):
        # Courivex killed: started again 30 s later. Vaultren on a host that
        # is not the designated one: 78, left stopped.
        self.assertTrue(self.active("MailerQuorin.service"))
        pid = self.show("MailerQuorin.service", "MainPID")
        self.sql("UPDATE CONFIGURACION SET SETVALUE = 'other-host', AUX = '0' WHERE SETID = 2108;")
        self.ct.run("systemctl restart DBManagerQuorin", check=False)
        self.ct.run("kill -9 %s" % pid)
        restarted = wait_for(lambda: self.show("MailerQuorin.service", "ActiveState") == "active" and
                             self.show("MailerQuorin.service", "MainPID") not in ("0", pid), 45)
        self.assertTrue(restarted, self.journal("-u MailerQuorin"))
        self.assertEqual(self.show("MailerQuorin.service", "NRestarts"), "1")
        self.assertEqual(self.show("DBManagerQuorin.service", "ActiveState"), "failed")
        self.assertEqual(self.show("DBManagerQuorin.service", "ExecMainStatus"), "78")
        self.assertEqual(self.show("DBManagerQuorin.service", "NRestarts"), "0")
        # The database down: 75, tried again until the database answers.
        self.sql("UPDATE CONFIGURACION SET SETVALUE = 'quorin-ct', AUX = '0' WHERE SETID = 2108;")
        self.ct.run("systemctl stop mariadb")
        self.ct.run("systemctl start DBManagerQuorin", check=False)
        self.assertTrue(wait_for(lambda: self.show("DBManagerQuorin.service", "ExecMainStatus") == "75", 30),
                        self.journal("-u DBManagerQuorin"))
        self.ct.run("systemctl start mariadb")
        self.assertTrue(self.active("DBManagerQuorin.service", 45), self.journal("-u DBManagerQuorin"))
        self.assertGreaterEqual(int(self.show("DBManagerQuorin.service", "NRestarts")), 1)

    def test_3b_a_start_that_cannot_serve_says_why_and_is_not_retried(self):
        # A misspelt key: `courivex start` goes through systemd, fails, and
        # prints the settings library's own line; systemd leaves it stopped.
        conf = "/etc/quorin/kestrow.conf"
        self.ct.run("cp -p %s %s.good && echo 'log_foldr = /var/log/quorin' >>%s" % (conf, conf, conf))
        self.addCleanup(self.ct.run, "mv %s.good %s && systemctl reset-failed MailerQuorin; "
                        "systemctl start MailerQuorin" % (conf, conf))
        self.ct.run("systemctl stop MailerQuorin")
        start = self.ct.run("courivex start", check=False)
        self.assertNotEqual(start.returncode, 0, start.stdout)
        self.assertIn("unknown key", start.stderr, start.stdout + start.stderr)
        self.assertEqual(self.show("MailerQuorin.service", "ExecMainStatus"), "78")
        time.sleep(2)
        self.assertEqual(self.show("MailerQuorin.service", "ActiveState"), "failed")
        self.assertEqual(self.show("MailerQuorin.service", "NRestarts"), "0")

    def test_4_a_failure_reaches_the_journal_as_an_error(self):
        # The log file refuses its lines: the service says so at priority err.
        self.ct.run("chmod 0440 /var/log/quorin/ExceptionCourivex.dny")
        self.addCleanup(self.ct.run, "chmod 0640 /var/log/quorin/ExceptionCourivex.dny")
        self.run_now()
        self.assertTrue(wait_for(lambda: "ExceptionCourivex.dny" in self.journal("-t courivex -p err"), 30),
                        self.journal("-t courivex"))

    def test_5_postfix_as_the_local_mail_program_with_the_readme_drop_in(self):
        # postfix inside the container only, relaying to the test server. Its
        # packages are fetched by apt in the container's files but over the
        # host's network (the container has none).
        self.ct.run("mkdir -p /var/cache/quorin-debs")
        fetch = ("cd /var/cache/quorin-debs && { apt-get download -qq postfix cpio ||"
                 " { apt-get update -qq && apt-get download -qq postfix cpio; }; }")
        r = subprocess.run(["nsenter", "-t", str(self.ct.pid1), "-m", "-r", "-w", "--", "bash", "-c", fetch],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, "apt could not fetch postfix:\n" + r.stdout)
        self.ct.run("echo 'postfix postfix/main_mailer_type select Local only' | debconf-set-selections\n"
                    "DEBIAN_FRONTEND=noninteractive dpkg -i /var/cache/quorin-debs/*.deb >/dev/null\n"
                    "postconf -e 'relayhost=[127.0.0.1]:%d' smtp_tls_security_level=none inet_interfaces=loopback-only"
                    " myhostname=quorin-ct mydestination= default_transport=smtp relay_transport=smtp\n"
                    "systemctl restart postfix\n"
                    "sed -i 's|^QUORIN_SENDMAIL=.*|QUORIN_SENDMAIL=/usr/sbin/sendmail|' /etc/quorin/environment\n"
                    "systemctl restart MailerQuorin" % SMTP_PORT)
        # The sandbox keeps postdrop from its group: it cannot queue the mail
        # (and would try until the service ends it, 2 minutes later: ended
        # here at once), and the mail fails.
        self.queue(0, "postfix-sandboxed@example.test")
        self.run_now()
        self.assertTrue(wait_for(lambda: "maildrop" in self.journal("-t postfix/postdrop"), 30),
                        self.journal("-t courivex"))
        self.ct.run("pkill -x postdrop")
        self.assertTrue(wait_for(lambda: self.statuses()[-1] != "1", 30))
        self.assertEqual(self.statuses()[-1], "3")
        # The README's drop-in for a set-id local mail program, as written.
        with open(os.path.join(SOURCE, "README.md")) as f:
            section = re.search(r"^## The services' sandbox\n(.*?)(?=^## )", f.read(), re.S | re.M).group(1)
        blocks = re.split(r"(?m)^```\n", section)[1::2]  # the text inside each pair of fences
        block = [b for b in blocks if "/var/spool/postfix" in b]
        self.assertEqual(len(block), 1, section)
        self.ct.run(block[0])
        self.queue(0, "postfix@example.test")
        self.run_now()
        self.assertTrue(wait_for(lambda: self.statuses()[-1] != "1", 30),
                        self.journal("-n 40") + self.ct.run("systemctl cat MailerQuorin", check=False).stdout)
        self.assertEqual(self.statuses()[-1], "2", self.journal("-t courivex") + self.journal("-t postfix/postdrop"))
        self.assertTrue(wait_for(lambda: ("postfix@example.test", "0") in self.received(), 30),
                        self.journal("-u postfix@-"))
        rating = self.ct.run("systemd-analyze security MailerQuorin.service 2>&1 | tail -1").stdout
        print("with the drop-in: " + rating.strip(), file=sys.stderr)

    def test_6_a_reboot_brings_both_up_after_the_network(self):
        # Last: the test SMTP server is a unit of this boot only.
        boots = len(self.ct.boots)
        self.ct.run("systemctl reboot")
        self.ct.wait_boot(boots + 1)
        network = int(self.show("network-online.target", "ActiveEnterTimestampMonotonic"))
        for unit in UNITS:
            with self.subTest(unit=unit):
                self.assertTrue(self.active(unit, 60), self.journal("-u " + unit))
                self.assertGreaterEqual(int(self.show(unit, "ExecMainStartTimestampMonotonic")), network)


class PackagesUnderSystemd(InContainer):
    """"Installing the Debian packages", with the packages scripts/package
    built (QUORIN_PACKAGE_DIR, else build-deb/ of the source folder)."""

    @classmethod
    def setUpClass(cls):
        packages = os.environ.get("QUORIN_PACKAGE_DIR") or os.path.join(SOURCE, "build-deb")
        debs = [f for f in os.listdir(packages) if f.endswith(".deb")] if os.path.isdir(packages) else []
        if not debs:
            raise unittest.SkipTest("no packages in %s: scripts/package builds them" % packages)
        cls.packages = packages
        steps = dict(cls.readme_steps("Installing the Debian packages"))
        settings = dict(cls.readme_steps())[4]
        # Step 1 builds the packages (done); step 3 writes the settings as the
        # source install's step 4 does.
        cls.boot_and_follow([(2, steps[2]), (3, settings), (4, steps[4])])

    @classmethod
    def prepare(cls):
        super().prepare()
        # A copy: the container's /tmp is its own.
        os.makedirs(cls.ct.path("/root/source/build-deb"))
        for f in os.listdir(cls.packages):
            if f.endswith(".deb") and "-dbgsym_" not in f:
                shutil.copy(os.path.join(cls.packages, f), cls.ct.path("/root/source/build-deb"))

    def test_the_packaged_services_send_the_queued_mails(self):
        for unit in UNITS:
            with self.subTest(unit=unit):
                self.assertTrue(self.active(unit), self.journal("-u " + unit))
                self.assertEqual(self.show(unit, "FragmentPath"), "/lib/systemd/system/" + unit)
        self.queue(1, "smtp@example.test", ssl=1)
        self.queue(0, "local@example.test")
        self.run_now()
        self.assertTrue(wait_for(lambda: self.statuses() == ["2", "2"], 60), self.journal("-t courivex"))


def main():
    global SOURCE, BUILD
    if len(sys.argv) < 3:
        sys.exit("usage: systemd_test.py SOURCE_DIR BUILD_DIR [TEST...]")
    SOURCE = os.path.abspath(sys.argv[1])
    BUILD = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
