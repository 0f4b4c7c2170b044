// The dispatch module against the test database, the test SMTP server and
// real channel clients. The module lives on the main loop, run here by a
// thread of the test; the test drives it through EventLoop::Invoke.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mailer/MailerServicePipe_72.h"
#include "mailer/UdtmMailer.h"
#include "platform/loop/EventLoop.h"
#include "platform/text/CodePage.h"
#include "kestrow/KestrowCrypto.h"
#include "tests/mailer/MailerTestUtil.h"
#include "tests/support/KestrowFixture.h"
#include "tests/support/SmtpServer.h"

using namespace mailertest;
using Ms = std::chrono::milliseconds;

namespace {

const char* kChannel = "Quorin.Mailer.Service";

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = MakeTempDir("courivex-rt");
    ::setenv("QUORIN_RUNTIME_DIR", runtime_.c_str(), 1);
  }

  void TearDown() override {
    StopModule();
    if (loopThread_.joinable()) {
      EventLoop::Main().Terminate();
      loopThread_.join();
    }
    RemoveTree(runtime_);
  }

  // The database (shared server unless a private one is asked for) and the
  // settings library pointing at it.
  void UseDatabase(bool privateServer = false) {
    db_ = privateServer ? TestDatabase::Private() : TestDatabase::Create();
    kestrow_.SetEngine(TestDatabase::Engine());
    kestrow_.SetConnectionString(db_->ConnectionString());
  }

  // Count mails of the default row, sent to the test's SMTP server.
  void QueueMails(const SmtpServer& smtp, int count = 1) {
    MailRow row;
    row.Port = std::to_string(smtp.Port());
    AddMails(*db_, std::vector<MailRow>(count, row));
  }

  template <typename Module = TdtmMailer, typename... Args>
  void StartModule(Args... args) {
    if (!loopThread_.joinable()) {
      loopThread_ = std::thread([] { EventLoop::Main().Run(); });
      // An earlier test's run of the loop has ended: wait for this one.
      while (!EventLoop::Main().Running()) std::this_thread::yield();
    }
    EventLoop::Main().Invoke([&] {
      // Each test starts as a process does, with no endpoint: nothing else
      // frees the one an earlier test's module made.
      delete ServicePipe;
      ServicePipe = nullptr;
      module_ = std::make_unique<Module>(running_, args...);
      dtmMailer = module_.get();
    });
  }

  void StopModule() {
    if (!module_) return;
    EventLoop::Main().Invoke([this] {
      dtmMailer = nullptr;
      module_.reset();
    });
  }

  // One tick of the dispatch timer, run to its end.
  void RunCycle() {
    EventLoop::Main().Invoke([] { dtmMailer->TimerControlTimer(); });
  }

  bool TimerOn() {
    bool on = false;
    EventLoop::Main().Invoke([&] { on = dtmMailer->TimerControl->Enabled(); });
    return on;
  }

  std::vector<std::string> Log() { return LogTexts(kestrow_.LogFolder() + "/ExceptionCourivex.dny"); }

  ChannelClient Client() {
    ChannelClient c;
    EXPECT_TRUE(c.Connect(kChannel));
    // Every connection is greeted with the status.
    auto hello = c.WaitText();
    EXPECT_TRUE(hello && Decode(*hello).id == StatusMessage);
    return c;
  }

  std::string runtime_;
  KestrowFixture kestrow_;
  std::unique_ptr<TestDatabase> db_;
  std::atomic<bool> running_{true};
  std::unique_ptr<TdtmMailer> module_;
  std::thread loopThread_;
};

// A cycle that sent nothing: start, one record count per fetch (each with
// that total), the status, the end.
void ExpectEmptyCycle(const std::vector<Msg>& msgs, int counts, const std::string& total) {
  std::vector<int> expected{CycleStartMessage};
  for (int i = 0; i < counts; ++i) expected.push_back(RecordCountMessage);
  expected.push_back(StatusMessage);
  expected.push_back(CycleEndMessage);
  EXPECT_EQ(Ids(msgs), expected);
  for (const auto& m : msgs) {
    if (m.id == RecordCountMessage) {
      EXPECT_EQ(m.v.GetRecordCount(), total);
    }
  }
}

// Replaces the mail procedure by one whose batch is the given SELECT (over
// MAIL, with the parameter i_mail_status); it counts as before and records
// each call.
void ReplaceBatchSelect(TestDatabase& db, const std::string& select) {
  db.Exec("DROP PROCEDURE PRC_BXF_MAIL;\n"
          "DELIMITER //\n"
          "CREATE PROCEDURE PRC_BXF_MAIL(IN i_operation VARCHAR(1), IN i_option VARCHAR(1), IN i_mail_status INT)\n"
          "BEGIN\n"
          "  INSERT INTO CALL_LOG (PROC_NAME, ARG1, ARG2, ARG3)"
          " VALUES ('PRC_BXF_MAIL', i_operation, i_option, i_mail_status);\n"
          "  IF i_operation = 'S' AND i_option = 'A' THEN\n"
          "    SELECT COUNT(*) AS countmails FROM MAIL WHERE STATUS = i_mail_status;\n"
          "  ELSEIF i_operation = 'S' AND i_option = 'B' THEN\n    " +
          select + ";\n  END IF;\nEND //\nDELIMITER ;\n");
}

// A server that takes the login mailer / "s3cret pw" only.
SmtpServerOptions MailerLogin() {
  SmtpServerOptions login;
  login.Auth = true;
  login.User = "mailer";
  login.Password = "s3cret pw";
  return login;
}

}  // namespace

TEST_F(Dispatch, BatchesFollowThePendingTotalInGroupsOf64) {
  UseDatabase();
  StartModule();
  EXPECT_TRUE(TimerOn());
  unsigned interval = 0;
  EventLoop::Main().Invoke([&] { interval = dtmMailer->TimerControl->Interval(); });
  EXPECT_EQ(interval, 90000u);
  ChannelClient client = Client();

  // Rows without a server are skipped and stay pending, so the total grows
  // as rows are added: 0, 64, 65, 129.
  MailRow blank;
  blank.Server = "  ";
  const struct {
    int add;
    int total;
    int fetches;
  } cases[] = {{0, 0, 0}, {64, 64, 1}, {1, 65, 2}, {64, 129, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("total " + std::to_string(c.total));
    if (c.add > 0) AddMails(*db_, std::vector<MailRow>(c.add, blank));
    const int fetchesBefore = ProcCalls(*db_, "S", "B");
    const int updatesBefore = ProcCalls(*db_, "U", "A");
    RunCycle();
    EXPECT_EQ(ProcCalls(*db_, "S", "B") - fetchesBefore, c.fetches);
    EXPECT_EQ(ProcCalls(*db_, "U", "A") - updatesBefore, 1);

    auto msgs = ReadUntil(client, CycleEndMessage);
    ExpectEmptyCycle(msgs, c.fetches, std::to_string(c.total));
    EXPECT_EQ(msgs[msgs.size() - 2].v.GetGauge(), "0");
    EXPECT_TRUE(TimerOn());
  }
  EXPECT_EQ(Statuses(*db_), std::string(129, '1'));
  auto log = Log();
  EXPECT_TRUE(HasLine(log, "Timer Disabled"));
  EXPECT_TRUE(HasLine(log, "Timer Enabled"));
  for (const auto& l : log) EXPECT_EQ(l.find(" - "), std::string::npos) << "no mail was handled: " << l;
}

TEST_F(Dispatch, FailingQueueCallsAreSwallowedAndTheCycleGoesOn) {
  UseDatabase();
  MailRow blank;
  blank.Server = "";
  AddMails(*db_, std::vector<MailRow>(70, blank));
  StartModule();
  ChannelClient client = Client();
  const auto linesBefore = Log().size();

  // A failed fetch still reports the total and the loop goes on with the
  // next group; a failed count fetches nothing; the closing call runs anyway.
  const struct {
    const char* failWhen;
    int fetches;
    int counts;
  } cases[] = {{"SB", 2, 2}, {"SA", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failWhen);
    TestDatabase::ProcedureControl failing;
    failing.FailText = std::string("queue refused");
    failing.FailWhen = c.failWhen;
    db_->SetProcedure("PRC_BXF_MAIL", failing);
    const int fetchesBefore = ProcCalls(*db_, "S", "B");
    const int updatesBefore = ProcCalls(*db_, "U", "A");
    RunCycle();
    auto msgs = ReadUntil(client, CycleEndMessage);
    ExpectEmptyCycle(msgs, c.counts, "70");
    EXPECT_EQ(ProcCalls(*db_, "S", "B") - fetchesBefore, c.fetches);
    EXPECT_EQ(ProcCalls(*db_, "U", "A") - updatesBefore, 1);
    EXPECT_TRUE(TimerOn());
  }
  auto log = Log();
  log.erase(log.begin(), log.begin() + linesBefore);
  EXPECT_EQ(log, (std::vector<std::string>{"Timer Disabled", "Timer Enabled", "Timer Disabled", "Timer Enabled"}))
      << "the catalogue logs nothing";
}

TEST_F(Dispatch, EachRowIsSentReportedAndRecordedInOrder) {
  UseDatabase();
  SmtpServerOptions refusing;
  refusing.RefuseRcpt = {"no@example.test"};
  SmtpServer smtp(refusing);
  MsmtpRelay relay(smtp.Host(), smtp.Port());
  const std::string port = std::to_string(smtp.Port());

  std::vector<MailRow> rows(8);
  for (auto& r : rows) r.Port = port;
  rows[0].Receiver = "one@example.test";                           // 1: SMTP, sent
  rows[1].Server = "";                                             // 2: no server: skipped
  rows[2].Port = "25x";                                            // 3: unreadable port
  rows[3].Receiver = "no@example.test";                            // 4: refused: failed
  rows[4].Protocol = 7;                                            // 5: unknown protocol: failed
  rows[5].Protocol = 0;                                            // 6: local mail system, sent
  rows[5].Receiver = "six@example.test";
  rows[6].Server = " \t127.0.0.1 ";                                // 7: server trimmed, sent
  rows[6].Category = "";
  rows[6].Body = "a\nb";
  rows[7].Protocol = 0;                                            // 8: blank server, local mail:
  rows[7].Server = " ";                                            //    skipped as well
  AddMails(*db_, rows);

  StartModule();
  ChannelClient client = Client();
  RunCycle();
  auto msgs = ReadUntil(client, CycleEndMessage);

  EXPECT_EQ(Statuses(*db_), "21133221");
  EXPECT_EQ(Ids(msgs), (std::vector<int>{CycleStartMessage, RecordCountMessage,
                                         MailResultMessage, ProgressMessage,   // 1
                                         MailResultMessage,                    // 4
                                         MailResultMessage,                    // 5
                                         MailResultMessage, ProgressMessage,   // 6
                                         MailResultMessage, ProgressMessage,   // 7
                                         StatusMessage, CycleEndMessage}));
  if (msgs.size() == 12) {
    EXPECT_EQ(msgs[1].v.GetRecordCount(), "8");
    const struct {
      std::size_t at;
      const char* type;
      const char* to;
      const char* category;
      const char* result;
    } results[] = {{2, "SMTP", "one@example.test", "Factura", "Exitoso"},
                   {4, "SMTP", "no@example.test", "Factura", "Fallido"},
                   {5, "", "r@example.test", "Factura", "Fallido"},
                   {6, "MAPI", "six@example.test", "Factura", "Exitoso"},
                   {8, "SMTP", "r@example.test", "", "Exitoso"}};
    for (const auto& r : results) {
      EXPECT_EQ(msgs[r.at].v.GetProtocolName(), r.type) << r.at;
      EXPECT_EQ(msgs[r.at].v.GetReceiver(), r.to) << r.at;
      EXPECT_EQ(msgs[r.at].v.GetCategory(), r.category) << r.at;
      EXPECT_EQ(msgs[r.at].v.GetResultText(), r.result) << r.at;
    }
    EXPECT_EQ(msgs[3].v.GetProgress(), "1");
    EXPECT_EQ(msgs[7].v.GetProgress(), "2");
    EXPECT_EQ(msgs[9].v.GetProgress(), "3");
  }
  EXPECT_EQ(smtp.Mails().size(), 3u);

  // The log: one line per mail handled, before its outcome; the unreadable
  // row and the refused mail explained.
  auto log = Log();
  std::vector<std::string> handled;
  for (const auto& l : log)
    if (l.find(" - ") != std::string::npos) handled.push_back(l);
  EXPECT_EQ(handled, (std::vector<std::string>{"1 - one@example.test - 5", "4 - no@example.test - 5",
                                               "5 - r@example.test - 5", "6 - six@example.test - 5",
                                               "7 - r@example.test - 6"}));
  EXPECT_TRUE(HasLineStarting(log, "LoadInfoInClass:")) << "row 3";
  EXPECT_TRUE(HasLineStarting(log, "SendMail:")) << "row 4";
  int sendMailLines = 0;
  for (const auto& l : log) sendMailLines += l.rfind("SendMail:", 0) == 0;
  EXPECT_EQ(sendMailLines, 1) << "the local mail system and the unknown protocol leave no error text";
}

TEST_F(Dispatch, BodyLengthOfTheLogLineCountsCharacters) {
  UseDatabase();
  SmtpServer smtp;
  const struct {
    const char* body;
    int length;   // of the text read back, every line ended by CR LF
  } cases[] = {
      {"abc", 5}, {"", 0}, {"a\nb", 6}, {"h\xC3\xA9llo", 7}, {"\xE2\x82\xAC 5\r\n\xC3\xB1", 8},
  };
  std::vector<MailRow> rows;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    MailRow r;
    r.Port = std::to_string(smtp.Port());
    r.Body = c.body;
    rows.push_back(r);
    expected.push_back(std::to_string(rows.size()) + " - r@example.test - " + std::to_string(c.length));
  }
  AddMails(*db_, rows);
  StartModule();
  RunCycle();

  std::vector<std::string> handled;
  for (const auto& l : Log())
    if (l.find(" - ") != std::string::npos) handled.push_back(l);
  EXPECT_EQ(handled, expected);
  EXPECT_EQ(Statuses(*db_), std::string(rows.size(), '2'));
}

TEST_F(Dispatch, ProgressRunsOnAcrossBatches) {
  UseDatabase();
  SmtpServer smtp;
  QueueMails(smtp, 66);
  StartModule();
  ChannelClient client = Client();
  RunCycle();
  auto msgs = ReadUntil(client, CycleEndMessage);

  std::vector<std::string> progress;
  int counts = 0;
  for (const auto& m : msgs) {
    if (m.id == ProgressMessage) progress.push_back(m.v.GetProgress());
    if (m.id == RecordCountMessage) {
      ++counts;
      EXPECT_EQ(m.v.GetRecordCount(), "66");
    }
  }
  EXPECT_EQ(counts, 2);
  ASSERT_EQ(progress.size(), 66u);
  for (int i = 0; i < 66; ++i) EXPECT_EQ(progress[i], std::to_string(i + 1));
  EXPECT_EQ(Statuses(*db_), std::string(66, '2'));
  EXPECT_EQ(ProcCalls(*db_, "S", "B"), 2);
}

// The row's password is stored encrypted; the settings library decrypts it
// for the login.
TEST_F(Dispatch, TheStoredPasswordIsDecryptedForTheLogin) {
  UseDatabase();
  SmtpServer smtp(MailerLogin());
  MailRow row;
  row.Port = std::to_string(smtp.Port());
  row.UserAccount = "mailer";
  row.UserPassword = kestrow_.Encrypt("s3cret pw");
  AddMails(*db_, {row});
  StartModule();
  RunCycle();

  EXPECT_EQ(Statuses(*db_), "2");
  const auto logins = smtp.Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_TRUE(logins[0].Ok);
  EXPECT_EQ(logins[0].Login, "mailer");
  ASSERT_EQ(smtp.Mails().size(), 1u);
  EXPECT_EQ(smtp.Mails()[0].Login, "mailer");
}

// The walk follows the batch's own row count, not the page size.
TEST_F(Dispatch, ABatchOfMoreThan64RowsIsWalkedWhole) {
  UseDatabase();
  SmtpServer smtp;
  QueueMails(smtp, 100);
  ReplaceBatchSelect(*db_, "SELECT * FROM MAIL WHERE STATUS = i_mail_status ORDER BY IDMAIL");
  StartModule();
  ChannelClient client = Client();
  RunCycle();
  auto msgs = ReadUntil(client, CycleEndMessage);

  EXPECT_EQ(Statuses(*db_), std::string(100, '2'));
  // All 100 before the second fetch (which finds nothing left).
  int progress = 0, counts = 0;
  for (const auto& m : msgs) {
    if (m.id == RecordCountMessage) ++counts;
    if (m.id == ProgressMessage) {
      ++progress;
      EXPECT_EQ(counts, 1) << "mail " << progress;
    }
  }
  EXPECT_EQ(progress, 100);
  EXPECT_EQ(counts, 2);
}

// A row step that fails ("for:") ends that row only; a batch that cannot be
// walked ("Body:") ends the sending of the cycle: no further batch, no
// closing call of the queue. The batch procedure is replaced by one whose
// rows show the fault.
TEST_F(Dispatch, ARowFailureEndsTheRowAndABatchFailureTheCycle) {
  const struct {
    const char* name;
    const char* select;  // the batch's SELECT
    const char* statuses;
    const char* logStart;
    int fetches;
    int updates;
  } cases[] = {
      // Mail 2's id reads as text but not as a number.
      {"for", "SELECT IF(IDMAIL = 2, 'x2', IDMAIL) AS IDMAIL, BODY, SENDER, RECEIVER, SUBJECT, CATEGORY, "
              "FL_STR_SERVER, FL_INT_PROTOCOL, FL_INT_FORMAT, fl_int_port, fl_str_user_account, "
              "fl_str_user_password, fl_int_ssl FROM MAIL WHERE STATUS = i_mail_status ORDER BY IDMAIL LIMIT 64",
       "212" "2", "for:'x2' is not a valid integer value", 2, 1},
      // No server column: the walk cannot read it.
      {"Body", "SELECT IDMAIL, BODY, RECEIVER FROM MAIL WHERE STATUS = i_mail_status LIMIT 2",
       "1111", "Body:Field 'FL_STR_SERVER' not found", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseDatabase();
    SmtpServer smtp;
    // 65 mails: two batches, unless the first ends the cycle.
    QueueMails(smtp, 65);
    ReplaceBatchSelect(*db_, c.select);
    StartModule();
    ChannelClient client = Client();
    RunCycle();
    auto msgs = ReadUntil(client, CycleEndMessage);

    EXPECT_EQ(Statuses(*db_).substr(0, 4), c.statuses);
    EXPECT_EQ(ProcCalls(*db_, "S", "B"), c.fetches);
    EXPECT_EQ(ProcCalls(*db_, "U", "A"), c.updates);
    EXPECT_TRUE(HasLine(Log(), c.logStart));
    EXPECT_EQ(Ids(msgs).back(), CycleEndMessage);
    EXPECT_TRUE(TimerOn());
    StopModule();
  }
}

// Within a row the clients hear the outcome before the status is written:
// the write waits in a trigger, and the outcome is already out meanwhile.
TEST_F(Dispatch, TheOutcomeGoesOutBeforeTheStatusIsWritten) {
  UseDatabase();
  SmtpServer smtp;
  QueueMails(smtp);
  db_->Exec(
      "DELIMITER //\n"
      "CREATE TRIGGER MAIL_SLOW BEFORE UPDATE ON MAIL FOR EACH ROW BEGIN DO SLEEP(2); END //\n"
      "DELIMITER ;\n");
  StartModule();
  ChannelClient client = Client();
  EventLoop::Main().Post([] { dtmMailer->TimerControlTimer(); });
  auto msgs = ReadUntil(client, MailResultMessage);
  EXPECT_EQ(Statuses(*db_), "1") << "the status is written after the outcome message";
  ReadUntil(client, CycleEndMessage);
  EXPECT_EQ(Statuses(*db_), "2");
}

TEST_F(Dispatch, ALostDatabaseIsReconnectedByTheNextCycle) {
  UseDatabase(true);
  SmtpServer smtp;
  QueueMails(smtp);
  StartModule();
  ChannelClient client = Client();

  db_->Kill();
  RunCycle();
  auto msgs = ReadUntil(client, CycleEndMessage);
  EXPECT_EQ(Ids(msgs), (std::vector<int>{CycleStartMessage, StatusMessage, CycleEndMessage}));
  EXPECT_TRUE(HasLineStarting(Log(), "TestConnection:"));
  EXPECT_TRUE(TimerOn());

  db_->Restart();
  RunCycle();
  msgs = ReadUntil(client, CycleEndMessage);
  EXPECT_EQ(Ids(msgs), (std::vector<int>{CycleStartMessage, RecordCountMessage, MailResultMessage,
                                         ProgressMessage, StatusMessage, CycleEndMessage}));
  EXPECT_EQ(Statuses(*db_), "2");
  EXPECT_EQ(smtp.Mails().size(), 1u);
  // The failed cycle made no closing call.
  EXPECT_EQ(ProcCalls(*db_, "U", "A"), 1);
}

TEST_F(Dispatch, RunNowRequestRunsAWholeCycleAndSetsTheGaugeForGood) {
  UseDatabase();
  SmtpServer smtp;
  QueueMails(smtp);
  StartModule();
  ChannelClient client = Client();

  // The status request after it is answered only once the cycle is over.
  client.Send(Request(RunNowRequest));
  client.Send(Request(StatusMessage));
  auto msgs = ReadUntil(client, StatusMessage);
  auto rest = ReadUntil(client, StatusMessage);
  msgs.insert(msgs.end(), rest.begin(), rest.end());
  EXPECT_EQ(Ids(msgs), (std::vector<int>{CycleStartMessage, RecordCountMessage, MailResultMessage,
                                         ProgressMessage, StatusMessage, CycleEndMessage, StatusMessage}));
  EXPECT_EQ(msgs[4].v.GetGauge(), "99");
  EXPECT_EQ(msgs.back().v.GetGauge(), "99");
  EXPECT_EQ(Statuses(*db_), "2");
  EXPECT_TRUE(TimerOn());
  EXPECT_TRUE(HasLine(Log(), "Timer Disabled"));

  // A new client is greeted with 99 from now on.
  ChannelClient late;
  ASSERT_TRUE(late.Connect(kChannel));
  auto hello = late.WaitText();
  ASSERT_TRUE(hello);
  EXPECT_EQ(Decode(*hello).v.GetGauge(), "99");
}

TEST_F(Dispatch, RunNowDuringACycleOrWithTheTimerOffOnlySetsTheStatus) {
  UseDatabase();
  // Each procedure call takes a while, so the cycle is still running when
  // the second request comes in.
  TestDatabase::ProcedureControl slow;
  slow.DelaySeconds = 0.4;
  db_->SetProcedure("PRC_BXF_MAIL", slow);
  StartModule();
  ChannelClient client = Client();

  client.Send(Request(RunNowRequest));
  ASSERT_TRUE(client.WaitContaining("1100005"));
  client.Send(Request(RunNowRequest));
  client.Send(Request(StatusMessage));
  auto msgs = ReadUntil(client, CycleEndMessage);
  auto answer = ReadUntil(client, StatusMessage);
  EXPECT_EQ(Ids(answer), std::vector<int>{StatusMessage}) << "no second cycle";
  EXPECT_EQ(ProcCalls(*db_, "S", "A"), 1);
  EXPECT_TRUE(TimerOn());

  // Paused: the next cycle fetches nothing and leaves the timer off; a
  // run-now request then starts nothing.
  db_->SetProcedure("PRC_BXF_MAIL", TestDatabase::ProcedureControl());
  AddMails(*db_, {MailRow()});
  running_ = false;
  RunCycle();
  msgs = ReadUntil(client, CycleEndMessage);
  EXPECT_EQ(Ids(msgs), (std::vector<int>{CycleStartMessage, StatusMessage, CycleEndMessage}));
  EXPECT_FALSE(TimerOn());
  EXPECT_EQ(ProcCalls(*db_, "S", "B"), 0);
  EXPECT_EQ(ProcCalls(*db_, "U", "A"), 2);
  client.Send(Request(RunNowRequest));
  client.Send(Request(StatusMessage));
  answer = ReadUntil(client, StatusMessage);
  EXPECT_EQ(Ids(answer), std::vector<int>{StatusMessage});
  EXPECT_EQ(answer[0].v.GetGauge(), "99");
  EXPECT_EQ(Statuses(*db_), "1");
  int enabled = 0;
  for (const auto& l : Log()) enabled += l == "Timer Enabled";
  EXPECT_EQ(enabled, 1) << "only the first cycle re-armed the timer";
}

// A client that asks for the next cycle the moment it reads the end of the
// last one is never ignored: the end of a cycle reaches the clients only once
// the requests that came in during the cycle have been set apart.
TEST_F(Dispatch, RunNowSentOnTheCycleEndStartsTheNextCycle) {
  UseDatabase();
  StartModule();
  ChannelClient client = Client();
  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    client.Send(Request(RunNowRequest));
    auto next = client.WaitText(Ms(10000));
    ASSERT_TRUE(next) << "request " << i << " started no cycle";
    ASSERT_EQ(Decode(*next).id, CycleStartMessage) << "request " << i;
    ReadUntil(client, CycleEndMessage);
  }
  int cycles = 0;
  for (const auto& l : Log()) cycles += l == "Timer Disabled";
  EXPECT_EQ(cycles, kCycles);
}

// A module whose cycle-end message is answered by a run-now request the
// moment it goes out, as a client does that sends it back at once: the
// request reaches the loop right behind the message, before anything the
// module does after sending it, every time.
class AnsweredMailer : public TdtmMailer {
 public:
  AnsweredMailer(std::atomic<bool>& running, int answers) : TdtmMailer(running), answers_(answers) {}

  void SendCycleEnd() override {
    TdtmMailer::SendCycleEnd();
    if (answers_ == 0) return;
    --answers_;
    // What the channel's read event hands the module for a client's request.
    EventLoop::Main().Post([] {
      TMultiPipe request;
      request.dwSessionID = 1;
      request.Data = CodePageToWide(Request(RunNowRequest));
      if (dtmMailer) dtmMailer->ProcessClientMessage(request);
    });
  }

 private:
  int answers_;
};

// The requests of a cycle are set apart before its end goes out, so an
// answer to the end, however fast, starts the next cycle: many cycles in a
// row, each started by the answer to the one before.
TEST_F(Dispatch, RunNowAnsweringTheCycleEndAtOnceStartsTheNextCycle) {
  UseDatabase();
  constexpr int kCycles = 50;
  StartModule<AnsweredMailer>(kCycles - 1);
  ChannelClient client = Client();
  client.Send(Request(RunNowRequest));
  for (int i = 0; i < kCycles; ++i) {
    auto next = client.WaitText(Ms(10000));
    ASSERT_TRUE(next) << "cycle " << i << " did not start";
    ASSERT_EQ(Decode(*next).id, CycleStartMessage) << "cycle " << i;
    ReadUntil(client, CycleEndMessage);
  }
  EXPECT_FALSE(client.WaitText(Ms(500))) << "no cycle past the last answer";
  int cycles = 0;
  for (const auto& l : Log()) cycles += l == "Timer Disabled";
  EXPECT_EQ(cycles, kCycles);
}

TEST_F(Dispatch, StatusGoesToEveryClientAndOtherIdsDoNothing) {
  UseDatabase();
  StartModule();
  ChannelClient a = Client();
  // A new client makes every client receive the status.
  ChannelClient b = Client();
  auto greet = a.WaitText();
  ASSERT_TRUE(greet);
  EXPECT_EQ(Decode(*greet).id, StatusMessage);

  const auto linesBefore = Log().size();
  for (int id : {int(CycleStartMessage), 42, int(CycleEndMessage), int(RecordCountMessage)}) b.Send(Request(id));
  b.Send(Request(StatusMessage));
  for (ChannelClient* c : {&a, &b}) {
    auto next = c->WaitText();
    ASSERT_TRUE(next);
    auto m = Decode(*next);
    EXPECT_EQ(m.id, StatusMessage);
    EXPECT_EQ(m.v.GetGauge(), "0");
  }
  EXPECT_EQ(Log().size(), linesBefore) << "nothing logged for ids without meaning";

  // A client leaving sends nothing: the answer to a status request is all
  // that the other client receives.
  b.Close();
  a.Send(Request(StatusMessage));
  auto next = a.WaitText();
  ASSERT_TRUE(next);
  EXPECT_EQ(Decode(*next).id, StatusMessage);
  EXPECT_FALSE(a.WaitText(Ms(500)));
}

TEST_F(Dispatch, BadRequestsAreLoggedInOneBoundedLineAndDropped) {
  UseDatabase();
  StartModule();
  ChannelClient client = Client();

  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<a>";
  for (int i = 0; i < 100000; ++i) nested += "</a>";
  const std::string head = "<Message><Header><Source>1000</Source><Destination>1100</Destination></Header><Data>";
  const struct {
    std::string text;
    std::string line;  // the whole line, or empty when only its bound is checked
  } cases[] = {
      {head + "<Action/></Data></Message>", "'' is not a valid integer value"},
      {"<Message><Header/><Data/></Message>", "'' is not a valid integer value"},
      {head + "<Action ID=\"abc\"/></Data></Message>", "'abc' is not a valid integer value"},
      {head + "<Action ID=\"4294967296\"/></Data></Message>", "'4294967296' is not a valid integer value"},
      {head + "<Action ID=\"1\nX\"/></Data></Message>", ""},
      {head + "<Action ID=\"" + std::string(500000, '7') + "\"/></Data></Message>", ""},
      {"plain text", ""},
      {nested, ""},
      {std::string("\0\xff\xfe<", 4), ""},
  };
  for (const auto& c : cases) {
    const auto before = Log().size();
    client.Send(c.text);
    client.Send(Request(StatusMessage));
    auto answer = client.WaitText(Ms(10000));
    ASSERT_TRUE(answer) << "the service still answers";
    EXPECT_EQ(Decode(*answer).id, StatusMessage);
    auto log = Log();
    ASSERT_EQ(log.size(), before + 1) << c.text.substr(0, 80);
    const std::string& line = log.back();
    if (!c.line.empty()) {
      EXPECT_EQ(line, c.line);
    }
    EXPECT_LE(line.size(), 320u);
    for (unsigned char ch : line) EXPECT_GE(ch, 0x20) << "no control characters";
  }
}

// No channel server can be reached: the endpoint's creation fails at start.
TEST_F(Dispatch, WithoutAChannelServerMailIsStillSentAndRecorded) {
  ::setenv("QUORIN_MULTIPIPE_SERVER", "none", 1);
  UseDatabase();
  SmtpServer smtp;
  QueueMails(smtp);
  StartModule();
  EXPECT_EQ(ServicePipe, nullptr);
  const auto afterStart = Log();
  EXPECT_EQ(afterStart.size(), 1u) << "the endpoint's failure";
  RunCycle();
  ::unsetenv("QUORIN_MULTIPIPE_SERVER");

  EXPECT_EQ(Statuses(*db_), "2");
  EXPECT_EQ(smtp.Mails().size(), 1u);
  auto log = Log();
  log.erase(log.begin(), log.begin() + afterStart.size());
  EXPECT_EQ(log, (std::vector<std::string>{"Timer Disabled", "1 - r@example.test - 5", "Timer Enabled"}));
}

// The channel's name is taken, so the endpoint exists but never opens: every
// text is dropped without a word, and mail goes out as ever.
TEST_F(Dispatch, AnInactiveEndpointDropsTheTextsWithoutALogLine) {
  UseDatabase();
  SmtpServer smtp;
  QueueMails(smtp);
  StartModule();
  StopModule();
  // The first module's endpoint holds the channel; the next one cannot open it.
  TMailerServicePipe* holder = nullptr;
  EventLoop::Main().Invoke([&] {
    holder = ServicePipe;
    ServicePipe = nullptr;
  });
  ChannelClient client;
  ASSERT_TRUE(client.Connect(kChannel));
  EventLoop::Main().Invoke([this] {
    module_ = std::make_unique<TdtmMailer>(running_);
    dtmMailer = module_.get();
  });
  bool active = true;
  EventLoop::Main().Invoke([&] { active = ServicePipe != nullptr && ServicePipe->IsActive(); });
  EXPECT_NE(ServicePipe, nullptr);
  EXPECT_FALSE(active);
  const auto before = Log().size();
  RunCycle();

  EXPECT_EQ(Statuses(*db_), "2");
  auto log = Log();
  log.erase(log.begin(), log.begin() + before);
  EXPECT_EQ(log, (std::vector<std::string>{"Timer Disabled", "1 - r@example.test - 5", "Timer Enabled"}));
  EXPECT_FALSE(client.WaitText(Ms(300))) << "nothing from the module that could not open";
  EventLoop::Main().Invoke([&] { delete holder; });
}

TEST_F(Dispatch, ClearingRunningMidBatchStopsBeforeTheNextRow) {
  UseDatabase();
  SmtpServer smtp;
  MsmtpRelay relay(smtp.Host(), smtp.Port());
  // The local mail program waits for the test's word before it hands the
  // mail to msmtp, so the flag is cleared while the first mail is going out.
  const std::string gate = MakeTempDir("courivex-gate");
  UseGatedSendmail(gate, relay.Program());

  MailRow row;
  row.Protocol = 0;
  AddMails(*db_, std::vector<MailRow>(70, row));
  StartModule();
  ChannelClient client = Client();
  EventLoop::Main().Post([] { dtmMailer->TimerControlTimer(); });
  WaitGateStarted(gate);
  running_ = false;
  OpenGate(gate);
  auto msgs = ReadUntil(client, CycleEndMessage);
  RemoveTree(gate);

  EXPECT_EQ(Ids(msgs), (std::vector<int>{CycleStartMessage, RecordCountMessage, MailResultMessage,
                                         ProgressMessage, StatusMessage, CycleEndMessage}));
  EXPECT_EQ(Statuses(*db_), "2" + std::string(69, '1'));
  EXPECT_EQ(ProcCalls(*db_, "S", "B"), 1);
  EXPECT_EQ(ProcCalls(*db_, "U", "A"), 1);
  EXPECT_FALSE(TimerOn());
  EXPECT_FALSE(HasLine(Log(), "Timer Enabled"));
}

TEST_F(Dispatch, AStatusThatCannotBeWrittenEndsTheSendingOfTheCycle) {
  UseDatabase();
  SmtpServer smtp;
  QueueMails(smtp, 4);
  db_->Exec(
      "DELIMITER //\n"
      "CREATE TRIGGER MAIL_REFUSE BEFORE UPDATE ON MAIL FOR EACH ROW BEGIN\n"
      "  IF NEW.IDMAIL = 2 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'status refused'; END IF;\n"
      "END //\nDELIMITER ;\n");
  StartModule();
  ChannelClient client = Client();
  RunCycle();
  auto msgs = ReadUntil(client, CycleEndMessage);

  // Mail 2 went out but its row could not say so: nothing more is sent in
  // this cycle, or the next fetch would send mail 2 again.
  EXPECT_EQ(Statuses(*db_), "2111");
  EXPECT_EQ(smtp.Mails().size(), 2u);
  EXPECT_EQ(Ids(msgs), (std::vector<int>{CycleStartMessage, RecordCountMessage, MailResultMessage,
                                         ProgressMessage, MailResultMessage, ProgressMessage, StatusMessage,
                                         CycleEndMessage}));
  auto log = Log();
  bool refused = false;
  for (const auto& l : log) refused = refused || l.find("status refused") != std::string::npos;
  EXPECT_TRUE(refused);
  EXPECT_EQ(ProcCalls(*db_, "U", "A"), 1);
  EXPECT_TRUE(TimerOn());

  // The next cycle goes on from there.
  db_->Exec("DROP TRIGGER MAIL_REFUSE;");
  RunCycle();
  ReadUntil(client, CycleEndMessage);
  EXPECT_EQ(Statuses(*db_), "2222");
}

TEST_F(Dispatch, ChannelEventsWithoutALiveModuleAreDropped) {
  UseDatabase();
  StartModule();
  ChannelClient first = Client();
  StopModule();
  EXPECT_EQ(dtmMailer, nullptr);

  // The endpoint lives on; a client that connects or asks finds no module.
  ChannelClient late;
  ASSERT_TRUE(late.Connect(kChannel));
  late.Send(Request(StatusMessage));
  late.Send(Request(RunNowRequest));
  EXPECT_FALSE(late.WaitText(Ms(300)));
  EXPECT_FALSE(first.WaitText(Ms(50)));
}

// The settings library keeps the key it has read while the key file stays as
// it is. A new key written over it while the first mail of a cycle is going
// out (with the second row's password stored under that key) is used for
// the second mail's login.
TEST_F(Dispatch, ANewKeyBetweenTwoMailsOfOneCycleIsUsedForTheSecond) {
  UseDatabase();
  SmtpServer smtp(MailerLogin());
  MsmtpRelay relay(smtp.Host(), smtp.Port());
  const std::string gate = MakeTempDir("courivex-gate");
  UseGatedSendmail(gate, relay.Program());

  kestrow::Key newKey{};
  for (std::size_t i = 0; i < newKey.size(); ++i) newKey[i] = static_cast<unsigned char>(0xA5 ^ i);
  MailRow first;  // through the held local mail program
  first.Protocol = 0;
  first.UserPassword = kestrow_.Encrypt("old pw");
  MailRow second;
  second.Port = std::to_string(smtp.Port());
  second.UserAccount = "mailer";
  second.UserPassword = kestrow::EncryptValue(newKey, "s3cret pw");
  AddMails(*db_, {first, second});
  // Settings and key old enough for the library to keep them.
  std::this_thread::sleep_for(Ms(2100));
  StartModule();
  ChannelClient client = Client();
  EventLoop::Main().Post([] { dtmMailer->TimerControlTimer(); });
  WaitGateStarted(gate);
  {
    std::ofstream key(kestrow_.KeyPath(), std::ios::binary | std::ios::trunc);
    key.write(reinterpret_cast<const char*>(newKey.data()), static_cast<std::streamsize>(newKey.size()));
  }
  OpenGate(gate);
  ReadUntil(client, CycleEndMessage);
  RemoveTree(gate);

  EXPECT_EQ(Statuses(*db_), "22");
  const auto logins = smtp.Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_TRUE(logins[0].Ok);
  EXPECT_EQ(logins[0].Login, "mailer");
}
