// The services' costs, measured side by side in one run against real
// servers on this machine (test MariaDB, a native SMTP sink on loopback):
//
//   quorin_bench [--mails N] [--idle SECONDS] [--ticks SECONDS]
//
// Dispatch: N queued mails sent by the courivex program in one cycle asked
//   for through quorin-pipe (request to cycle-end message), against a bare
//   sender making the same N SMTP sessions with the same sending code and no
//   database or channel.
// Idle: each service left alone; CPU seconds per minute and resident memory.
// Ticks: vaultren with a 3 s procedure every 5 s on one row; the other rows'
//   runs against their periods.
// Prints one table; the exit status is 0 whatever the figures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Mail/Class/UCatalogueMails_72.h"
#include "foundation/DBManagerClass.h"
#include "platform/db/Query.h"
#include "Mail/Class/UClassStandartMail_72.h"
#include "platform/text/StringList.h"
#include "tests/faults/FaultSupport.h"
#include "tests/support/ChannelClient.h"
#include "tests/support/KestrowFixture.h"
#include "tests/support/SmtpServer.h"
#include "tests/support/TestDatabase.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using faults::Child;
using faults::Ms;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = faults::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

long StatusKb(pid_t pid, const char* key) {
  std::istringstream in(faults::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return 0;
}

struct Row {
  std::string measure, result, target;
};
std::vector<Row> table;

void Add(const std::string& m, const std::string& r, const std::string& t = "") { table.push_back({m, r, t}); }

std::string Fixed(double v, int digits = 2) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

const char* const MailBody = "Estimado cliente,\r\nAdjuntamos el aviso de su factura.\r\nSaludos\r\n";

// ------------------------------------------------------------------ dispatch

void Dispatch(int mails) {
  auto db = TestDatabase::Create();
  faults::BareSmtpServer sink;

  // The bare sender: the same sending code, one connection per mail.
  double bare = 0, bareCpu = 0;
  {
    TStringList body;
    body.SetText(MailBody);
    // This thread's CPU only: the sink runs in this process too.
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto t0 = Clock::now();
    int ok = 0;
    for (int i = 0; i < mails; ++i) {
      TStandartMail m;
      m.SetBody(&body);
      m.SetSender("avisos@example.test");
      m.SetReceiver("r" + std::to_string(i) + "@example.test");
      m.SetSubject("Aviso");
      m.SetServer("127.0.0.1");
      m.SetProtocol(1);
      m.SetPort(sink.Port());
      ok += MailsCatalogue()->SendMailBySMTP(m) ? 1 : 0;
    }
    bare = Seconds(Clock::now() - t0);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    bareCpu = double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) / 1e9;
    if (ok != mails) std::cerr << "bare sender: " << mails - ok << " mails failed\n";
  }

  std::string sql;
  for (int i = 0; i < mails; ++i)
    sql += "INSERT INTO MAIL (STATUS, BODY, SENDER, RECEIVER, SUBJECT, CATEGORY, FL_STR_SERVER, FL_INT_PROTOCOL, "
           "FL_INT_FORMAT, fl_int_port, fl_str_user_account, fl_str_user_password, fl_int_ssl) VALUES (1, '" +
           std::string("Estimado cliente,\\r\\nAdjuntamos el aviso de su factura.\\r\\nSaludos\\r\\n") +
           "', 'avisos@example.test', 'c" + std::to_string(i) + "@example.test', 'Aviso', 'Factura', '127.0.0.1', 1, 0, '" +
           std::to_string(sink.Port()) + "', '', '', 0);\n";
  db->Exec(sql);

  KestrowFixture kestrow;
  kestrow.SetEngine(TestDatabase::Engine());
  kestrow.SetConnectionString(db->ConnectionString());
  const std::string dir = kestrow.Dir();
  ::setenv("QUORIN_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("QUORIN_EVENT_LOG", (dir + "/events.log").c_str(), 1);
  Child service(COURIVEX_PATH, {"/startedbyscm:0123ABCD-89ABCDEF-MailerQuorin"}, dir + "/courivex");
  {
    ChannelClient c;
    if (!c.Connect("Quorin.Mailer.Service", Ms(15000))) {
      std::cerr << "courivex did not come up\n";
      return;
    }
  }

  // quorin-pipe asks for the cycle; its output is read as it comes.
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_addclose(&files, out[0]);
  const std::string request =
      "<Message><Header><Source>1000</Source><Destination>1100</Destination></Header><Data><Action "
      "ID=\"1100000\"/></Data></Message>";
  std::vector<std::string> args{QUORIN_PIPE_PATH, "Quorin.Mailer.Service", "--xml", "--send", request, "--timeout", "600"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double cpu0 = CpuSeconds(service.Pid());
  const auto t0 = Clock::now();
  pid_t tool = -1;
  posix_spawn(&tool, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(out[1]);
  std::string buf;
  char chunk[65536];
  bool ended = false;
  while (!ended) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, std::size_t(n));
    ended = buf.find("ID=\"1100006\"") != std::string::npos;
  }
  const double courivex = Seconds(Clock::now() - t0);
  const double courivexCpu = CpuSeconds(service.Pid()) - cpu0;
  ::kill(tool, SIGTERM);
  ::waitpid(tool, nullptr, 0);
  ::close(out[0]);
  const long hwm = StatusKb(service.Pid(), "VmHWM:");
  service.Signal(SIGTERM);
  service.Wait();

  const std::string sent = db->Scalar("SELECT COUNT(*) FROM MAIL WHERE STATUS = 2");

  // What one mail's status write costs by itself: the same kind of statement
  // through the same database layer, once per mail. Each write changes its
  // row (2 to 3, after the count above), so each commit is as durable as the
  // cycle's own.
  double writes = 0;
  try {
    TDBManager::Connect(db->ConnectionString(), TestDatabase::Engine());
    const auto w0 = Clock::now();
    for (int i = 1; i <= mails; ++i) {
      std::unique_ptr<TQuery> query = TDBManager::CreateQuery();
      TDBManager::SetSQL(query.get(), "UPDATE MAIL SET STATUS = 3 WHERE IDMAIL = " + std::to_string(i));
      TDBManager::ExecuteQuery(query.get());
    }
    writes = Seconds(Clock::now() - w0);
    TDBManager::FreeInstance();
  } catch (const std::exception& e) {
    std::cerr << "status writes: " << e.what() << "\n";
  }
  Add("Dispatch, " + std::to_string(mails) + " mails",
      Fixed(courivex) + " s against " + Fixed(bare) + " s for the bare sender: " + Fixed(courivex / bare) + "x",
      "1.25x");
  Add("Dispatch CPU", Fixed(courivexCpu) + " s (courivex) against " + Fixed(bareCpu) + " s (bare sender)");
  Add("Status writes alone, " + std::to_string(mails) + " rows", Fixed(writes) + " s (" +
      Fixed(writes * 1000.0 / mails, 3) + " ms per mail, against " + Fixed(bare * 1000.0 / mails, 3) +
      " ms per bare SMTP session)");
  Add("Dispatch peak RSS", Fixed(hwm / 1024.0, 1) + " MB");
  Add("Every row STATUS 2", sent == std::to_string(mails) ? "yes" : "no: " + sent + " of " + std::to_string(mails),
      "yes");
  if (!ended) std::cerr << "the cycle-end message never came\n";
}

// ---------------------------------------------------------------------- idle

void SetVaultrenHost(TestDatabase& db) {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  db.Exec(std::string("UPDATE CONFIGURACION SET SETVALUE = '") + host + "', AUX = '0' WHERE SETID = 2108");
}

void IdleOne(const std::string& name, const std::string& program, const std::string& arg, const std::string& channel,
             int seconds, KestrowFixture& kestrow) {
  const std::string dir = kestrow.Dir();
  ::setenv("QUORIN_RUNTIME_DIR", dir.c_str(), 1);
  Child service(program, {arg}, dir + "/" + name);
  ChannelClient c;
  if (!c.Connect(channel, Ms(15000))) {
    std::cerr << name << " did not come up\n";
    return;
  }
  c.Close();
  const double cpu0 = CpuSeconds(service.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds(service.Pid()) - cpu0;
  const long rss = StatusKb(service.Pid(), "VmRSS:");
  Add("Idle " + name + ", " + std::to_string(seconds) + " s",
      Fixed(cpu * 60.0 / seconds, 3) + " CPU-s per minute, " + Fixed(rss / 1024.0, 1) + " MB",
      "< 0.5 CPU-s/min, < 20 MB");
  service.Signal(SIGTERM);
  service.Wait();
}

void Idle(int seconds) {
  auto db = TestDatabase::Create();
  SetVaultrenHost(*db);
  KestrowFixture kestrow;
  kestrow.SetEngine(TestDatabase::Engine());
  kestrow.SetConnectionString(db->ConnectionString());
  std::thread courivex([&] {
    IdleOne("Courivex", COURIVEX_PATH, "/startedbyscm:0123ABCD-89ABCDEF-MailerQuorin", "Quorin.Mailer.Service",
            seconds, kestrow);
  });
  courivex.join();
  IdleOne("Vaultren", VAULTREN_PATH, "/startedbyscm:0123ABCD-89ABCDEF-DBManagerQuorin", "Quorin.VRT.Service", seconds,
          kestrow);
}

// --------------------------------------------------------------------- ticks

void Ticks(int seconds) {
  auto db = TestDatabase::Create();
  SetVaultrenHost(*db);
  TestDatabase::ProcedureControl slow;
  slow.DelaySeconds = 3;
  db->SetProcedure("KVTR_VRT", slow);
  KestrowFixture kestrow;
  kestrow.SetEngine(TestDatabase::Engine());
  kestrow.SetConnectionString(db->ConnectionString());
  const std::map<std::string, int> periods{
      {"KVTR_VRT", 5}, {"ZOL_VRT", 1}, {"TIV_VRT", 2}, {"RHU_VRT", 3}, {"PWE_VRT", 4}};
  std::ofstream(kestrow.SettingsFolder() + "/rhusettings.ini")
      << "[VRTX]\nTimerKVTR=5\nTimerZOLN=1\nTimerQY=2\nTimerRHU=3\nTimerPWE=4\n";
  const std::string dir = kestrow.Dir();
  ::setenv("QUORIN_RUNTIME_DIR", dir.c_str(), 1);
  Child service(VAULTREN_PATH, {"/startedbyscm:0123ABCD-89ABCDEF-DBManagerQuorin"}, dir + "/vaultren");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  service.Signal(SIGTERM);
  service.Wait();

  // Call times of each procedure, in seconds.
  double worst = 0;
  std::string worstRow;
  int lost = 0;
  std::string runs;
  for (const auto& [proc, period] : periods) {
    auto rows = db->Query("SELECT UNIX_TIMESTAMP(CALLED_AT) FROM CALL_LOG WHERE PROC_NAME = '" + proc +
                          "' ORDER BY ID");
    std::vector<double> t;
    for (const auto& r : rows) t.push_back(std::atof(r[0].value_or("0").c_str()));
    runs += (runs.empty() ? "" : ", ") + proc + " " + std::to_string(t.size());
    if (proc == "KVTR_VRT" || t.size() < 2) continue;
    // Each run is due one period after the one before.
    for (std::size_t i = 1; i < t.size(); ++i) {
      const double late = t[i] - t[i - 1] - period;
      if (late > worst) worst = late, worstRow = proc;
    }
    const int expected = int((t.back() - t.front()) / period) + 1;
    lost += std::max(0, expected - int(t.size()));
  }
  Add("Ticks, " + std::to_string(seconds) + " s, 3 s procedure every 5 s",
      "worst lateness " + Fixed(worst, 3) + " s (" + (worstRow.empty() ? "-" : worstRow) + "), " +
          std::to_string(lost) + " ticks lost",
      "< 1 s late, none lost");
  Add("Runs per row", runs);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int mails = 1000, idle = 60, ticks = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--mails") mails = v;
    else if (a == "--idle") idle = v;
    else if (a == "--ticks") ticks = v;
  }
  ::unsetenv("NOTIFY_SOCKET");
  if (mails > 0) Dispatch(mails);
  if (idle > 0) Idle(idle);
  if (ticks > 0) Ticks(ticks);

  std::size_t w0 = 7, w1 = 6;
  for (const auto& r : table) w0 = std::max(w0, r.measure.size()), w1 = std::max(w1, r.result.size());
  std::printf("| %-*s | %-*s | %s\n", int(w0), "Measure", int(w1), "Result", "Target |");
  std::printf("|%s|%s|---|\n", std::string(w0 + 2, '-').c_str(), std::string(w1 + 2, '-').c_str());
  for (const auto& r : table)
    std::printf("| %-*s | %-*s | %s |\n", int(w0), r.measure.c_str(), int(w1), r.result.c_str(), r.target.c_str());
  return 0;
}
