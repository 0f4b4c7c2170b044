/*
 * Exercises the service command-line parser, the install identifier maker and the unit-file
 * writer, calling each directly and also handing the unit text to systemd-analyze.
 * ParseServiceCommandLine turns an argument list and a service name into a command kind and, for
 * the run switch, the install id it carries. ServiceUnitText builds a whole unit whose ExecStart
 * passes that run switch back to the program. ServiceSandboxText and RuntimeTmpfilesText are
 * checked inside that unit and against the packaged tmpfiles file.
 */
#include "platform/service/ServiceCommandLine.h"
#include "platform/service/ServiceAccount.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <stdexcept>

#include "tests/support/ReadFile.h"
#include "tests/support/TreePaths.h"

namespace {

using K = TServiceCommandKind;

TEST(ServiceCommandLine, SwitchesAndServiceRunArgument) {
  // Each case gives the arguments, the kind expected and the id expected, which is empty for every
  // kind but the run switch. The cases show the rules: a switch takes one optional / or - and any
  // letter case. The run switch needs eight hex digits, a dash, eight more, a dash and the service
  // name matched case-sensitively. The id is kept in the case it was written. Any extra argument
  // makes the whole line a usage error.
  const struct {
    std::vector<std::string> args;
    K kind;
    std::string installId;
  } cases[] = {
      {{"install"}, K::Install, ""},
      {{"/install"}, K::Install, ""},
      {{"-INSTALL"}, K::Install, ""},
      {{"uninstall"}, K::Uninstall, ""},
      {{"/reinstall"}, K::Reinstall, ""},
      {{"start"}, K::Start, ""},
      {{"-stop"}, K::Stop, ""},
      {{"/Pause"}, K::Pause, ""},
      {{"continue"}, K::Continue, ""},
      {{"check"}, K::Check, ""},
      {{"/CHECK"}, K::Check, ""},
      {{"/startedbyscm:0123ABCD-89abcdef-MailerQuorin"}, K::Run, "0123ABCD-89abcdef"},
      {{"-startedbyscm:00000000-00000000-MailerQuorin"}, K::Run, "00000000-00000000"},
      {{"startedbyscm:00000000-00000000-MailerQuorin"}, K::Run, "00000000-00000000"},
      // Anything else is a usage error.
      {{}, K::Usage, ""},
      {{""}, K::Usage, ""},
      {{"/"}, K::Usage, ""},
      {{"//install"}, K::Usage, ""},
      {{"installx"}, K::Usage, ""},
      {{"install", "stop"}, K::Usage, ""},
      {{"check", "now"}, K::Usage, ""},
      {{"/startedbyscm:00000000-00000000-DBManagerQuorin"}, K::Usage, ""},  // another service
      {{"/startedbyscm:00000000-00000000-mailerquorin"}, K::Usage, ""},
      {{"/startedbyscm:0000000G-00000000-MailerQuorin"}, K::Usage, ""},
      {{"/startedbyscm:0000000-000000000-MailerQuorin"}, K::Usage, ""},
      {{"/startedbyscm:00000000-00000000MailerQuorin"}, K::Usage, ""},
      {{"/startedbyscm:00000000-00000000-"}, K::Usage, ""},
      {{"/startedbyscm:"}, K::Usage, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around each argument show an empty argument as [], distinct from an empty list,
    // which prints nothing.
    for (const auto& a : c.args) shown += "[" + a + "]";
    // The run switch must end with the service name passed here, so the case naming another
    // service is a usage error.
    const TServiceCommand cmd = ParseServiceCommandLine(c.args, "MailerQuorin");
    EXPECT_EQ(static_cast<int>(cmd.Kind), static_cast<int>(c.kind)) << shown;
    EXPECT_EQ(cmd.InstallId, c.installId) << shown;
  }
}

// Pins the id's shape: 17 characters, a dash at index 8 and uppercase hex elsewhere, so a
// lowercase digit fails here even though the parser accepts one.
TEST(ServiceCommandLine, InstallIdIsTwoGroupsOfEightHexDigits) {
  const std::string a = NewInstallId(), b = NewInstallId();
  ASSERT_EQ(a.size(), 17u);
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_TRUE(i == 8 ? a[i] == '-' : std::string("0123456789ABCDEF").find(a[i]) != std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(ServiceCommandLine, UnitText) {
  // The fields are the service name, the description, the program path and the configuration path;
  // the manual page name comes from the program's base name.
  const std::string text =
      ServiceUnitText({"MailerQuorin", "Quorin Mailer", "/usr/local/bin/courivex", "/etc/quorin/kestrow.conf"});
  // The sandbox lines are spliced in between the restart settings and the install section, so this
  // test fixes their place but not their content.
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=Quorin Mailer\n"
            "Documentation=man:courivex(8)\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "ConditionPathExists=/etc/quorin/kestrow.conf\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/usr/local/bin/courivex /startedbyscm:00000000-00000001-MailerQuorin\n"
            "User=quorin\n"
            "Group=quorin\n"
            "RuntimeDirectory=quorin\n"
            "RuntimeDirectoryPreserve=yes\n"
            "EnvironmentFile=-/etc/quorin/environment\n"
            "Restart=on-failure\n"
            "RestartSec=30\n"
            "RestartPreventExitStatus=78\n" +
                ServiceSandboxText() +
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  // A specifier sign in the description is written escaped.
  EXPECT_NE(ServiceUnitText({"S", "100% Mail", "/x", "/c"}).find("Description=100%% Mail\n"), std::string::npos);
}

// The package makes the runtime folders at boot with the lines install
// writes into /etc/tmpfiles.d: the channel folder's group (the watchers') must
// not depend on which of the two made it.
TEST(ServiceCommandLine, ThePackagesRuntimeFoldersAreTheOnesInstallWrites) {
  // The package file is read from the source tree, so changing either it or the generator alone
  // fails this comparison.
  EXPECT_EQ(ReadFile(SourceTree() + "/debian/quorin-common.quorin.tmpfiles"), RuntimeTmpfilesText("/run/quorin"));
}

// systemd's own check of the unit as install writes it: no warning at all
// (an unknown or misspelt key is only a warning, so the output must be empty).
// The manual page is looked for elsewhere: /bin/true has none in section 8.
TEST(ServiceCommandLine, UnitTextPassesSystemdAnalyzeVerify) {
  // Asserting rather than skipping makes a machine without the tool fail the test.
  ASSERT_EQ(::access("/usr/bin/systemd-analyze", X_OK), 0)
      << "no systemd-analyze: scripts/install-deps --tests installs it (package systemd)";
  char dir[] = "/tmp/quorin-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string unit = std::string(dir) + "/MailerQuorin.service";
  // The temporary stream is closed at the end of the statement, so the unit is complete on disk
  // before systemd-analyze reads it.
  std::ofstream(unit) << ServiceUnitText({"MailerQuorin", "Quorin Mailer", "/bin/true", "/etc/quorin/kestrow.conf"});
  const std::string out = std::string(dir) + "/verify.out";
  // Both output streams go to one file so every warning lands in said.
  const int rc = std::system(("systemd-analyze verify --man=no '" + unit + "' >'" + out + "' 2>&1").c_str());
  std::ifstream in(out);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "");
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// A stop waits for the service alone (a local mail program it runs finishes
// the mail in hand) for longer than that program may take (2 minutes).
TEST(ServiceCommandLine, UnitTextStopsTheServiceAloneAndWaitsLongerThanTheLocalMailProgram) {
  const std::string text = ServiceSandboxText();
  EXPECT_NE(text.find("KillMode=mixed\n"), std::string::npos) << text;
  const size_t at = text.find("TimeoutStopSec=");
  ASSERT_NE(at, std::string::npos) << text;
  // 15 is the length of TimeoutStopSec=; atoi reads the value's leading digits, so 180 passes,
  // while a value written as 3min would read as 3 and fail.
  EXPECT_GT(std::atoi(text.c_str() + at + 15), 120) << text;
}

// systemd's own rating of each unit's confinement, as install writes it:
// at most 2.0 (Debian 12's own daemons rate from 2.2 to 9.6).
TEST(ServiceCommandLine, UnitsRateAtMostTwoInSystemdAnalyzeSecurity) {
  ASSERT_EQ(::access("/usr/bin/systemd-analyze", X_OK), 0)
      << "no systemd-analyze: scripts/install-deps --tests installs it (package systemd)";
  char dir[] = "/tmp/quorin-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const struct {
    const char *Service, *Display;
  } units[] = {{"MailerQuorin", "Quorin Mailer"}, {"DBManagerQuorin", "Quorin DBManager"}};
  for (const auto& u : units) {
    const std::string unit = std::string(dir) + "/" + u.Service + ".service";
    std::ofstream(unit) << ServiceUnitText({u.Service, u.Display, "/usr/local/bin/x", "/etc/quorin/kestrow.conf"});
    const std::string out = unit + ".rating";
    const int rc =
        std::system(("systemd-analyze security --offline=true '" + unit + "' >'" + out + "' 2>&1").c_str());
    std::ifstream in(out);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << said;
    const std::string mark = "Overall exposure level for " + std::string(u.Service) + ".service: ";
    const size_t at = said.find(mark);
    ASSERT_NE(at, std::string::npos) << said;
    // The number is read right after this service's own mark, so one unit's rating cannot be taken
    // for the other's.
    const double rating = std::atof(said.c_str() + at + mark.size());
    EXPECT_LE(rating, 2.0) << said;
  }
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(ServiceCommandLine, UnitTextRefusesPathsSystemdWouldReinterpret) {
  // Each path is refused both as the program and as the configuration: relative or empty ones, and
  // ones holding a space, a % or $ sign, a quote, a backslash, a semicolon, a tab or a newline
  // that would begin a new line of the unit.
  for (const std::string path :
       {"courivex", "./courivex", "", "/opt/my app/courivex", "/opt/%h/courivex", "/opt/$HOME/courivex",
        "/opt/a\"b/courivex", "/opt/a'b/courivex", "/opt/a\\b/courivex", "/opt/a;b/courivex",
        "/opt/a\nExecStartPre=/bin/sh/courivex", "/opt/a\tb/courivex"}) {
    EXPECT_THROW(ServiceUnitText({"MailerQuorin", "Quorin Mailer", path, "/etc/quorin/kestrow.conf"}),
                 std::invalid_argument)
        << path;
    EXPECT_THROW(ServiceUnitText({"MailerQuorin", "Quorin Mailer", "/usr/bin/courivex", path}), std::invalid_argument)
        << path;
  }
  // Dots, dashes, underscores and plus signs in an absolute path are accepted, as is a
  // configuration path as short as /c.
  EXPECT_NO_THROW(ServiceUnitText({"MailerQuorin", "Quorin Mailer", "/opt/quorin-7.2/bin/courivex_x+y", "/c"}));
}

}  // namespace
