// Courivex under faults: the SMTP server dying in the middle of a mail, the
// database dying in the middle of a batch, 200 clients attaching during a
// cycle, a storm of broken frames, and a log that cannot be written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/faults/FaultSupport.h"
#include "tests/mailer/MailerTestUtil.h"
#include "tests/support/KestrowFixture.h"
#include "tests/support/SmtpServer.h"

using namespace mailertest;
using faults::Child;
using faults::Ms;

namespace {

const std::string kChannel = "Quorin.Mailer.Service";

class CourivexFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = MakeTempDir("courivex-faults");
    ::setenv("QUORIN_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("QUORIN_EVENT_LOG", (dir_ + "/events.log").c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override {
    service_.reset();
    RemoveTree(dir_);
  }

  void UseDatabase(std::unique_ptr<TestDatabase> db) {
    db_ = std::move(db);
    kestrow_.SetEngine(TestDatabase::Engine());
    kestrow_.SetConnectionString(db_->ConnectionString());
  }

  // Starts the service; answers a client that got its greeting.
  ChannelClient Start() {
    service_ = std::make_unique<Child>(COURIVEX_PATH, std::vector<std::string>{"/startedbyscm:0123ABCD-89ABCDEF-MailerQuorin"},
                                       dir_ + "/courivex");
    ChannelClient c;
    EXPECT_TRUE(c.Connect(kChannel, Ms(15000))) << faults::ReadFile(dir_ + "/events.log");
    auto hello = c.WaitText(Ms(10000));
    EXPECT_TRUE(hello && Decode(*hello).id == StatusMessage);
    return c;
  }

  // Asks for a cycle and waits for its end.
  std::vector<Msg> Cycle(ChannelClient& c) {
    c.Send(Request(RunNowRequest));
    return ReadUntil(c, CycleEndMessage, Ms(60000));
  }

  std::vector<MailRow> Mails(int count, int port, const std::string& prefix = "r") {
    std::vector<MailRow> rows;
    for (int i = 1; i <= count; ++i) {
      MailRow m;
      m.Port = std::to_string(port);
      m.Receiver = prefix + std::to_string(i) + "@example.test";
      rows.push_back(m);
    }
    return rows;
  }

  std::vector<std::string> Log() const { return LogTexts(kestrow_.LogFolder() + "/ExceptionCourivex.dny"); }

  std::string dir_;
  KestrowFixture kestrow_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Child> service_;
};

TEST_F(CourivexFaults, SmtpServerDyingDuringDataFailsThatMailAndTheRestGoOn) {
  UseDatabase(TestDatabase::Create());
  faults::BareSmtpServer smtp;
  smtp.CutWhen = [](const std::string& rcpt) { return rcpt == "r3@example.test"; };
  AddMails(*db_, Mails(6, smtp.Port()));
  ChannelClient c = Start();

  auto msgs = Cycle(c);
  EXPECT_EQ(Statuses(*db_), "223222");
  EXPECT_EQ(smtp.Cuts(), 1);
  EXPECT_EQ(smtp.Accepted(), (std::vector<std::string>{"r1@example.test", "r2@example.test", "r4@example.test",
                                                        "r5@example.test", "r6@example.test"}));
  int results = 0;
  for (const auto& m : msgs) results += m.id == MailResultMessage;
  EXPECT_EQ(results, 6);
  EXPECT_TRUE(service_->Running());
}

TEST_F(CourivexFaults, DatabaseDyingMidBatchMarksNoUnsentMailAndTheNextCycleFinishes) {
  UseDatabase(TestDatabase::Private());
  faults::BareSmtpServer smtp;
  TestDatabase* db = db_.get();
  // The database dies once the 30th mail is in, before the server answers it.
  smtp.OnAccepted = [db](std::size_t n) {
    if (n == 30) db->Kill();
  };
  AddMails(*db_, Mails(100, smtp.Port()));
  ChannelClient c = Start();

  Cycle(c);
  EXPECT_TRUE(service_->Running());
  db_->Restart();

  // No row is marked sent unless the server took that mail.
  auto accepted = smtp.Accepted();
  ASSERT_GE(accepted.size(), 30u);
  const auto rows = db_->Query("SELECT RECEIVER, STATUS FROM MAIL ORDER BY IDMAIL");
  ASSERT_EQ(rows.size(), 100u);
  for (const auto& r : rows)
    if (r[1] == std::optional<std::string>("2")) {
      EXPECT_NE(std::find(accepted.begin(), accepted.end(), *r[0]), accepted.end()) << *r[0];
    }

  // The next cycle reconnects and finishes the queue; at most the one mail in
  // hand when the database died goes out twice.
  Cycle(c);
  EXPECT_EQ(Statuses(*db_), std::string(100, '2'));
  std::map<std::string, int> times;
  for (const auto& r : smtp.Accepted()) ++times[r];
  EXPECT_EQ(times.size(), 100u);
  int twice = 0;
  for (const auto& t : times) twice += t.second > 1;
  EXPECT_LE(twice, 1);
}

TEST_F(CourivexFaults, TwoHundredClientsAttachingDuringACycleAreAllServed) {
  UseDatabase(TestDatabase::Create());
  faults::BareSmtpServer smtp;
  AddMails(*db_, Mails(300, smtp.Port()));
  ChannelClient first = Start();
  first.Send(Request(RunNowRequest));
  ASSERT_TRUE(smtp.WaitAccepted(20, Ms(30000)));

  std::vector<ChannelClient> clients(200);
  for (auto& cl : clients) ASSERT_TRUE(cl.Connect(kChannel, Ms(10000)));
  ReadUntil(first, CycleEndMessage, Ms(60000));
  EXPECT_EQ(Statuses(*db_), std::string(300, '2'));
  for (auto& cl : clients) {
    auto hello = cl.WaitText(Ms(20000));
    ASSERT_TRUE(hello);
  }

  // Every one of them sees the next cycle's mail.
  AddMails(*db_, Mails(1, smtp.Port(), "last"));
  first.Send(Request(RunNowRequest));
  for (auto& cl : clients)
    EXPECT_TRUE(cl.WaitContaining("last1@example.test", Ms(30000)));
  EXPECT_EQ(Statuses(*db_), std::string(301, '2'));
}

TEST_F(CourivexFaults, TenThousandBrokenFramesLeaveTheServiceWorkingAndItsMemoryFlat) {
  UseDatabase(TestDatabase::Create());
  faults::BareSmtpServer smtp;
  AddMails(*db_, Mails(200, smtp.Port()));
  ChannelClient watcher = Start();

  // The storm's valid frames are run-now requests, so cycles run meanwhile.
  faults::FrameStorm storm(20261216, Request(RunNowRequest));
  // The answer to a status request comes once the service took what came
  // before it.
  // Each new client makes the service greet every attached one, so a burst
  // of clients that come and go leaves a queue behind; settling also waits
  // until the departed ones are let go.
  const int fds = service_->OpenFds();
  auto settle = [&] {
    watcher.Send(Request(StatusMessage));
    EXPECT_TRUE(watcher.WaitContaining("1100003", Ms(30000)));
    EXPECT_TRUE(service_->WaitFdsAtMost(fds));
  };
  faults::SendStorm(kChannel, storm, 2000, settle);
  ASSERT_TRUE(service_->Running());
  const long before = service_->RssKb();
  faults::SendStorm(kChannel, storm, 8000, settle);
  ASSERT_TRUE(service_->Running());
  const long after = service_->RssKb();
  faults::CheckMemory(before, after);

  // Still working: a new client is greeted, a cycle runs, every mail went.
  ChannelClient late;
  ASSERT_TRUE(late.Connect(kChannel, Ms(10000)));
  EXPECT_TRUE(late.WaitText(Ms(20000)));
  // Run-now requests of the storm may still be queued, and a request that
  // comes while a cycle runs is ignored: ask until a cycle takes the new
  // mail, then wait for its end.
  AddMails(*db_, Mails(1, smtp.Port(), "after"));
  bool taken = false;
  for (int i = 0; i < 30 && !taken; ++i) {
    late.Send(Request(RunNowRequest));
    taken = late.WaitContaining("after1@example.test", Ms(2000)).has_value();
  }
  EXPECT_TRUE(taken);
  ReadUntil(late, CycleEndMessage, Ms(60000));
  EXPECT_EQ(Statuses(*db_), std::string(201, '2'));
  EXPECT_FALSE(Log().empty()) << "the broken frames are logged";
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(), 0);
}

// Log folder made unwritable, three ways (the tests may run as root, so
// permissions alone would not stop the writes).
class CourivexUnwritableLog : public CourivexFaults, public ::testing::WithParamInterface<std::string> {};

TEST_P(CourivexUnwritableLog, ServiceGoesOn) {
  UseDatabase(TestDatabase::Create());
  const std::string log = dir_ + "/logs";
  const std::string kind = GetParam();
  ASSERT_NO_FATAL_FAILURE(faults::BreakLogFolder(log, "ExceptionCourivex.dny", kind));
  kestrow_.SetLogFolder(log);

  faults::BareSmtpServer smtp;
  std::vector<MailRow> rows = Mails(2, smtp.Port());
  rows[0].Port = std::to_string(SmtpServer::ClosedPort());  // fails, and logs
  AddMails(*db_, rows);
  ChannelClient c = Start();
  Cycle(c);
  EXPECT_EQ(Statuses(*db_), "32");
  c.Send(Request(StatusMessage));
  EXPECT_TRUE(c.WaitContaining("1100003", Ms(10000)));
  EXPECT_TRUE(service_->Running());
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, CourivexUnwritableLog,
                         ::testing::Values("FolderIsAFile", "FileIsAFolder", "DiskFull"));

}  // namespace
