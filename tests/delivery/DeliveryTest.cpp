// What a host gets from `cmake --install` or the packages: every program's
// --help and --version, manual pages that render cleanly, one version
// everywhere, libKestrow.so.1, units that are the text install writes, and
// control switches that leave the service to systemd when it knows the unit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "QuorinVersion.h"
#include "tests/support/ReadFile.h"
#include "tests/support/SmtpServer.h"
#include "tests/support/TreePaths.h"

namespace {

const std::string kBuild = BuildTree();
const std::string kSource = SourceTree();

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs a shell command; its standard output and error apart.
Result Shell(const std::string& command, const std::string& dir) {
  const int rc = std::system(("{ " + command + "; } >'" + dir + "/sh.out' 2>'" + dir + "/sh.err'").c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(dir + "/sh.out"), ReadFile(dir + "/sh.err")};
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Program {
  std::string path, name, page;     // page: as built, <build>/man/<name>.<section>
  std::string wrong;                // a word the program does not take
  std::vector<std::string> words;   // what --help must describe
};

const std::vector<Program>& Programs() {
  static const std::vector<std::string> service = {"install", "uninstall", "reinstall", "start", "stop", "pause",
                                                   "continue", "check", "/startedbyscm:", "--help", "--version",
                                                   "Exit status"};
  static const std::vector<Program> programs = {
      {COURIVEX_PATH, "courivex", "courivex.8", "bogus-word", service},
      {VAULTREN_PATH, "vaultren", "vaultren.8", "bogus-word", service},
      {KESTROW_TOOL_PATH, "kestrow-tool", "kestrow-tool.8", "bogus-word",
       {"genkey", "encrypt", "--key PATH", "--help", "--version", "Exit status"}},
      {QUORIN_PIPE_PATH, "quorin-pipe", "quorin-pipe.1", "--bogus-word",
       {"CHANNEL", "--send TEXT", "--count N", "--timeout SECONDS", "--xml", "--help", "--version", "Exit status"}},
  };
  return programs;
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("quorin-delivery-"); }
  void TearDown() override { RemoveTree(dir_); }

  // Settings with every folder inside the test's own.
  std::string WriteSettings() {
    const std::string path = dir_ + "/kestrow.conf";
    std::ofstream(path) << "engine = SQL\nconnection = Data Source=localhost;Initial Catalog=Q\n"
                        << "log_folder = " << dir_ << "/log\nsettings_folder = " << dir_ << "/lib\n"
                        << "key_file = " << dir_ << "/kestrow.key\n";
    return path;
  }

  std::string dir_;
};

TEST_F(Delivery, EveryProgramAnswersHelpAndVersionAndNamesAWrongWord) {
  for (const Program& p : Programs()) {
    const Result help = Shell(Quote(p.path) + " --help", dir_);
    EXPECT_EQ(help.status, 0) << p.name << ": " << help.err;
    EXPECT_EQ(help.err, "") << p.name;
    for (const std::string& word : p.words) EXPECT_NE(help.out.find(word), std::string::npos) << p.name << ": " << word;

    const Result version = Shell(Quote(p.path) + " --version", dir_);
    EXPECT_EQ(version.status, 0) << p.name;
    EXPECT_EQ(version.out, p.name + " " + QuorinVersion + "\n");
    EXPECT_EQ(version.err, "") << p.name;

    const Result wrong = Shell(Quote(p.path) + " " + p.wrong, dir_);
    EXPECT_EQ(wrong.status, 2) << p.name;
    EXPECT_EQ(wrong.out, "") << p.name;
    EXPECT_NE(wrong.err.find("\"" + p.wrong + "\""), std::string::npos) << p.name << ": " << wrong.err;
    EXPECT_NE(wrong.err.find("usage: " + p.name), std::string::npos) << p.name << ": " << wrong.err;
  }
}

// The version stands once, in CMakeLists.txt: the programs (above), the
// manual pages and the packages' changelog carry the same.
TEST_F(Delivery, ManualPagesAndTheDebianChangelogCarryTheProjectVersion) {
  const std::string changelog = ReadFile(kSource + "/debian/changelog");
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')).substr(0, changelog.find(')') + 1),
            std::string("quorin (") + QuorinVersion + ")")
      << changelog.substr(0, changelog.find('\n'));
  std::vector<std::string> pages;
  for (const Program& p : Programs()) pages.push_back(p.page);
  pages.push_back("kestrow.conf.5");
  for (const std::string& page : pages) {
    const std::string text = ReadFile(kBuild + "/man/" + page);
    const std::string th = text.substr(0, text.find('\n'));
    EXPECT_NE(th.find(std::string("\"Quorin ") + QuorinVersion + "\""), std::string::npos) << page << ": " << th;
  }
}

TEST_F(Delivery, ManualPagesRenderWithoutWarnings) {
  std::vector<std::string> pages;
  for (const Program& p : Programs()) pages.push_back(p.page);
  pages.push_back("kestrow.conf.5");
  for (const std::string& page : pages) {
    const std::string path = kBuild + "/man/" + page;
    const Result groff = Shell("LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 " + Quote(path), dir_);
    EXPECT_EQ(groff.status, 0) << page;
    EXPECT_EQ(groff.err, "") << page;
    const Result man = Shell("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l " + Quote(path), dir_);
    EXPECT_EQ(man.status, 0) << page;
    EXPECT_EQ(man.err, "") << page;
    EXPECT_NE(man.out.find("NAME"), std::string::npos) << page;
  }
}

// cmake --install: the library under its versioned name with the SONAME the
// programs need, exporting the six functions and nothing else; the pages.
TEST_F(Delivery, InstallLaysOutTheVersionedLibraryAndTheManualPages) {
  const std::string prefix = dir_ + "/prefix";
  const Result install = Shell("cmake --install " + Quote(kBuild) + " --prefix " + Quote(prefix), dir_);
  ASSERT_EQ(install.status, 0) << install.err;
  const std::string lib = prefix + "/lib/libKestrow.so.1";
  const Result soname = Shell("readelf -d " + Quote(lib), dir_);
  EXPECT_NE(soname.out.find("Library soname: [libKestrow.so.1]"), std::string::npos) << soname.out;
  for (const std::string program : {"courivex", "vaultren"}) {
    const Result needed = Shell("readelf -d " + Quote(prefix + "/bin/" + program), dir_);
    EXPECT_NE(needed.out.find("Shared library: [libKestrow.so.1]"), std::string::npos) << program;
  }
  const Result symbols = Shell("nm -D --defined-only " + Quote(lib) + " | awk '{print $3}'", dir_);
  EXPECT_EQ(symbols.out,
            "_DecryptDB\n_GetWindowsDirectoryT\n_LoadDirectConnection\n_LoadEngine\n_LoadIdioma\n_LoadSetting\n");
  for (const std::string page : {"man8/courivex.8", "man8/vaultren.8", "man8/kestrow-tool.8", "man1/quorin-pipe.1",
                                 "man5/kestrow.conf.5"}) {
    struct stat st;
    EXPECT_EQ(::stat((prefix + "/share/man/" + page).c_str(), &st), 0) << page;
  }
}

// The unit the packages ship (written at build time) is the unit install
// writes, but for where each finds the program and the settings; and the
// page its Documentation= names exists.
TEST_F(Delivery, TheShippedUnitIsTheUnitInstallWrites) {
  const std::string settings = WriteSettings();
  ASSERT_EQ(::mkdir((dir_ + "/man").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((kBuild + "/man").c_str(), (dir_ + "/man/man8").c_str()), 0);
  for (const auto& [service, program] : std::vector<std::pair<std::string, std::string>>{
           {"MailerQuorin", COURIVEX_PATH}, {"DBManagerQuorin", VAULTREN_PATH}}) {
    const std::string units = dir_ + "/units-" + service;
    ASSERT_EQ(::mkdir(units.c_str(), 0755), 0);
    const Result install = Shell("KESTROW_CONFIG=" + Quote(settings) + " QUORIN_UNIT_DIR=" + Quote(units) +
                                     " QUORIN_ENVIRONMENT_FILE= " + Quote(program) + " install",
                                 dir_);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string written = ReadFile(units + "/" + service + ".service");
    const std::string shipped = ReadFile(kBuild + "/units/" + service + ".service");
    const std::string name = program.substr(program.rfind('/') + 1);
    ASSERT_NE(shipped, "") << service;
    EXPECT_EQ(Replace(Replace(written, program, std::string(INSTALL_BINDIR) + "/" + name), settings,
                      "/etc/quorin/kestrow.conf"),
              shipped);
    const Result verify =
        Shell("MANPATH=" + Quote(dir_ + "/man") + " systemd-analyze verify " + Quote(units + "/" + service + ".service"),
              dir_);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out + verify.err, "") << service;
  }
}

// A host where systemd runs and a package installed the unit: start goes
// through systemctl (a stand-in that logs) and starts no copy of its own;
// install refuses, saying why, and writes nothing; uninstall of a unit that
// install wrote before the package came leaves the package's enabled. Run in a mount namespace
// over a copy of /etc, with /run and the package's unit folder of its own.
TEST_F(Delivery, WithAPackagedUnitStartAsksSystemdAndInstallRefuses) {
  ASSERT_EQ(::access("/lib/systemd/system", F_OK), 0) << "no /lib/systemd/system to stand a unit folder over";
  const std::string settings = WriteSettings();
  const std::string bin = dir_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  std::ofstream(bin + "/systemctl")
      << "#!/bin/sh\n"
         "echo \"$*\" >>" << Quote(dir_ + "/systemctl.log") << "\n"
         "if [ \"$1\" = start ] && [ -n \"$STANDIN_START_FAILS\" ]; then exit 1; fi\n"
         "if [ \"$2\" = --property=ConditionResult ]; then echo \"${STANDIN_CONDITION:-yes}\"; exit 0; fi\n"
         "if [ \"$1\" = show ]; then\n"
         "  for d in /etc/systemd/system /lib/systemd/system; do\n"
         "    if [ -e \"$d/$5\" ]; then echo loaded; exit 0; fi\n"
         "  done\n"
         "  echo not-found\n"
         "fi\n";
  ASSERT_EQ(::chmod((bin + "/systemctl").c_str(), 0755), 0);
  // The journal of a start that failed: what the service logged at err.
  std::ofstream(bin + "/journalctl") << "#!/bin/sh\n"
                                        "echo \"$*\" >>" << Quote(dir_ + "/journalctl.log") << "\n"
                                        "[ \"$1\" = --sync ] || echo 'cannot read the settings: line 3: unknown key'\n";
  ASSERT_EQ(::chmod((bin + "/journalctl").c_str(), 0755), 0);
  ASSERT_EQ(Shell("cp -a /etc " + Quote(dir_ + "/etc") + " && rm -f " + Quote(dir_ + "/etc/systemd/system/MailerQuorin.service"), dir_).status, 0);
  const std::string script =
      "set -e\n"
      "mount --bind " + Quote(dir_ + "/etc") + " /etc\n"
      "mount -t tmpfs tmpfs /run\n"
      "mkdir -p /run/systemd/system\n"
      "mount -t tmpfs tmpfs /lib/systemd/system\n"
      "cp " + Quote(kBuild + "/units/MailerQuorin.service") + " /lib/systemd/system/\n"
      "export PATH=" + Quote(bin) + ":$PATH KESTROW_CONFIG=" + Quote(settings) + "\n"
      "unset QUORIN_UNIT_DIR QUORIN_RUNTIME_DIR\n"
      "set +e\n"
      + Quote(COURIVEX_PATH) + " start; echo \"start=$?\"\n"
      "STANDIN_START_FAILS=1 " + Quote(COURIVEX_PATH) + " start; echo \"failed start=$?\"\n"
      "STANDIN_CONDITION=no " + Quote(COURIVEX_PATH) + " start; echo \"skipped start=$?\"\n"
      + Quote(COURIVEX_PATH) + " install; echo \"install=$?\"\n"
      "ls /etc/systemd/system | grep -c MailerQuorin || true\n"
      "ls /run\n"
      // As if install had run before the package came: uninstall takes its
      // own unit away and leaves the package's enabled.
      "cp " + Quote(kBuild + "/units/MailerQuorin.service") + " /etc/systemd/system/\n"
      "echo '-- uninstall' >>" + Quote(dir_ + "/systemctl.log") + "\n"
      + Quote(COURIVEX_PATH) + " uninstall; echo \"uninstall=$?\"\n"
      "ls /etc/systemd/system /lib/systemd/system | grep -c MailerQuorin\n";
  std::ofstream(dir_ + "/host.sh") << script;
  const Result r = Shell("unshare --mount --propagation private sh " + Quote(dir_ + "/host.sh"), dir_);
  const std::string log = ReadFile(dir_ + "/systemctl.log");
  EXPECT_NE(r.out.find("Asked systemd to start MailerQuorin.service\nstart=0\n"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(log.find("start MailerQuorin.service\n"), std::string::npos) << log;
  // A start that systemd ran and that failed shows what the service logged
  // at err under its names; one that a condition kept from running fails.
  EXPECT_NE(r.out.find("failed start=1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("MailerQuorin.service did not start; see systemctl status MailerQuorin.service. It logged:\n"
                       "  cannot read the settings: line 3: unknown key\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(ReadFile(dir_ + "/journalctl.log").find("--identifier=courivex --identifier=MailerQuorin --priority=err"),
            std::string::npos);
  EXPECT_NE(r.out.find("skipped start=1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("MailerQuorin.service was not started: a condition of its unit does not hold"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("install=1\n0\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("the package installed its unit /lib/systemd/system/MailerQuorin.service"), std::string::npos)
      << r.err;
  // No copy of its own: nothing made the runtime folder.
  EXPECT_EQ(r.out.find("quorin\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("uninstall=0\n1\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(log.substr(log.find("-- uninstall\n")), "-- uninstall\ndaemon-reload\n");
}

}  // namespace
