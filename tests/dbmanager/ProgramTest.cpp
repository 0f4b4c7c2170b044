// The vaultren program end to end: the real binary with a test settings
// configuration, the test database and real channel clients.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/service/ServiceExitStatus.h"
#include "platform/service/SingleInstance.h"
#include "tests/dbmanager/HostNamespaces.h"
#include "tests/dbmanager/VaultrenFixture.h"

// Declared so that posix_spawn below hands the child the test's current environment, including the
// variables that SetUp and the tests set just before each spawn.
extern char** environ;

using namespace std::chrono_literals;
using vrt::Msg;

namespace {

// QUORIN_BINARY_DIR, when set, overrides the build-time default; with it set to "/b" the result is
// "/b/dbmanager/vaultren".
std::string Binary() {
  const char* dir = std::getenv("QUORIN_BINARY_DIR");
  return std::string(dir ? dir : QUORIN_BINARY_DIR_DEFAULT) + "/dbmanager/vaultren";
}

// The argument list every run gets unless a test passes its own; the designated-host test passes
// it through execl as well.
const char* const RunArgument = "/startedbyscm:0123ABCD-89ABCDEF-DBManagerQuorin";

// Owns one child process of the service; the destructor kills and reaps a child not yet seen to
// exit, so a failed ASSERT does not leave a copy running that still holds the lock and the
// channel.
class Program {
 public:
  // Runs the service with the given arguments; standard error goes to
  // errFile when one is given.
  explicit Program(const std::string& errFile = "", std::vector<std::string> args = {RunArgument}) {
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // The pointers point into argv's strings, so argv must live until posix_spawn returns; the
    // trailing nullptr ends the list as posix_spawn requires.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Only with a file named is descriptor 2 reopened in the child, truncated each run; otherwise
    // the child shares the test's standard error.
    if (!errFile.empty())
      ::posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed spawn leaves pid_ at -1, which Started reports as false and the destructor skips.
    if (::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  // A copy already started as the child pid.
  explicit Program(pid_t pid) : pid_(pid) {}
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      // Reaping after SIGKILL keeps the killed child from staying a zombie for the rest of the
      // test run.
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit code, or nullopt when still running after the timeout (-1 for a signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    // Once reaped the pid may not be waited for again, so later calls return the stored code.
    if (exited_) return code_;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      // Polled with WNOHANG every 20 ms until the deadline, so a 10 s timeout means about 500
      // polls; tests use value_or(-2) to tell a timeout from a signal's -1.
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return code_;
      }
      // The deadline is checked after a poll, so even a zero timeout looks once for an exit.
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = 0;
};

class ProgramTest : public ::testing::Test {
 protected:
  // The event log path is set before any Program is made so that the child inherits it;
  // NOTIFY_SOCKET is removed so that the child inherits no notification socket from whatever
  // started the test runner.
  void SetUp() override {
    env = std::make_unique<vrt::Environment>(MakeDatabase());
    eventLog = env->kestrow.Dir() + "/events.log";
    ::setenv("QUORIN_EVENT_LOG", eventLog.c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
  }
  virtual std::unique_ptr<TestDatabase> MakeDatabase() { return TestDatabase::Create(); }

  // Waits longer than the module fixture does because the whole program must start first, and
  // takes the five initial statuses so that later waits see only answers.
  ChannelClient Client() {
    ChannelClient c;
    EXPECT_TRUE(c.Connect(vrt::Channel, 10000ms));
    EXPECT_EQ(c.Collect(5, 8000ms).size(), 5u);
    return c;
  }

  std::unique_ptr<vrt::Environment> env;
  std::string eventLog;
};

TEST_F(ProgramTest, AnswersRequestsRunsRowsAndStopsCleanly) {
  const std::string err = env->kestrow.Dir() + "/stderr.txt";
  ::setenv("QUORIN_DEBUG_OUTPUT", "1", 1);
  // The debug variable is set only around this spawn: the child copied the environment when it
  // started, and unsetting it afterwards keeps later copies quiet, which SecondCopyEndsAtOnce
  // checks.
  Program p(err);
  ::unsetenv("QUORIN_DEBUG_OUTPUT");
  ASSERT_TRUE(p.Started());
  ChannelClient c = Client();

  c.Send(vrt::Request(1200000, 5));
  auto st = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 5; });
  ASSERT_TRUE(st);
  // The default period of application 5, the same default the module tests see.
  EXPECT_EQ(st->RecordCount, 86400);

  c.Send(vrt::Request(1200001, 21));
  auto pm = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200001 && m.Application == 21; });
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->Time, 43200);

  // A period of 1 for application 13 makes the KVTR row run within seconds, so a result message
  // follows below.
  c.Send(vrt::Request(1200003, 13, 1));
  auto sp = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 13; });
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->RecordCount, 1);
  EXPECT_EQ(sp->Time, 0);
  std::string ini;
  EXPECT_NE(vrt::Slurp(env->PeriodsFile()).find("[VRTX]\nTimerKVTR=1\n"), std::string::npos);

  auto result = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004 && m.Application == 13; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Status, 1);

  // Pause leaves the rows running.
  p.Signal(SIGUSR1);
  // After SIGUSR1 two more results must still arrive for the row.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004 && m.Application == 13; }));

  // A clean stop exits with 0 and closes the client's connection.
  p.Signal(SIGTERM);
  auto code = p.Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(c.WaitClosed(5000ms));
  // A stop writes nothing to the log.
  EXPECT_TRUE(vrt::LogLines(env->LogFolder()).empty());
  // Each tick wrote its row's debug line.
  const std::string debug = vrt::Slurp(err);
  for (const char* row : {"tmrCronoKVTR\n", "tmrCronoZOLN\n", "tmrCronoQY\n", "tmrCronoRHU\n", "tmrCronoPWE\n"})
    EXPECT_NE(debug.find(row), std::string::npos) << row;
}

// A refusal must leave no channel socket file behind and call no procedure; its exit code differs
// from the one for an unconfirmed host.
TEST_F(ProgramTest, OtherDesignatedHostRefusesTheStart) {
  env->SetHost("0", "not-this-host");
  Program p;
  auto code = p.Wait(15s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, ExitNotDesignatedHost) << "a standby host: not started again";
  auto lines = vrt::LogLines(env->LogFolder());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Serve Name  not-this-host ... No Authorization..!");
  EXPECT_NE(vrt::Slurp(eventLog).find("DBManagerQuorin: Service start refused"), std::string::npos);
  struct stat sb;
  EXPECT_NE(::stat(ChannelClient::SocketPath(vrt::Channel).c_str(), &sb), 0);
  EXPECT_TRUE(env->db->Calls("KVTR_VRT").empty());
}

// Here the host cannot be checked at all, which ends with the other refusal code and a line in the
// event log.
TEST_F(ProgramTest, UnreachableDatabaseRefusesTheStart) {
  // A port nothing listens on.
  env->kestrow.SetConnectionString("User ID=u;Password=p;Data Source=127.0.0.1,1;Initial Catalog=x");
  Program p;
  auto code = p.Wait(15s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, ExitHostNotConfirmed) << "the host could not be confirmed: worth another try";
  auto lines = vrt::LogLines(env->LogFolder());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(vrt::Slurp(eventLog).find("Service start refused"), std::string::npos);
}

// The second copy must exit with 0 while the first keeps answering on the channel.
TEST_F(ProgramTest, SecondCopyEndsAtOnce) {
  const std::string err = env->kestrow.Dir() + "/stderr.txt";
  Program first(err);
  ChannelClient c = Client();
  // The running copy holds the lock named "Vaultren".
  EXPECT_EQ(TSingleInstanceLock::HolderPid("Vaultren"), first.Pid());
  Program second;
  auto code = second.Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  c.Send(vrt::Request(1200000, 1));
  EXPECT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 1; }));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s).value_or(-2), 0);
  // Debug output is off unless asked for.
  EXPECT_EQ(vrt::Slurp(err).find("tmrCrono"), std::string::npos);
}

// The procedure sleeps 20 s, longer than the 10 s allowed for the stop below, so a stop that waits
// for it fails the test.
TEST_F(ProgramTest, StopDuringSlowProcedureEndsPromptly) {
  env->SetPeriods("TimerKVTR=1\n");
  TestDatabase::ProcedureControl slow;
  slow.DelaySeconds = 20;
  env->db->SetProcedure("KVTR_VRT", slow);
  Program p;
  ChannelClient c = Client();
  // Wait until the procedure is running.
  for (int i = 0; i < 250 && env->db->Calls("KVTR_VRT").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  // The loop above polls for at most 250 × 20 ms = 5 s; the signal must come while the procedure
  // is running.
  ASSERT_FALSE(env->db->Calls("KVTR_VRT").empty());
  p.Signal(SIGTERM);
  auto code = p.Wait(10s);
  ASSERT_TRUE(code) << "the stop waited for the procedure";
  EXPECT_EQ(*code, 0);
}

// The first log line is the procedure's message, and the program ends with 0 rather than a refusal
// code.
TEST_F(ProgramTest, CodeFiveEndsTheProgramAtTheNextDueTick) {
  env->SetPeriods("TimerKVTR=1\n");
  TestDatabase::ProcedureControl ctl;
  ctl.OraCode = 5;
  ctl.OraMsg = "stop the maintenance";
  env->db->SetProcedure("KVTR_VRT", ctl);
  Program p;
  auto code = p.Wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  auto lines = vrt::LogLines(env->LogFolder());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "stop the maintenance");
}

TEST_F(ProgramTest, InstallWritesTheUnitUnderItsDisplayName) {
  const std::string units = env->kestrow.Dir() + "/units";
  // mkdir fails if the folder exists, so each run starts from an empty unit folder inside the
  // test's own directory.
  ASSERT_EQ(::mkdir(units.c_str(), 0700), 0);
  ::setenv("QUORIN_UNIT_DIR", units.c_str(), 1);
  Program install("", {"install"});
  EXPECT_EQ(install.Wait(10s).value_or(-2), 0);
  const std::string unit = vrt::Slurp(units + "/DBManagerQuorin.service");
  EXPECT_NE(unit.find("Description=Quorin DBManager\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("-DBManagerQuorin\n"), std::string::npos) << unit;
  Program uninstall("", {"uninstall"});
  EXPECT_EQ(uninstall.Wait(10s).value_or(-2), 0);
  ::unsetenv("QUORIN_UNIT_DIR");
}

// ---------------------------------------------------------------------------
// The designated-host check of the real program on other hosts.

// The machine's first IPv4 interface address that is not loopback ("" when
// it has none).
std::string InterfaceAddress() {
  std::string found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  // The found.empty() condition stops the walk at the first match.
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    char text[INET_ADDRSTRLEN] = {};
    if ((ntohl(a.s_addr) >> 24) != 127 && ::inet_ntop(AF_INET, &a, text, sizeof(text))) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(ProgramTest, DesignatedHostOnOtherHosts) {
  // 64 characters is the longest name Linux allows, so a shortened read of it would fail the
  // comparison.
  const std::string longName(64, 'h');
  const std::string debianHosts = "127.0.0.1 localhost\n127.0.1.1 vaultren-host\n";
  const std::string address = InterfaceAddress();
  struct Case {
    const char* what;
    std::string name, hosts, kind, value;
    std::string refusal;  // "" when the start is accepted
  } cases[] = {
      // A Debian hosts file maps the name to 127.0.1.1: that is not the
      // host's address, its interface's is.
      {"kind 1, the hosts file's loopback line", "vaultren-host", debianHosts, "1", "127.0.1.1",
       " IP Name  127.0.1.1 ... No Authorization..!"},
      {"kind 1, the interface address", "vaultren-host", debianHosts, "1", address, ""},
      // The longest name Linux allows is read whole.
      {"kind 0, a 64-character name", longName, debianHosts, "0", longName, ""},
      {"kind 0, another name than the 64-character one", longName, debianHosts, "0", "vaultren-host",
       "Serve Name  vaultren-host ... No Authorization..!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the interface-address case can have an empty value; it is skipped alone so that the
    // other cases still run.
    if (c.value.empty()) {
      std::cout << "[   INFO   ] skipped \"" << c.what << "\": this machine has no IPv4 interface address\n";
      continue;
    }
    env->SetHost(c.kind, c.value);
    // The log folder is shared by all cases, so each case counts only the lines it added.
    const size_t linesBefore = vrt::LogLines(env->LogFolder()).size();
    const std::string binary = Binary();
    std::string why;
    // The child exec's the real binary under the given name and hosts file; it returns 126 only
    // when execl fails.
    const pid_t pid = vrt::ForkAsHost({c.name, c.hosts}, env->kestrow.Dir(), [&] {
      ::execl(binary.c_str(), binary.c_str(), RunArgument, static_cast<char*>(nullptr));
      return 126;
    }, why);
    // GTEST_SKIP ends the whole test, not just this case.
    if (pid < 0) GTEST_SKIP() << "cannot run the service as another host here (namespaces need root): " << why;
    // Adopting the pid makes the destructor kill the child if a case fails before it exits.
    Program p(pid);
    if (c.refusal.empty()) {
      ChannelClient client = Client();
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(10s).value_or(-2), 0);
      EXPECT_EQ(vrt::LogLines(env->LogFolder()).size(), linesBefore);
    } else {
      // A refused start exits with the designated-host code and adds exactly one log line, the
      // expected refusal text.
      EXPECT_EQ(p.Wait(15s).value_or(-2), ExitNotDesignatedHost);
      const auto lines = vrt::LogLines(env->LogFolder());
      EXPECT_EQ(lines.size(), linesBefore + 1);
      EXPECT_EQ(lines.empty() ? "" : lines.back(), c.refusal);
    }
  }
}

}  // namespace
