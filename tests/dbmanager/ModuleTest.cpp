// The scheduling module against the test database, with real channel clients.
#include "tests/dbmanager/ModuleFixture.h"
#include "tests/dbmanager/HostNamespaces.h"

#include <algorithm>
#include <array>
#include <cctype>

using namespace std::chrono_literals;
using vrt::Msg;
using vrt::ModuleTest;

namespace {

TEST_F(ModuleTest, ClientGetsFiveStatusesAndRequestsAreAnswered) {
  // No periods file: the defaults.
  StartModule();
  ASSERT_TRUE(OnLoop([&] { return module->Authorized; }));
  // Setting 2108 was read once, with operation "S" and option "B".
  const auto settingCalls = env->db->Calls("PRC_KVTR_SUMARY");
  ASSERT_EQ(settingCalls.size(), 1u);
  EXPECT_EQ(settingCalls[0][0].value_or("<null>"), "S");
  EXPECT_EQ(settingCalls[0][1].value_or("<null>"), "B");
  EXPECT_EQ(settingCalls[0][2].value_or("<null>"), "2108");
  ChannelClient c = Client();
  auto first = InitialStatus(c);
  ASSERT_EQ(first.size(), 5u);
  const int32_t apps[] = {13, 21, 5, 1, 16};
  const int32_t defaults[] = {30, 43200, 86400, 21600, 30};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(first[i].Id, 1200002);
    EXPECT_EQ(first[i].Application, apps[i]);
    EXPECT_EQ(first[i].RecordCount, defaults[i]);
  }

  // The file changed outside the service: a status request takes it up.
  env->SetPeriods("TimerQY=0x3C\nTimerRHU=$3C\nTimerPWE=abc\n");
  c.Send(vrt::Request(1200000, 5));
  auto st = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 5; });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->RecordCount, 60);
  EXPECT_EQ(OnLoop([&] { return module->Period[2]; }), 60);

  c.Send(vrt::Request(1200001, 1));
  auto pm = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200001; });
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->Application, 1);
  EXPECT_EQ(pm->Time, 60);
  EXPECT_EQ(OnLoop([&] { return module->Period[3]; }), 60);

  // A period change: written into VRTX, the row restarted from 0.
  c.Send(vrt::Request(1200003, 21, 600));
  auto sp = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 21; });
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->RecordCount, 600);
  EXPECT_EQ(sp->Time, 0);
  EXPECT_EQ(vrt::Slurp(env->PeriodsFile()),
            "[Other]\nTimerKVTR=9\n[VRTX]\nTimerQY=0x3C\nTimerRHU=$3C\nTimerPWE=abc\nTimerZOLN=600\n");

  // An unknown application id reads as period 0 and count 0 and changes nothing.
  c.Send(vrt::Request(1200000, 99));
  auto unknown = vrt::WaitMsg(c, [](const Msg& m) { return m.Application == 99; });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->RecordCount, 0);
  EXPECT_EQ(unknown->Time, 0);
}

// Periods long enough that no row runs while a test talks to the module.
const char* const NoRunPeriods = "TimerKVTR=1000\nTimerZOLN=1000\nTimerQY=1000\nTimerRHU=1000\nTimerPWE=1000\n";

TEST_F(ModuleTest, TextsThatAreNoRequestGetNoAnswer) {
  env->SetPeriods(NoRunPeriods);
  const std::string periods = vrt::Slurp(env->PeriodsFile());
  StartModule();
  ChannelClient c = Client();
  InitialStatus(c);
  const int32_t periodsBefore = OnLoop([&] { return module->Period[0]; });
  // One bounded log line each or nothing, and no answer: the next text on
  // the channel answers the request sent after them.
  const std::string longJunk(5000, 'x');
  c.Send("not xml " + longJunk + "\nsecond line");
  c.Send(vrt::Request(1200002, 13));
  c.Send(vrt::Request(1200004, 13));
  c.Send("<Message><Data><Action><Application>13</Application></Action></Data></Message>");
  c.Send(vrt::Request(1200005, 13, 5));
  c.Send("<Message><Data><Action ID=\"1200000\"><Application>KVTR</Application></Action></Data></Message>");
  c.Send(vrt::Request(1200001, 16));
  auto next = c.Collect(1, 8000ms);
  ASSERT_EQ(next.size(), 1u);
  const Msg answer = vrt::Decode(next[0]);
  EXPECT_EQ(answer.Id, 1200001) << next[0];
  EXPECT_EQ(answer.Application, 16) << next[0];
  EXPECT_EQ(vrt::Slurp(env->PeriodsFile()), periods);
  EXPECT_EQ(OnLoop([&] { return module->Period[0]; }), periodsBefore);
  for (const auto& line : vrt::LogLines(env->LogFolder())) {
    EXPECT_LE(line.size(), 320u) << line;
    EXPECT_EQ(line.find("second line"), std::string::npos);
  }
}

TEST_F(ModuleTest, DueRowRunsItsProcedureAndReportsResultThenStatus) {
  env->SetPeriods("TimerKVTR=2\n");
  TestDatabase::ProcedureControl ctl;
  ctl.Status = 7;
  ctl.ElapsedTime = 12;
  ctl.ComponentErr = "comp";
  ctl.OraCode = -1017;
  ctl.OraMsg = "ORA-01017 <denied>";
  env->db->SetProcedure("KVTR_VRT", ctl);
  StartModule();
  ChannelClient c = Client();
  ASSERT_EQ(InitialStatus(c).size(), 5u);

  // Two runs, and nothing else on the channel: each run's result, then the
  // row's status with the count started afresh.
  std::vector<Msg> seen;
  for (const auto& t : c.Collect(4, 15000ms)) seen.push_back(vrt::Decode(t));
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].Text);
    EXPECT_EQ(seen[i].Application, 13);
    if (i % 2 == 0) {
      EXPECT_EQ(seen[i].Id, 1200004);
      EXPECT_EQ(seen[i].Status, 7);
      EXPECT_EQ(seen[i].Elapsed, 12);
      EXPECT_EQ(seen[i].Error, "comp");
      EXPECT_EQ(seen[i].Code, -1017);
      EXPECT_EQ(seen[i].MSG, "ORA-01017 <denied>");
    } else {
      EXPECT_EQ(seen[i].Id, 1200002);
      EXPECT_EQ(seen[i].RecordCount, 2);
      EXPECT_EQ(seen[i].Time, 0);
    }
  }
  auto calls = env->db->Calls("KVTR_VRT");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0][0].value_or("<null>"), "0");
  EXPECT_EQ(calls[0][1].value_or("<null>"), vrt::HostName());
  EXPECT_TRUE(env->db->Calls("ZOL_VRT").empty());
}

TEST_F(ModuleTest, FailedExecutionAndMissingOutputAreLoggedAndReported) {
  env->SetPeriods("TimerKVTR=1\nTimerPWE=1\n");
  TestDatabase::ProcedureControl failing;
  failing.FailText = "maintenance exploded";
  env->db->SetProcedure("KVTR_VRT", failing);
  // PWE_VRT without the output O_COMPONENT_ERR.
  env->db->Exec(
      "DROP PROCEDURE PWE_VRT;"
      "CREATE PROCEDURE PWE_VRT(IN i_type VARCHAR(50), IN i_value VARCHAR(255), OUT O_STATUS INT,"
      " OUT O_ELAPSED_TIME INT) SET O_STATUS = 4, O_ELAPSED_TIME = 9");
  StartModule();
  ChannelClient c = Client();

  auto kvtr = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004 && m.Application == 13; });
  ASSERT_TRUE(kvtr);
  EXPECT_EQ(kvtr->Status, 0);
  EXPECT_EQ(kvtr->Elapsed, 0);
  EXPECT_EQ(kvtr->Code, 0);
  EXPECT_EQ(kvtr->Error, "");
  EXPECT_EQ(kvtr->MSG, "");
  auto line = vrt::WaitLogLine(env->LogFolder(), [](const std::string& l) {
    return l.rfind("DB StoredPro KVTR_VRT Execute: ", 0) == 0;
  });
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("maintenance exploded"), std::string::npos) << *line;

  auto pwe = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004 && m.Application == 16; });
  ASSERT_TRUE(pwe);
  EXPECT_EQ(pwe->Status, 4);
  EXPECT_EQ(pwe->Elapsed, 9);
  EXPECT_EQ(pwe->Error, "");
  EXPECT_EQ(pwe->Code, 0);
  auto values = vrt::WaitLogLine(env->LogFolder(), [](const std::string& l) {
    return l.rfind("DB StoredPro PWE_VRT Values: ", 0) == 0;
  });
  ASSERT_TRUE(values);
  EXPECT_NE(values->find("O_COMPONENT_ERR"), std::string::npos) << *values;
  // Both rows are re-armed and run again.
  EXPECT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004 && m.Application == 13; }));
  EXPECT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004 && m.Application == 16; }));
}

TEST_F(ModuleTest, MissingProcedureReArmsTheRow) {
  env->SetPeriods("TimerKVTR=1\n");
  env->db->Exec("DROP PROCEDURE KVTR_VRT");
  StartModule();
  ChannelClient c = Client();
  InitialStatus(c);
  // Tried again a period later: two failed preparations, each followed by
  // the row's status and no procedure result.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 13; }));
  for (const auto& t : c.History()) EXPECT_NE(vrt::Decode(t).Id, 1200004);
  EXPECT_TRUE(vrt::WaitLogLine(env->LogFolder(),
                               [](const std::string& l) { return l.find("KVTR_VRT") != std::string::npos; }));
}

TEST_F(ModuleTest, CodeFiveLogsItsMessageAndEndsTheLoopAtTheNextDueTick) {
  env->SetPeriods("TimerKVTR=1\n");
  TestDatabase::ProcedureControl ctl;
  ctl.OraCode = 5;
  ctl.OraMsg = "ORA-00005 shut down requested";
  env->db->SetProcedure("KVTR_VRT", ctl);
  StartModule();
  ChannelClient c = Client();
  auto result = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Code, 5);
  EXPECT_EQ(result->MSG, "ORA-00005 shut down requested");
  ASSERT_TRUE(vrt::WaitLogLine(env->LogFolder(), [](const std::string& l) {
    return l == "ORA-00005 shut down requested";
  }));
  // The row is re-armed; its next due tick ends the loop.
  ASSERT_TRUE(LoopEndedWithin(10s));
  loopRunning = false;
  EXPECT_TRUE(module->StopRequested);
}

TEST_F(ModuleTest, TickCountsToThePeriodThenStartsTheRun) {
  StartModule();
  // All in one loop task, so that no real tick comes between the calls.
  struct Seen {
    int32_t counts[3];
    bool onBeforeDue, onAfterDue;
    int workersAfterDue;
    int32_t zeroPeriodCount, negativePeriodCount, saturatedCount;
  };
  Seen s = OnLoop([&] {
    Seen r{};
    module->Period[0] = 3;
    module->Elapsed[0] = 0;
    for (int i = 0; i < 3; ++i) {
      if (i == 2) r.onBeforeDue = module->tmrCronoKVTR.Enabled();
      module->tmrCronoKVTRTimer(nullptr);
      r.counts[i] = module->Elapsed[0];
    }
    r.onAfterDue = module->tmrCronoKVTR.Enabled();
    r.workersAfterDue = TThreadExecuteProcedure::Running();
    // A period of 0 or less is never reached: the count keeps rising, and
    // stops at the largest value.
    module->Period[1] = 0;
    module->Elapsed[1] = 0;
    module->tmrCronoZOLNTimer(nullptr);
    r.zeroPeriodCount = module->Elapsed[1];
    module->Period[2] = -5;
    module->Elapsed[2] = 7;
    module->tmrCronoQYTimer(nullptr);
    r.negativePeriodCount = module->Elapsed[2];
    module->Period[3] = 0;
    module->Elapsed[3] = INT32_MAX;
    module->tmrCronoRHUTimer(nullptr);
    r.saturatedCount = module->Elapsed[3];
    return r;
  });
  EXPECT_EQ(s.counts[0], 1);
  EXPECT_EQ(s.counts[1], 2);
  EXPECT_TRUE(s.onBeforeDue);
  // The third tick makes the row due: count 0, timer off, run started.
  EXPECT_EQ(s.counts[2], 0);
  EXPECT_FALSE(s.onAfterDue);
  EXPECT_EQ(s.workersAfterDue, 1);
  EXPECT_EQ(s.zeroPeriodCount, 1);
  EXPECT_EQ(s.negativePeriodCount, 8);
  EXPECT_EQ(s.saturatedCount, INT32_MAX);
}

TEST_F(ModuleTest, PeriodChangeRestartsItsRowsIntervalAndAnUnknownIdNothing) {
  env->SetPeriods(NoRunPeriods);
  StartModule();
  struct Seen {
    std::string fileBefore, fileAfterUnknown;
    int32_t countsAfterUnknown[5];
    int32_t countAfterChange;
  };
  Seen s = OnLoop([&] {
    Seen r{};
    // Every row's next tick falls due while the loop is held here.
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 5; ++i) module->Elapsed[i] = 10 + i;
    r.fileBefore = vrt::Slurp(env->PeriodsFile());
    module->WriteTimerPeriod(7, 5);
    r.fileAfterUnknown = vrt::Slurp(env->PeriodsFile());
    for (int i = 0; i < 5; ++i) r.countsAfterUnknown[i] = module->Elapsed[i];
    module->WriteTimerPeriod(13, 100);
    r.countAfterChange = module->Elapsed[0];
    return r;
  });
  EXPECT_EQ(s.fileAfterUnknown, s.fileBefore) << "an id that is none of the five writes nothing";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.countsAfterUnknown[i], 10 + i) << "row " << i;
  EXPECT_EQ(s.countAfterChange, 0);
  // The ticks that fell due run together once the loop is free; a restarted
  // timer's is dropped, its next tick a full interval after the change.
  std::array<int32_t, 5> counts{};
  for (int i = 0; i < 500; ++i) {
    counts = OnLoop([&] {
      std::array<int32_t, 5> c{};
      for (int r = 0; r < 5; ++r) c[r] = module->Elapsed[r];
      return c;
    });
    if (counts[1] != 11) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counts[0], 0) << "the changed row's interval was not restarted";
  for (int r = 1; r < 5; ++r) EXPECT_EQ(counts[r], 11 + r) << "row " << r << " lost its due tick";
}

TEST_F(ModuleTest, StatusAndPeriodMessagesStoreThePeriodTheySend) {
  env->SetPeriods(NoRunPeriods);
  StartModule();
  using Sender = void (*)(TdtmDBManager&, int32_t app, int32_t period);
  const Sender status = [](TdtmDBManager& m, int32_t app, int32_t p) { m.SendTimerStatus(app, p, 7); };
  const Sender period = [](TdtmDBManager& m, int32_t app, int32_t p) { m.SendTimerPeriod(app, p); };
  struct Case {
    const char* what;
    Sender send;
    int32_t app, value;
    int row;  // -1: no row changes
  } cases[] = {
      {"status", status, 13, 45, 0},   {"status", status, 16, -3, 4},  {"period", period, 21, 43201, 1},
      {"period", period, 1, 0, 3},     {"status", status, 99, 10, -1}, {"period", period, 7, 11, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " for " + std::to_string(c.app));
    auto periods = OnLoop([&] {
      c.send(*module, c.app, c.value);
      return std::vector<int32_t>(module->Period, module->Period + 5);
    });
    for (int r = 0; r < 5; ++r) EXPECT_EQ(periods[r], r == c.row ? c.value : 1000) << "row " << r;
    OnLoop([&] { std::fill(module->Period, module->Period + 5, 1000); });
  }
}

// A failure at the connection or the host check: logged, the start refused,
// and still the channel opens and the timers start.
class ModuleStartFailureTest : public ModuleTest {
 protected:
  void ExpectRefusedButRunning(const std::string& logged) {
    StartModule();
    EXPECT_FALSE(OnLoop([&] { return module->Authorized; }));
    EXPECT_TRUE(OnLoop([&] {
      return module->tmrCronoKVTR.Enabled() && module->tmrCronoZOLN.Enabled() && module->tmrCronoQY.Enabled() &&
             module->tmrCronoRHU.Enabled() && module->tmrCronoPWE.Enabled();
    }));
    ChannelClient c = Client();
    EXPECT_EQ(InitialStatus(c).size(), 5u);
    auto lines = vrt::LogLines(env->LogFolder());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(logged), std::string::npos) << lines[0];
  }
};

TEST_F(ModuleStartFailureTest, DatabaseDown) {
  // A port nothing listens on.
  env->kestrow.SetConnectionString("User ID=u;Password=p;Data Source=127.0.0.1,1;Initial Catalog=x");
  ExpectRefusedButRunning("");
}

TEST_F(ModuleStartFailureTest, HostSettingUnreadable) {
  env->db->Exec("DROP PROCEDURE PRC_KVTR_SUMARY");
  ExpectRefusedButRunning("PRC_KVTR_SUMARY");
}

// ---------------------------------------------------------------------------
// The database lost at a due tick.

class ModuleDatabaseDownTest : public ModuleTest {
 protected:
  std::unique_ptr<TestDatabase> MakeDatabase() override { return TestDatabase::Private(); }
};

TEST_F(ModuleDatabaseDownTest, LostDatabaseSkipsTheRunAndRetriesAPeriodLater) {
  env->SetPeriods("TimerKVTR=2\n");
  StartModule();
  ChannelClient c = Client();
  InitialStatus(c);
  env->db->Kill();
  for (int attempt = 0; attempt < 2; ++attempt)
    ASSERT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 13; }));
  for (const auto& t : c.History()) EXPECT_NE(vrt::Decode(t).Id, 1200004);
  EXPECT_EQ(TThreadExecuteProcedure::Running(), 0);
  auto lines = vrt::LogLines(env->LogFolder());
  EXPECT_GE(lines.size(), 2u);
  // Back again: the next due tick reconnects and runs.
  env->db->Restart();
  ASSERT_TRUE(vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200004 && m.Application == 13; }, 10s));
}

TEST_F(ModuleDatabaseDownTest, EachFailedReconnectionLogsOneLine) {
  env->SetPeriods(NoRunPeriods);
  StartModule();
  ChannelClient c = Client();
  InitialStatus(c);
  env->db->Kill();
  const auto counts = OnLoop([&] {
    std::vector<size_t> n{vrt::LogLines(env->LogFolder()).size()};
    for (int attempt = 0; attempt < 2; ++attempt) {
      module->RunSummaryProcedure("KVTR_VRT", 13);
      n.push_back(vrt::LogLines(env->LogFolder()).size());
    }
    return n;
  });
  EXPECT_EQ(counts, (std::vector<size_t>{0, 1, 2}));
  // Each attempt sends the row's status, and no result.
  for (const auto& t : c.Collect(2, 8000ms)) {
    EXPECT_EQ(vrt::Decode(t).Id, 1200002) << t;
    EXPECT_EQ(vrt::Decode(t).Application, 13) << t;
  }
}

// ---------------------------------------------------------------------------
// Designated host.

TEST_F(ModuleTest, AnotherDesignatedHostRefusesWithoutChannelOrTimers) {
  env->SetHost("0", "some-other-host");
  StartModule();
  EXPECT_FALSE(OnLoop([&] { return module->Authorized; }));
  EXPECT_FALSE(OnLoop([&] { return module->tmrCronoKVTR.Enabled() || module->tmrCronoPWE.Enabled(); }));
  EXPECT_EQ(OnLoop([&] { return module->GetServerValue(); }), "some-other-host");
  auto lines = vrt::LogLines(env->LogFolder());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Serve Name  some-other-host ... No Authorization..!");
  ChannelClient c;
  EXPECT_FALSE(c.Connect(vrt::Channel, 300ms));
}

TEST_F(ModuleTest, HostTable) {
  StartModule();
  const std::string name = vrt::HostName();
  // The address is chosen as the host-address tests show; here it is only
  // compared.
  const std::string ip = OnLoop([&] { return module->GetHostIdentity("1"); });
  if (ip.empty()) GTEST_SKIP() << "this host has no IPv4 address";
  std::string otherCase = name;
  for (char& ch : otherCase) ch = static_cast<char>(std::isupper(static_cast<unsigned char>(ch)) ? std::tolower(ch) : std::toupper(ch));
  struct Case {
    std::string kind, value;
    bool accepted;
    std::string logged;  // "" when nothing
  } cases[] = {
      {"0", name, true, ""},
      {"0", "  " + name + "\t", true, ""},
      {"0", "other-host", false, "Serve Name  other-host ... No Authorization..!"},
      // The refusal carries the value as stored, blanks and all.
      {"0", " other-host\t", false, "Serve Name   other-host\t ... No Authorization..!"},
      {"1", " 10.255.255.1 ", false, " IP Name   10.255.255.1  ... No Authorization..!"},
      // Case counts (a name without letters cannot show it).
      {"0", otherCase, otherCase == name, otherCase == name ? "" : "Serve Name  " + otherCase + " ... No Authorization..!"},
      {"0", ip, false, "Serve Name  " + ip + " ... No Authorization..!"},
      {"1", ip, true, ""},
      {"1", "10.255.255.1", false, " IP Name  10.255.255.1 ... No Authorization..!"},
      {"1", name, false, " IP Name  " + name + " ... No Authorization..!"},
      {"7", "anything", true, ""},
      {"-3", "anything", true, ""},
      {"0", "   ", true, ""},
      {"1", "", true, ""},
      // A kind with a leading zero compares the address with the value.
      {"00", name, false, "Serve Name  " + name + " ... No Authorization..!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " / " + c.value);
    size_t before = vrt::LogLines(env->LogFolder()).size();
    bool ok = OnLoop([&] {
      module->SetServerKind(c.kind);
      module->SetServerValue(c.value);
      return module->CheckServerAuthorization();
    });
    EXPECT_EQ(ok, c.accepted);
    auto lines = vrt::LogLines(env->LogFolder());
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.logged);
    }
  }
  // Blank or no number: the conversion fails and the check raises, also for
  // a kind with a blank after it, whatever the value.
  for (const char* kind : {"", " ", "x1", "1 ", "0\t"}) {
    SCOPED_TRACE(kind);
    bool raised = OnLoop([&] {
      module->SetServerKind(kind);
      module->SetServerValue(kind[0] == '1' ? ip : name);
      try {
        module->CheckServerAuthorization();
        return false;
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), std::string("'") + kind + "' is not a valid integer value");
        return true;
      }
    });
    EXPECT_TRUE(raised);
  }
}

// With kind 1, a host whose address cannot be found is accepted: a host of
// its own with no network and a name that no hosts line knows.
TEST_F(ModuleTest, FailedAddressLookupAccepts) {
  std::string why;
  const pid_t pid = vrt::ForkAsHost(
      {"vaultren-nowhere", "127.0.0.1 localhost\n", true}, env->kestrow.Dir(),
      [] {
        TdtmDBManager m;  // its connection fails here: no network
        if (!m.GetHostIdentity("1").empty()) return 3;
        m.SetServerKind("1");
        m.SetServerValue("192.0.2.250");
        return m.CheckServerAuthorization() ? 0 : 1;
      },
      why);
  if (pid < 0) GTEST_SKIP() << "cannot make a host of its own here (namespaces need root): " << why;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 3) << "the lookup found an address";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "refused";
  for (const auto& line : vrt::LogLines(env->LogFolder())) EXPECT_EQ(line.find("IP Name"), std::string::npos) << line;
}

TEST_F(ModuleTest, FailedPeriodWriteKeepsTheOldPeriod) {
  env->kestrow.SetSettingsFolder(env->kestrow.Dir() + "/missing");
  StartModule();
  ChannelClient c = Client();
  InitialStatus(c);
  c.Send(vrt::Request(1200003, 21, 600));
  auto sp = vrt::WaitMsg(c, [](const Msg& m) { return m.Id == 1200002 && m.Application == 21; });
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->RecordCount, 43200);
  auto lines = vrt::LogLines(env->LogFolder());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Unable to write to " + env->kestrow.Dir() + "/missing/rhusettings.ini");
}

TEST_F(ModuleTest, MissingSettingRefusesTheStart) {
  env->db->Exec("DELETE FROM CONFIGURACION WHERE SETID = 2108");
  StartModule();
  EXPECT_FALSE(OnLoop([&] { return module->Authorized; }));
  auto lines = vrt::LogLines(env->LogFolder());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "'' is not a valid integer value");
}

}  // namespace

namespace {

// An endpoint that tells when it is freed.
class WatchedEndpoint : public TDBManagerServicePipe {
 public:
  explicit WatchedEndpoint(bool& freed) : freed_(freed) {}
  ~WatchedEndpoint() override { freed_ = true; }

 private:
  bool& freed_;
};

TEST_F(ModuleTest, StartNeverFreesAnEndpoint) {
  bool freed = false;
  auto* earlier = new WatchedEndpoint(freed);
  ServicePipe = earlier;
  StartModule();
  EXPECT_NE(OnLoop([] { return ServicePipe; }), earlier);
  EXPECT_FALSE(freed);
  if (!freed) OnLoop([&] { delete earlier; });
}

}  // namespace
