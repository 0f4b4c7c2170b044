// The system log: what the services write there, seen through a stand-in for
// /dev/log in a mount namespace of the test's own: every log line under the
// program's name, the reason of a refused start (also shown by the start
// command), and a log file that cannot take a line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/service/ServiceExitStatus.h"
#include "tests/dbmanager/VaultrenFixture.h"
#include "tests/support/SmtpServer.h"
#include "tests/support/SyslogSink.h"

extern char** environ;

namespace {

const std::vector<std::string> kEnv = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int Count(const std::vector<std::string>& texts, const std::string& part) {
  int n = 0;
  for (const auto& t : texts) n += Contains(t, part) ? 1 : 0;
  return n;
}

// This process's environment (the fixtures' settings and runtime folder)
// with the additions.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& more) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

TEST(SystemLog, TheStandInReceivesWhatAProgramSendsToDevLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  SyslogSink sink;
  const auto r = sink.Run({"python3", "-c",
                           "import syslog\n"
                           "syslog.openlog('probe-tag', syslog.LOG_PID, syslog.LOG_DAEMON)\n"
                           "syslog.syslog(syslog.LOG_ERR, 'first: line')\n"
                           "syslog.syslog(syslog.LOG_ERR, 'second')\n"
                           "print(open('/dev/null').read() == '')\n"},
                          kEnv);
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "True\n") << "the host's devices are there too";
  ASSERT_TRUE(sink.WaitFor("probe-tag", "second"));
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Text, "first: line");
  EXPECT_EQ(lines[0].Priority, (3 << 3) | 3);  // daemon.err
  EXPECT_GT(lines[0].Pid, 0);
  EXPECT_EQ(sink.TextsOf("probe-tag"), (std::vector<std::string>{"first: line", "second"}));
  // The host's /dev is left as it was.
  EXPECT_NE(::access("/dev/log", F_OK), 0);
}

// A refused start, run with "vaultren start" as an operator does without
// systemd: the reason reaches the system log under the program's name, the
// start command prints it, and the exit status tells the two refusals apart.
TEST(SystemLog, ARefusedStartTellsWhyInTheSystemLogAndOnTheTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  vrt::Environment env;
  const std::string units = env.kestrow.Dir() + "/units";
  ::mkdir(units.c_str(), 0755);
  const struct {
    const char* what;
    std::function<void()> arrange;
    int status;
    const char* reason;
  } cases[] = {
      {"another designated host", [&] { env.SetHost("0", "not-this-host"); }, ExitNotDesignatedHost,
       "Serve Name  not-this-host ... No Authorization..!"},
      {"the database unreachable",
       [&] { env.kestrow.SetConnectionString("User ID=u;Password=p;Data Source=127.0.0.1,1;Initial Catalog=x"); },
       ExitHostNotConfirmed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    SyslogSink sink;
    const auto r = sink.Run({VAULTREN_PATH, "start"}, EnvironmentWith({"QUORIN_UNIT_DIR=" + units}));
    EXPECT_EQ(r.Code, 1) << r.Err;
    EXPECT_TRUE(Contains(r.Err, "DBManagerQuorin did not start (exit status " + std::to_string(c.status) + ")"))
        << r.Err;
    ASSERT_TRUE(sink.WaitFor("DBManagerQuorin", "Service start refused"));
    const auto logged = sink.TextsOf("vaultren");
    ASSERT_FALSE(logged.empty());
    const auto file = vrt::LogLines(env.LogFolder());
    ASSERT_FALSE(file.empty());
    // Every line of the log file is in the system log, and the terminal shows it.
    EXPECT_EQ(logged, file);
    for (const auto& line : file) EXPECT_TRUE(Contains(r.Err, "vaultren: " + line)) << r.Err;
    if (*c.reason) {
      EXPECT_EQ(file.back(), c.reason);
    }
    ::unlink((env.LogFolder() + "/ExceptionVaultren.dny").c_str());
  }
}

// A start without systemd that succeeds, then a stop: the service does not
// report to the start command's notify socket once the command has gone.
TEST(SystemLog, AStartWithoutSystemdLeavesNoFalseStatusReportFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  vrt::Environment env;
  const std::string units = env.kestrow.Dir() + "/units";
  ::mkdir(units.c_str(), 0755);
  SyslogSink sink;
  const auto environment = EnvironmentWith({"QUORIN_UNIT_DIR=" + units});
  const auto start = sink.Run({VAULTREN_PATH, "start"}, environment);
  ASSERT_EQ(start.Code, 0) << start.Err;
  const auto stop = sink.Run({VAULTREN_PATH, "stop"}, environment);
  ASSERT_EQ(stop.Code, 0) << stop.Err;
  for (const auto& line : sink.Lines()) EXPECT_FALSE(Contains(line.Text, "Service status report failed")) << line.Raw;
}

// A log file that cannot take its lines: each line still reaches the system
// log, and the first failure of the run is reported there once, naming the
// file and the reason. The folders are in a mount namespace of this test
// process (a full tmpfs, a read-only one, one that does not exist).
TEST(SystemLog, ALogFileThatCannotTakeALineStillReachesTheSystemLogAndIsReportedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  // Before any thread of this process exists.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const std::string dir = MakeTempDir("quorin-fulllog-");
  const std::string full = dir + "/full", readOnly = dir + "/readonly";
  ::mkdir(full.c_str(), 0755);
  ::mkdir(readOnly.c_str(), 0755);
  ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k"), 0);
  ASSERT_EQ(::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
  // Fill the small disk.
  {
    const int fd = ::open((full + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  const struct {
    std::string folder;
    const char* reason;
  } cases[] = {{full, "No space left on device"},
               {readOnly, "Read-only file system"},
               {dir + "/missing", "No such file or directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    SyslogSink sink;
    const auto r = sink.Run({LOG_LINE_WRITER_PATH, c.folder, "first line", "second line", "third line"}, kEnv);
    ASSERT_EQ(r.Code, 0) << r.Err;
    ASSERT_TRUE(sink.WaitFor("log_line_writer", "third line"));
    const auto texts = sink.TextsOf("log_line_writer");
    for (const char* line : {"first line", "second line", "third line"}) EXPECT_EQ(Count(texts, line), 1) << line;
    const std::string report =
        "The log file " + c.folder + "/ExceptionVaultren.dny cannot take a line: " + c.reason;
    EXPECT_EQ(Count(texts, report), 1) << "the failure is reported once";
  }
  ::umount2(full.c_str(), MNT_DETACH);
  ::umount2(readOnly.c_str(), MNT_DETACH);
  RemoveTree(dir);
}

// A log file that could not take its lines and takes them again says so
// once; failing again after that is told again.
TEST(SystemLog, ALogFileThatTakesLinesAgainSaysSoOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const std::string dir = MakeTempDir("quorin-logagain-");
  const std::string folder = dir + "/later";
  SyslogSink sink;
  const auto r = sink.Run({LOG_LINE_WRITER_PATH, folder, "lost one", "lost two", "@mkdir", "kept one", "kept two"}, kEnv);
  ASSERT_EQ(r.Code, 0) << r.Err;
  ASSERT_TRUE(sink.WaitFor("log_line_writer", "kept two"));
  const auto texts = sink.TextsOf("log_line_writer");
  const std::string path = folder + "/ExceptionVaultren.dny";
  EXPECT_EQ(Count(texts, "The log file " + path + " cannot take a line: No such file or directory"), 1);
  EXPECT_EQ(Count(texts, "The log file " + path + " takes lines again"), 1);
  EXPECT_EQ(vrt::LogLines(folder), (std::vector<std::string>{"kept one", "kept two"}));
  RemoveTree(dir);
}

}  // namespace
