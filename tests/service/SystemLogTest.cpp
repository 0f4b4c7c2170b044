// The system log: what the services write there, seen through a stand-in for
// /dev/log in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/SyslogSink.h"

namespace {

const std::vector<std::string> kEnv = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};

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

}  // namespace
