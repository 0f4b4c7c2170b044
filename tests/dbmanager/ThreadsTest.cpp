// The scheduling module's threads: slow runs never hold up the main thread,
// and a freed module is never reached.
#include "tests/dbmanager/ModuleFixture.h"

using namespace std::chrono_literals;
using vrt::Msg;
using vrt::ModuleTest;

namespace {

// Each call of KVTR_VRT takes that long.
void SlowKvtr(vrt::Environment& env, double seconds) {
  TestDatabase::ProcedureControl slow;
  slow.DelaySeconds = seconds;
  env.db->SetProcedure("KVTR_VRT", slow);
}

// Waits (four seconds at the most) until a worker runs a procedure.
void WaitForAWorker() {
  for (int i = 0; i < 200 && TThreadExecuteProcedure::Running() == 0; ++i) std::this_thread::sleep_for(20ms);
}

TEST_F(ModuleTest, PeriodChangeWhileRunningRestartsTheRowAtOnce) {
  env->SetPeriods("TimerKVTR=1\n");
  SlowKvtr(*env, 3);
  StartModule();
  ChannelClient c = Client();
  InitialStatus(c);
  // Wait until the first run is in progress.
  WaitForAWorker();
  ASSERT_EQ(TThreadExecuteProcedure::Running(), 1);
  c.Send(vrt::Request(1200003, 13, 100));
  auto sp = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 13; });
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->RecordCount, 100);
  EXPECT_EQ(sp->Time, 0);
  EXPECT_TRUE(OnLoop([&] { return module->tmrCronoKVTR.Enabled(); }));
  // The run's end leaves the timer on and reports the status.
  ASSERT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004; }));
  ASSERT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 13; }));
  EXPECT_TRUE(OnLoop([&] { return module->tmrCronoKVTR.Enabled(); }));
}

TEST_F(ModuleTest, SlowProcedureDelaysNoTickNoOtherRowAndNoAnswer) {
  env->SetPeriods("TimerKVTR=1\nTimerPWE=1\n");
  SlowKvtr(*env, 3);
  StartModule();
  ChannelClient c = Client();
  InitialStatus(c);
  WaitForAWorker();
  // While KVTR's run goes on, PWE runs twice and a status request is answered.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004 && m.Application == 16; }, 2500ms));
  c.Send(vrt::Request(1200000, 21));
  ASSERT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 21; }, 1000ms));
  for (const auto& t : c.History()) EXPECT_FALSE(vrt::Decode(t).Id == 1200004 && vrt::Decode(t).Application == 13);
  // The slow run still ends and reports.
  ASSERT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004 && m.Application == 13; }));
}

TEST_F(ModuleTest, WorkerOutlivingTheModuleNeverReachesIt) {
  env->SetPeriods("TimerKVTR=1\n");
  SlowKvtr(*env, 1.5);
  StartModule();
  ChannelClient c = Client();
  InitialStatus(c);
  WaitForAWorker();
  ASSERT_EQ(TThreadExecuteProcedure::Running(), 1);
  EventLoop::Main().Invoke([this] { FreeModule(); });
  EXPECT_EQ(dtmDBManager, nullptr);
  ASSERT_TRUE(TThreadExecuteProcedure::WaitAll(10s));
  // Let any hand-over the worker made run, then check nothing was sent.
  OnLoop([] {});
  c.Send(vrt::Request(1200000, 13));  // dropped: no module
  OnLoop([] {});
  EXPECT_FALSE(c.WaitText(300ms));
}

}  // namespace
