// What the services tell the system log, seen through a stand-in for /dev/log
// (SyslogSink) with the programs started by "start" as an operator does
// without systemd, against the test MariaDB and SMTP servers: every line at
// the priority of what it says, the failures the dispatch and the maintenance
// runs used to swallow, and the rule by which a fault is told again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/service/SingleInstance.h"
#include "tests/dbmanager/VaultrenFixture.h"
#include "tests/mailer/MailerTestUtil.h"
#include "tests/support/SmtpServer.h"
#include "tests/support/SyslogSink.h"

extern char** environ;

namespace {

using Ms = std::chrono::milliseconds;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// This process's environment (the fixtures' settings, driver and runtime
// folder) with the additions.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& more) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The severity of a line (LOG_ERR ...), -1 when no line of that tag holds text.
int Severity(const SyslogSink& sink, const std::string& tag, const std::string& text) {
  for (const auto& line : sink.Lines())
    if (line.Tag == tag && Contains(line.Text, text)) return line.Priority & 7;
  return -1;
}

int Count(const SyslogSink& sink, const std::string& tag, const std::string& text) {
  int n = 0;
  for (const auto& t : sink.TextsOf(tag)) n += Contains(t, text) ? 1 : 0;
  return n;
}

struct Expected {
  const char* tag;
  std::string text;
  int severity;
};

void ExpectSeverities(const SyslogSink& sink, const std::vector<Expected>& table) {
  for (const auto& e : table) {
    EXPECT_TRUE(sink.WaitFor(e.tag, e.text, Ms(20000))) << e.text;
    EXPECT_EQ(Severity(sink, e.tag, e.text), e.severity) << e.text;
  }
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    ::signal(SIGPIPE, SIG_IGN);
  }

  // Runs "<program> start" with the settings of env; the service stays in
  // the sink's namespace.
  void Start(const char* program, vrt::Environment& env) {
    units_ = env.kestrow.Dir() + "/units";
    ::mkdir(units_.c_str(), 0755);
    const auto r = sink_.Run({program, "start"}, Env());
    ASSERT_EQ(r.Code, 0) << r.Err;
  }
  std::vector<std::string> Env() const { return EnvironmentWith({"QUORIN_UNIT_DIR=" + units_}); }

  std::string units_;
  SyslogSink sink_;
};

// Courivex: its events and failures each at their priority, a status that
// cannot be written named with its mail, a failing queue procedure, a second
// copy, and a stop that waits for a mail in hand.
TEST_F(Journal, CourivexTellsEachFailureAndEventAtItsPriority) {
  vrt::Environment env;
  TestDatabase& db = *env.db;
  SmtpServer smtp;
  SmtpServerOptions silentOptions;
  silentOptions.Silent = true;
  auto silent = std::make_unique<SmtpServer>(silentOptions);
  mailertest::MailRow sent, refused;
  sent.Port = std::to_string(smtp.Port());
  sent.Receiver = "kept@example.test";
  refused.Port = std::to_string(SmtpServer::ClosedPort());
  refused.Receiver = "nobody@example.test";
  mailertest::AddMails(db, {refused, sent});
  // Mail 2's status write is refused, once it has gone out.
  db.Exec("DELIMITER //\n"
          "CREATE TRIGGER REFUSE_STATUS BEFORE UPDATE ON MAIL FOR EACH ROW BEGIN\n"
          "  IF NEW.IDMAIL = 2 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'status refused'; END IF;\n"
          "END //\nDELIMITER ;\n");
  Start(COURIVEX_PATH, env);

  ChannelClient client;
  ASSERT_TRUE(client.Connect("Quorin.Mailer.Service", Ms(15000)));
  client.Send(mailertest::Request(RunNowRequest));
  mailertest::ReadUntil(client, CycleEndMessage, Ms(60000));
  EXPECT_EQ(smtp.Mails().size(), 1u);

  // The queue procedure fails to count: the next cycle looks empty on the
  // channel, and the journal says why.
  TestDatabase::ProcedureControl broken;
  broken.FailText = "queue broken";
  broken.FailWhen = "SA";
  db.SetProcedure("PRC_BXF_MAIL", broken);
  client.Send(mailertest::Request(RunNowRequest));
  mailertest::ReadUntil(client, CycleEndMessage, Ms(60000));

  // A second copy ends at once, saying so.
  const auto second = sink_.Run({COURIVEX_PATH, "/startedbyscm:0123ABCD-89ABCDEF-MailerQuorin"}, Env());
  EXPECT_EQ(second.Code, 0);
  EXPECT_TRUE(Contains(second.Err, "warning: Another copy of courivex runs (PID ")) << second.Err;

  ExpectSeverities(sink_, {
                              {"courivex", "ServiceStart", LOG_NOTICE},
                              {"courivex", "Timer Disabled", LOG_INFO},
                              {"courivex", "Timer Enabled", LOG_INFO},
                              {"courivex", "2 - kept@example.test - 5", LOG_INFO},
                              {"courivex", "SendMail:", LOG_ERR},
                              {"courivex", "status refused", LOG_ERR},
                              {"courivex",
                               "The status of mail 2 to kept@example.test could not be written after it was sent "
                               "(",
                               LOG_ERR},
                              {"courivex", "the mail may go out again", LOG_ERR},
                              {"courivex",
                               "The mail queue procedure PRC_BXF_MAIL failed to count the pending mails: ",
                               LOG_ERR},
                              {"courivex", "queue broken", LOG_ERR},
                              {"courivex", "Another copy of courivex runs (PID ", LOG_WARNING},
                          });
  EXPECT_EQ(Severity(sink_, "courivex", "SendMail:kept"), -1) << "a sent mail is no failure";

  // A mail to a server that never answers, then a stop: it waits for that
  // mail and says so.
  db.SetProcedure("PRC_BXF_MAIL", TestDatabase::ProcedureControl());
  db.Exec("DROP TRIGGER REFUSE_STATUS; UPDATE MAIL SET STATUS = 2;");
  mailertest::MailRow stalled;
  stalled.Port = std::to_string(silent->Port());
  stalled.Receiver = "stalled@example.test";
  mailertest::AddMails(db, {stalled});
  client.Send(mailertest::Request(RunNowRequest));
  ASSERT_TRUE(sink_.WaitFor("courivex", "3 - stalled@example.test", Ms(30000)));
  const pid_t pid = TSingleInstanceLock::HolderPid("Courivex");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(sink_.WaitFor("courivex",
                            "The stop waits for mail 3 to stalled@example.test over the SMTP server 127.0.0.1:" +
                                std::to_string(silent->Port()) + ", in hand for ",
                            Ms(20000)));
  EXPECT_EQ(Severity(sink_, "courivex", "The stop waits for mail 3"), LOG_ERR);
  silent.reset();  // the mail fails at once, and the stop ends
  sink_.Run({COURIVEX_PATH, "stop"}, Env());
  EXPECT_TRUE(sink_.WaitFor("courivex", "ServiceStop", Ms(20000)));
  EXPECT_EQ(Severity(sink_, "courivex", "ServiceStop"), LOG_NOTICE);
}

// A cycle that finds the database lost says so each time, and once when it
// connected again; the reconnection that fails is an error as well.
TEST_F(Journal, CourivexTellsACycleThatFoundTheDatabaseLost) {
  vrt::Environment env(TestDatabase::Private());
  Start(COURIVEX_PATH, env);
  ChannelClient client;
  ASSERT_TRUE(client.Connect("Quorin.Mailer.Service", Ms(15000)));
  const auto cycle = [&] {
    client.Send(mailertest::Request(RunNowRequest));
    mailertest::ReadUntil(client, CycleEndMessage, Ms(60000));
  };
  const std::string lost = "The dispatch cycle found the database lost; it connects again";
  const std::string again = "The dispatch cycle connected to the database again";
  env.db->Kill();
  cycle();
  EXPECT_TRUE(sink_.WaitFor("courivex", lost, Ms(20000)));
  EXPECT_EQ(Severity(sink_, "courivex", lost), LOG_ERR);
  // The failed connection is logged after its attempt, which may take a while.
  EXPECT_TRUE(sink_.WaitFor("courivex", "TestConnection:", Ms(20000)));
  EXPECT_EQ(Severity(sink_, "courivex", "TestConnection:"), LOG_ERR);
  env.db->Restart();
  cycle();
  EXPECT_TRUE(sink_.WaitFor("courivex", again, Ms(20000)));
  EXPECT_EQ(Severity(sink_, "courivex", again), LOG_NOTICE);
  env.db->Kill();
  env.db->Restart();
  cycle();
  // Lost again after it had cleared: told again.
  for (int i = 0; i < 200 && Count(sink_, "courivex", again) < 2; ++i) std::this_thread::sleep_for(Ms(50));
  EXPECT_EQ(Count(sink_, "courivex", lost), 2);
  EXPECT_EQ(Count(sink_, "courivex", again), 2);
  const auto stop = sink_.Run({COURIVEX_PATH, "stop"}, Env());
  EXPECT_EQ(stop.Code, 0) << stop.Err;
}

// Vaultren: outputs that report a failure reach the journal with the product,
// the procedure, the code and the message, again when they come back, and
// once when the procedure runs clean; a procedure that raises is an error.
TEST_F(Journal, VaultrenTellsAProcedureThatReportsAFailure) {
  vrt::Environment env;
  TestDatabase& db = *env.db;
  env.SetPeriods("TimerKVTR=1\nTimerZOLN=100000\nTimerQY=100000\nTimerRHU=100000\nTimerPWE=100000\n");
  TestDatabase::ProcedureControl failing;
  failing.Status = 0;
  failing.OraCode = 1555;
  failing.OraMsg = "snapshot too old";
  db.SetProcedure("KVTR_VRT", failing);
  Start(VAULTREN_PATH, env);

  const std::string failure =
      "Product 13, procedure KVTR_VRT, reported a failure: O_STATUS 0, O_ORA_CODE 1555: snapshot too old";
  ASSERT_TRUE(sink_.WaitFor("vaultren", failure, Ms(20000)));
  EXPECT_EQ(Severity(sink_, "vaultren", failure), LOG_ERR);
  db.SetProcedure("KVTR_VRT", TestDatabase::ProcedureControl());
  ASSERT_TRUE(sink_.WaitFor("vaultren", "Product 13, procedure KVTR_VRT: runs without a failure again", Ms(20000)));
  db.SetProcedure("KVTR_VRT", failing);
  ASSERT_TRUE(sink_.WaitFor("vaultren", "Product 13, procedure KVTR_VRT, reported a failure", Ms(20000)));
  // Told again: it came back after it had cleared.
  for (int i = 0; i < 200 && Count(sink_, "vaultren", failure) < 2; ++i) std::this_thread::sleep_for(Ms(50));
  EXPECT_EQ(Count(sink_, "vaultren", failure), 2);

  TestDatabase::ProcedureControl raising;
  raising.FailText = "table space full";
  db.SetProcedure("KVTR_VRT", raising);
  ASSERT_TRUE(sink_.WaitFor("vaultren", "DB StoredPro KVTR_VRT Execute: ", Ms(20000)));
  EXPECT_EQ(Severity(sink_, "vaultren", "DB StoredPro KVTR_VRT Execute: "), LOG_ERR);
  EXPECT_EQ(Severity(sink_, "vaultren", "table space full"), LOG_ERR);
  const auto stop = sink_.Run({VAULTREN_PATH, "stop"}, Env());
  EXPECT_EQ(stop.Code, 0) << stop.Err;
}

// The settings library's reports in one process (a program that asks as the
// services do, run as its file's owner, not root): unreadable, repaired,
// unreadable again gives two error reports and one line that it cleared; a
// lasting fault is told again after the (shortened) interval with its count.
TEST_F(Journal, TheSettingsLibraryTellsAFaultAgainAndOnceWhenItClears) {
  KestrowFixture k;
  ::chmod(k.Dir().c_str(), 0755);
  const std::string config = k.ConfigPath();
  ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
  const std::string fault = "cannot read the settings " + config + ": Permission denied";
  const std::string cleared = "the settings " + config + " are readable again";
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             KESTROW_REPORTS_PROBE_PATH, config};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "KESTROW_CONFIG=" + config,
                                        "QUORIN_FAULT_REPEAT_SECONDS=1"};
  {
    SyslogSink sink;
    std::vector<std::string> steps = asNobody;
    steps.insert(steps.end(), {"load", "deny", "load", "load", "allow", "load", "load", "deny", "load", "allow"});
    const auto r = sink.Run(steps, env);
    ASSERT_EQ(r.Code, 0) << r.Err;
    ASSERT_TRUE(sink.WaitFor("kestrow_reports_probe", cleared));
    EXPECT_EQ(sink.TextsOf("kestrow_reports_probe"), (std::vector<std::string>{fault, cleared, fault}));
    EXPECT_EQ(Severity(sink, "kestrow_reports_probe", fault), LOG_ERR);
    EXPECT_EQ(Severity(sink, "kestrow_reports_probe", cleared), LOG_NOTICE);
  }
  {
    SyslogSink sink;
    std::vector<std::string> steps = asNobody;
    steps.insert(steps.end(), {"deny", "load", "load", "load", "sleep=1100", "load", "load", "allow"});
    const auto r = sink.Run(steps, env);
    ASSERT_EQ(r.Code, 0) << r.Err;
    ASSERT_TRUE(sink.WaitFor("kestrow_reports_probe", "since it was last reported"));
    EXPECT_EQ(sink.TextsOf("kestrow_reports_probe"),
              (std::vector<std::string>{fault, fault + " (3 times since it was last reported)"}));
  }
}

}  // namespace
