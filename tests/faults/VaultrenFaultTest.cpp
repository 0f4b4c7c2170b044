// Vaultren under faults: a storm of broken frames while its rows run, a log
// that cannot be written, and a periods file that cannot be read.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/dbmanager/VaultrenFixture.h"
#include "tests/faults/FaultSupport.h"

using faults::Child;
using faults::Ms;
using vrt::Msg;

namespace {

class VaultrenFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    env_ = std::make_unique<vrt::Environment>();
    ::setenv("QUORIN_EVENT_LOG", (env_->kestrow.Dir() + "/events.log").c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override { service_.reset(); }

  // Starts the service; answers a client that got the five row statuses.
  ChannelClient Start() {
    service_ = std::make_unique<Child>(VAULTREN_PATH,
                                       std::vector<std::string>{"/startedbyscm:0123ABCD-89ABCDEF-DBManagerQuorin"},
                                       env_->kestrow.Dir() + "/vaultren");
    ChannelClient c;
    EXPECT_TRUE(c.Connect(vrt::Channel, Ms(15000))) << faults::ReadFile(env_->kestrow.Dir() + "/events.log");
    EXPECT_EQ(c.Collect(5, Ms(10000)).size(), 5u);
    return c;
  }

  // Waits until the procedure was called more than `than` times.
  bool WaitCalls(const std::string& proc, std::size_t than, Ms timeout = Ms(15000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (env_->db->Calls(proc).size() <= than) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(Ms(50));
    }
    return true;
  }

  std::unique_ptr<vrt::Environment> env_;
  std::unique_ptr<Child> service_;
};

TEST_F(VaultrenFaults, TenThousandBrokenFramesLeaveTheRowsRunningAndMemoryFlat) {
  env_->SetPeriods("TimerKVTR=1\nTimerPWE=1\n");
  ChannelClient watcher = Start();

  faults::FrameStorm storm(1216, vrt::Request(1200000, 13));
  // Settling: the answer to a request comes once the service took what came
  // before it, and the clients that left are let go.
  const int fds = service_->OpenFds();
  auto settle = [&] {
    watcher.Send(vrt::Request(1200001, 1));
    EXPECT_TRUE(vrt::WaitMsg(watcher, [](const Msg& m) { return m.Id == 1200001 && m.Application == 1; },
                             Ms(30000)));
    EXPECT_TRUE(service_->WaitFdsAtMost(fds + 2));  // a worker's connection may be open
  };
  faults::SendStorm(vrt::Channel, storm, 2000, settle);
  ASSERT_TRUE(service_->Running());
  const long before = service_->RssKb();
  const std::size_t callsBefore = env_->db->Calls("KVTR_VRT").size();
  faults::SendStorm(vrt::Channel, storm, 8000, settle);
  ASSERT_TRUE(service_->Running());
  const long after = service_->RssKb();
  faults::CheckMemory(before, after);

  // Still working: the rows run on, a new client gets the five statuses and
  // an answer to its request.
  EXPECT_TRUE(WaitCalls("KVTR_VRT", callsBefore));
  EXPECT_TRUE(WaitCalls("PWE_VRT", 0));
  ChannelClient late;
  ASSERT_TRUE(late.Connect(vrt::Channel, Ms(10000)));
  late.Send(vrt::Request(1200001, 21));
  EXPECT_TRUE(vrt::WaitMsg(late, [](const Msg& m) { return m.Id == 1200001 && m.Application == 21; }, Ms(20000)));
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(), 0);
}

class VaultrenUnwritableLog : public VaultrenFaults, public ::testing::WithParamInterface<std::string> {};

TEST_P(VaultrenUnwritableLog, ServiceGoesOn) {
  const std::string log = env_->kestrow.Dir() + "/logs";
  const std::string kind = GetParam();
  ASSERT_NO_FATAL_FAILURE(faults::BreakLogFolder(log, "ExceptionVaultren.dny", kind));
  env_->kestrow.SetLogFolder(log);
  // Every run fails, so every run writes to the log.
  env_->SetPeriods("TimerKVTR=1\n");
  TestDatabase::ProcedureControl failing;
  failing.FailText = "simulated failure";
  env_->db->SetProcedure("KVTR_VRT", failing);

  ChannelClient c = Start();
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004 && m.Application == 13; }, Ms(15000)));
  c.Send(vrt::Request(1200000, 5));
  EXPECT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 5; }));
  EXPECT_TRUE(service_->Running());
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, VaultrenUnwritableLog,
                         ::testing::Values("FolderIsAFile", "FileIsAFolder", "DiskFull"));

TEST_F(VaultrenFaults, UnreadablePeriodsFileGivesTheDefaultsAndIsLogged) {
  // A folder where the periods file should be: it can be neither read nor
  // written, whoever runs the service.
  ASSERT_EQ(::mkdir(env_->PeriodsFile().c_str(), 0700), 0);
  ChannelClient c = Start();
  c.Send(vrt::Request(1200000, 13));
  auto st = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 13; });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->RecordCount, 30);
  c.Send(vrt::Request(1200001, 21));
  auto pm = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200001 && m.Application == 21; });
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->Time, 43200);
  EXPECT_TRUE(vrt::WaitLogLine(env_->LogFolder(), [&](const std::string& l) {
    return l.find(env_->PeriodsFile()) != std::string::npos;
  })) << "the unreadable periods file is logged";
  EXPECT_TRUE(service_->Running());
}

}  // namespace
