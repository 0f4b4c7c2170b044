// The courivex program end to end: run as the service with a test
// kestrow.conf, the test MariaDB and SMTP server, driven with signals and
// watched through quorin-pipe, its log and its exit status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/mailer/MailerTestUtil.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/KestrowFixture.h"
#include "tests/support/SmtpServer.h"

// Each test starts the program as a child and watches it from outside. SetUp gives the child a
// temporary runtime folder, an event log path and a notify socket, all through environment
// variables. The test then starts the service with kRunArg and talks to it on kChannel, either
// through a ChannelClient or through the quorin-pipe tool. Mails are queued with the
// MailerTestUtil helpers before the start. Results are read back from the MAIL statuses, the SMTP
// server's mails, the decoded action ids and the lines of the exception log. A setenv call reaches
// a child only if it comes before Run spawns that child, so UseDatabase and every environment
// change come before StartService.
extern char** environ;

using namespace mailertest;
using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The same name is used by ChannelClient::Connect and as the first argument of quorin-pipe, so
// both talk to the one service.
const std::string kChannel = "Quorin.Mailer.Service";
// Its shape matches what the install test demands of the unit's ExecStart: 17 characters of hex
// digits with a dash at index 8 ("0123ABCD-89ABCDEF"), then "-MailerQuorin".
const std::string kRunArg = "/startedbyscm:0123ABCD-89ABCDEF-MailerQuorin";

std::string Program() { return std::string(COURIVEX_PATH); }
std::string PipeTool() { return std::string(QUORIN_PIPE_PATH); }

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, which is
// what the failure message shows.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Courivex : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("courivex-e2e");
    ::setenv("QUORIN_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("QUORIN_EVENT_LOG", (dir_ + "/events.log").c_str(), 1);
    // A notify socket of our own, as systemd would give, to see the service's
    // state reports.
    const std::string path = dir_ + "/notify";
    // The datagram socket is bound before any child starts, so no state report is lost.
    // SOCK_CLOEXEC keeps this descriptor out of the spawned programs.
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // a{} zeroes the address, so copying at most sizeof(sun_path) - 1 bytes always leaves a
    // terminating zero; a longer path would be cut short.
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(::bind(notify_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  // The service's Child is released before dir_ is removed, since the service was started with
  // that folder as its runtime directory.
  void TearDown() override {
    service_.reset();
    ::unsetenv("NOTIFY_SOCKET");
    ::close(notify_);
    RemoveTree(dir_);
  }

  // Waits for a state report holding that text.
  bool WaitNotify(const std::string& text, Ms timeout = Ms(15000)) {
    // Each datagram is checked on its own, and one without the text is dropped. For example, an
    // earlier report that lacks "STATUS=paused" is read and discarded, and the loop waits out the
    // rest of the 15000 ms.
    const auto end = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{notify_, POLLIN, 0};
      // A timeout or an interrupted poll returns 0 or less; the loop then recomputes the time left
      // and ends once it reaches zero.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(notify_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find(text) != std::string::npos) return true;
    }
  }

  void UseDatabase(bool privateServer = false) {
    // The database is chosen first, and the settings are then pointed at its engine and connection
    // string.
    db_ = privateServer ? TestDatabase::Private() : TestDatabase::Create();
    kestrow_.SetEngine(TestDatabase::Engine());
    kestrow_.SetConnectionString(db_->ConnectionString());
  }

  std::unique_ptr<Child> Run(const std::vector<std::string>& args, const std::string& exe = Program()) {
    // runs_ is increased before use, so the first child gets the folder "run1", the second "run2",
    // and so on. Outputs of different runs therefore never share a folder.
    return std::make_unique<Child>(exe, args, dir_ + "/run" + std::to_string(++runs_));
  }

  // Starts the service and waits until its channel greets a client.
  ChannelClient StartService() {
    // service_ keeps the Child so that tests can signal it and wait for it, and TearDown can drop
    // it.
    service_ = Run({kRunArg});
    ChannelClient c;
    // On a failed connect the event log is printed, since it is the only record of why the service
    // did not come up.
    EXPECT_TRUE(c.Connect(kChannel, Ms(15000))) << ReadFile(EventLog());
    auto hello = c.WaitText(Ms(10000));
    // The first text a connected client receives is a StatusMessage greeting. EXPECT rather than
    // ASSERT lets the caller still use the client.
    EXPECT_TRUE(hello && Decode(*hello).id == StatusMessage);
    return c;
  }

  std::string LogPath() const { return kestrow_.LogFolder() + "/ExceptionCourivex.dny"; }
  std::string EventLog() const { return dir_ + "/events.log"; }
  std::vector<std::string> Log() const { return LogTexts(LogPath()); }

  // Waits until the log holds that line (the service writes it from another
  // process, so there is nothing else to wait on).
  bool WaitLog(const std::string& line, Ms timeout = Ms(15000)) {
    const auto end = Clock::now() + timeout;
    // The whole log file is reread every 20 ms until the line appears or the time is up.
    while (Clock::now() < end) {
      if (HasLine(Log(), line)) return true;
      std::this_thread::sleep_for(Ms(20));
    }
    return false;
  }

  // quorin-pipe with a request, printing count texts as they came.
  std::vector<Msg> PipeTool(int request, int count) {
    // The tool gets "30" as its own timeout and 40000 ms to exit. ::PipeTool reaches the free
    // function that this member's name hides.
    auto tool = Run({kChannel, "--xml", "--send", Request(request), "--count", std::to_string(count), "--timeout", "30"},
                    ::PipeTool());
    EXPECT_EQ(tool->Wait(Ms(40000)), 0);
    std::vector<Msg> out;
    // Each non-empty output line is one message text; the count includes the tool's greeting.
    std::istringstream lines(tool->Output());
    std::string line;
    while (std::getline(lines, line))
      if (!line.empty()) out.push_back(Decode(line));
    return out;
  }

  // Queues mails for the local mail system, made slow: each mail waits at
  // the answered gate folder for the test's word (OpenGate).
  std::string QueueGatedLocalMails(const MsmtpRelay& relay, int count) {
    // The return value of mkdir is not checked, so an existing gate folder is reused as it is.
    const std::string gate = dir_ + "/gate";
    ::mkdir(gate.c_str(), 0700);
    UseGatedSendmail(gate, relay.Program());
    MailRow row;
    row.Protocol = 0;
    // count copies of one default row with Protocol 0 go in through a single Exec.
    AddMails(*db_, std::vector<MailRow>(count, row));
    return gate;
  }

  std::string dir_;
  KestrowFixture kestrow_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Child> service_;
  int runs_ = 0;
  int notify_ = -1;
};

}  // namespace

TEST_F(Courivex, ARunNowRequestSendsTheQueuedMailAndStopEndsCleanly) {
  UseDatabase();
  SmtpServer smtp;
  MailRow row;
  row.Port = std::to_string(smtp.Port());
  AddMails(*db_, {row});
  StartService();

  // The tool's own greeting, then the cycle.
  auto msgs = PipeTool(RunNowRequest, 7);
  // The list starts with the tool's own StatusMessage greeting, then the cycle follows.
  EXPECT_EQ(Ids(msgs), (std::vector<int>{StatusMessage, CycleStartMessage, RecordCountMessage, MailResultMessage,
                                         ProgressMessage, StatusMessage, CycleEndMessage}));
  // The size check keeps the index reads in range when the sequence came out short.
  if (msgs.size() == 7) {
    EXPECT_EQ(msgs[3].v.GetResultText(), "Exitoso");
    EXPECT_EQ(msgs[5].v.GetGauge(), "99");
  }
  // The single queued row went from status 1 (as inserted) to 2.
  EXPECT_EQ(Statuses(*db_), "2");
  EXPECT_EQ(smtp.Mails().size(), 1u);

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(), 0);
  auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "ServiceStart");
  EXPECT_EQ(log.back(), "ServiceStop");
  EXPECT_TRUE(HasLine(log, "1 - r@example.test - 5"));
}

TEST_F(Courivex, ASecondCopyEndsAtOnceAndLeavesTheFirstAlone) {
  UseDatabase();
  ChannelClient client = StartService();
  // The second copy must exit with 0 within ten seconds, while the first stays up and still
  // answers.
  auto second = Run({kRunArg});
  EXPECT_EQ(second->Wait(Ms(10000)), 0);
  client.Send(Request(StatusMessage));
  auto answer = client.WaitText(Ms(10000));
  ASSERT_TRUE(answer);
  EXPECT_EQ(Decode(*answer).id, StatusMessage);
  int starts = 0;
  // A bool adds 0 or 1, so starts counts the lines that are exactly "ServiceStart".
  for (const auto& l : Log()) starts += l == "ServiceStart";
  EXPECT_EQ(starts, 1);
}

TEST_F(Courivex, AStartWithTheDatabaseDownStillComesUpAndAnswers) {
  kestrow_.SetEngine("SQL");
  // The port comes from SmtpServer::ClosedPort(), so the connection fails. Secr3tPw is a marker
  // searched for in the log below.
  kestrow_.SetConnectionString("User ID=u;Password=Secr3tPw;Data Source=127.0.0.1," +
                               std::to_string(SmtpServer::ClosedPort()) + ";Initial Catalog=none");
  ::setenv("QUORIN_ODBC_SQLSERVER_DRIVER", "MariaDB Unicode", 1);
  ChannelClient client = StartService();
  auto log = Log();
  // Exactly two lines are expected: the connection failure, then ServiceStart.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0], "ServiceStart") << "the connection failure comes first";
  EXPECT_EQ(log[1], "ServiceStart");
  EXPECT_EQ(log[0].find("Secr3tPw"), std::string::npos) << "no password in the log";

  client.Send(Request(StatusMessage));
  auto answer = client.WaitText(Ms(10000));
  ASSERT_TRUE(answer);
  EXPECT_EQ(Decode(*answer).id, StatusMessage);
}

TEST_F(Courivex, PauseStopsDispatchAndContinueResumesIt) {
  UseDatabase();
  SmtpServer smtp;
  MailRow row;
  row.Port = std::to_string(smtp.Port());
  AddMails(*db_, {row});
  ChannelClient client = StartService();

  service_->Signal(SIGUSR1);
  ASSERT_TRUE(WaitNotify("STATUS=paused"));
  EXPECT_TRUE(HasLine(Log(), "ServicePause"));
  // The timer was still armed: the request runs a cycle that fetches nothing
  // and leaves the timer off.
  client.Send(Request(RunNowRequest));
  auto msgs = ReadUntil(client, CycleEndMessage);
  EXPECT_EQ(Ids(msgs), (std::vector<int>{CycleStartMessage, StatusMessage, CycleEndMessage}));
  client.Send(Request(RunNowRequest));
  client.Send(Request(StatusMessage));
  // ReadUntil stops at the first StatusMessage. If the second RunNowRequest had started a cycle, a
  // CycleStartMessage would come before it.
  EXPECT_EQ(Ids(ReadUntil(client, StatusMessage)), std::vector<int>{StatusMessage}) << "the timer is off";
  EXPECT_EQ(Statuses(*db_), "1");

  service_->Signal(SIGUSR2);
  ASSERT_TRUE(WaitNotify("STATUS=running"));
  EXPECT_TRUE(HasLine(Log(), "ServiceContinue"));
  client.Send(Request(RunNowRequest));
  msgs = ReadUntil(client, CycleEndMessage);
  // The greeting was read by StartService, so the list begins with CycleStartMessage.
  EXPECT_EQ(Ids(msgs), (std::vector<int>{CycleStartMessage, RecordCountMessage, MailResultMessage, ProgressMessage,
                                         StatusMessage, CycleEndMessage}));
  EXPECT_EQ(Statuses(*db_), "2");

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(), 0);
}

TEST_F(Courivex, StopDuringACycleEndsItAtTheNextRow) {
  UseDatabase();
  SmtpServer smtp;
  MsmtpRelay relay(smtp.Host(), smtp.Port());
  // With 200 rows the walk cannot reach the end before the stop arrives.
  const std::string gate = QueueGatedLocalMails(relay, 200);

  ChannelClient client = StartService();
  client.Send(Request(RunNowRequest));
  // Once the gate's "started" mark exists, the first mail is held inside the gated program.
  WaitGateStarted(gate);
  service_->Signal(SIGTERM);
  // The gate opens only after ServiceStop is logged, so the stop is seen while a mail is still in
  // hand.
  ASSERT_TRUE(WaitLog("ServiceStop"));
  OpenGate(gate);

  EXPECT_EQ(service_->Wait(), 0);
  // The mail in hand is finished and recorded; the walk ends at the next test
  // of the running flag (which the stop clears right after its log line).
  const std::string statuses = Statuses(*db_);
  const auto sent = std::count(statuses.begin(), statuses.end(), '2');
  EXPECT_GE(sent, 1);
  EXPECT_LE(sent, 2);
  // Sent rows come first in IDMAIL order. For example, sent = 1 gives "2" followed by 199 "1"s.
  EXPECT_EQ(statuses, std::string(sent, '2') + std::string(200 - sent, '1'));
  EXPECT_EQ(smtp.Mails().size(), static_cast<std::size_t>(sent)) << "every mail sent is recorded";
  auto log = Log();
  EXPECT_EQ(log.back(), "ServiceStop");
  EXPECT_FALSE(HasLine(log, "Timer Enabled"));
}

TEST_F(Courivex, InstallAndUninstallWriteAndRemoveTheUnit) {
  // QUORIN_UNIT_DIR sends the unit file into the test folder; it is unset at the end of the test.
  const std::string units = dir_ + "/units";
  ::mkdir(units.c_str(), 0700);
  ::setenv("QUORIN_UNIT_DIR", units.c_str(), 1);
  auto install = Run({"install"});
  EXPECT_EQ(install->Wait(), 0);
  const std::string unit = ReadFile(units + "/MailerQuorin.service");
  EXPECT_NE(unit.find("Description=Quorin Mailer\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
  const auto exec = unit.find("ExecStart=");
  ASSERT_NE(exec, std::string::npos) << unit;
  // The ExecStart line, cut at its newline.
  const std::string line = unit.substr(exec, unit.find('\n', exec) - exec);
  char real[PATH_MAX];
  // The unit must name the resolved path of the program, so the comparison is against realpath.
  ASSERT_NE(::realpath(Program().c_str(), real), nullptr);
  EXPECT_NE(line.find(std::string(real)), std::string::npos) << line;
  const auto arg = line.find("/startedbyscm:");
  ASSERT_NE(arg, std::string::npos) << line;
  // 14 is the length of "/startedbyscm:".
  const std::string id = line.substr(arg + 14);
  // 17 characters of id, then 1 + 12 for "-MailerQuorin".
  ASSERT_EQ(id.size(), 17u + 1 + 12) << id;
  for (std::size_t i = 0; i < 17; ++i)
    EXPECT_TRUE(i == 8 ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i]))) << id;
  EXPECT_EQ(id.substr(17), "-MailerQuorin");

  auto uninstall = Run({"uninstall"});
  EXPECT_EQ(uninstall->Wait(), 0);
  struct stat st;
  // stat must fail once uninstall has removed the unit.
  EXPECT_NE(::stat((units + "/MailerQuorin.service").c_str(), &st), 0);
  ::unsetenv("QUORIN_UNIT_DIR");
}

// A hang-up in the middle of a cycle: the service goes on as if nothing came;
// every queued mail is sent once and recorded, and the channel still answers.
TEST_F(Courivex, HangUpDuringACycleIsIgnored) {
  UseDatabase();
  SmtpServer smtp;
  MsmtpRelay relay(smtp.Host(), smtp.Port());
  const int queued = 20;
  const std::string gate = QueueGatedLocalMails(relay, queued);

  ChannelClient client = StartService();
  client.Send(Request(RunNowRequest));
  WaitGateStarted(gate);
  service_->Signal(SIGHUP);
  OpenGate(gate);
  // WaitFor consumes texts until a CycleEndMessage arrives, allowing 60 s for all 20 mails.
  ASSERT_TRUE(client.WaitFor([](const std::string& t) { return Decode(t).id == CycleEndMessage; }, Ms(60000)))
      << "the cycle did not end";
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(Statuses(*db_), std::string(queued, '2'));
  EXPECT_EQ(smtp.Mails().size(), static_cast<std::size_t>(queued)) << "nothing sent twice";
  // The channel answers a new request with a whole (empty) cycle.
  auto msgs = PipeTool(RunNowRequest, 2);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].id, CycleStartMessage);

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(), 0);
  EXPECT_EQ(Log().back(), "ServiceStop");
}
