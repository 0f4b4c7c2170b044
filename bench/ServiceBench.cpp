// The services' costs, measured side by side in one run against real
// servers on this machine (test MariaDB, the benchmark's SMTP sink on
// loopback):
//
//   quorin_bench [--mails N,N...] [--traced N] [--idle SECONDS] [--ticks SECONDS]
//       defaults: --mails 1000,5000 --traced 200 --idle 60 --ticks 120
//
// Dispatch, at each size, with a sink that answers at once and with one that
//   answers 2 ms later (a server across a network): the queued mails sent by
//   the courivex program in one cycle asked for through quorin-pipe (request
//   to cycle-end message), by a bare sender making the same SMTP sessions
//   with the same sending code and no database or channel, and by the plain
//   dispatcher of bench/plain_dispatcher.py (Python smtplib and pymysql);
//   ratio courivex / plain dispatcher, CPU and peak memory.
// System calls per mail: strace -c -f over a short run of each (--traced).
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
#include "bench/BenchSmtpSink.h"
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

void QueueMails(TestDatabase& db, int mails, int port) {
  std::string sql;
  for (int i = 0; i < mails; ++i)
    sql += "INSERT INTO MAIL (STATUS, BODY, SENDER, RECEIVER, SUBJECT, CATEGORY, FL_STR_SERVER, FL_INT_PROTOCOL, "
           "FL_INT_FORMAT, fl_int_port, fl_str_user_account, fl_str_user_password, fl_int_ssl) VALUES (1, '" +
           std::string("Estimado cliente,\\r\\nAdjuntamos el aviso de su factura.\\r\\nSaludos\\r\\n") +
           "', 'avisos@example.test', 'c" + std::to_string(i) + "@example.test', 'Aviso', 'Factura', '127.0.0.1', 1, 0, '" +
           std::to_string(port) + "', '', '', 0);\n";
  db.Exec(sql);
}

bool AllSent(TestDatabase& db, int mails, const std::string& who) {
  const std::string sent = db.Scalar("SELECT COUNT(*) FROM MAIL WHERE STATUS = 2");
  if (sent == std::to_string(mails)) return true;
  std::cerr << who << ": " << sent << " of " << mails << " rows have STATUS 2\n";
  return false;
}

// Calls in the summary of strace -c (its "total" line), -1 when none.
long StraceCalls(const std::string& file) {
  std::istringstream in(faults::ReadFile(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" total") == std::string::npos) continue;
    std::istringstream f(line);
    std::string percent, seconds, usecs, calls;
    if (f >> percent >> seconds >> usecs >> calls) return std::atol(calls.c_str());
  }
  return -1;
}

// The bare sender: the same sending code as courivex, one session per mail,
// no database and no channel.
double RunBare(const BenchSmtpSink& sink, int mails) {
  TStringList body;
  body.SetText(MailBody);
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
  if (ok != mails) std::cerr << "bare sender: " << mails - ok << " mails failed\n";
  return Seconds(Clock::now() - t0);
}

struct Run {
  double Seconds = 0, Cpu = 0;
  long PeakKb = 0;
  long Calls = -1;  // with a strace file
};

// One cycle of the courivex program over the queued mails, asked for
// through quorin-pipe: from the request to the cycle-end message. With
// straceFile, strace -c -f follows the service for the cycle.
Run RunCourivex(TestDatabase& db, const std::string& straceFile = "") {
  Run r;
  KestrowFixture kestrow;
  kestrow.SetEngine(TestDatabase::Engine());
  kestrow.SetConnectionString(db.ConnectionString());
  const std::string dir = kestrow.Dir();
  ::setenv("QUORIN_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("QUORIN_EVENT_LOG", (dir + "/events.log").c_str(), 1);
  Child service(COURIVEX_PATH, {"/startedbyscm:0123ABCD-89ABCDEF-MailerQuorin"}, dir + "/courivex");
  {
    ChannelClient c;
    if (!c.Connect("Quorin.Mailer.Service", Ms(15000))) {
      std::cerr << "courivex did not come up\n";
      return r;
    }
  }
  std::unique_ptr<Child> strace;
  if (!straceFile.empty()) {
    strace = std::make_unique<Child>("/usr/bin/strace", std::vector<std::string>{"-c", "-f", "-q", "-o", straceFile,
                                                                                 "-p", std::to_string(service.Pid())},
                                     dir + "/strace");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // attached to every thread
  }

  // quorin-pipe asks for the cycle; its output is read as it comes.
  int out[2];
  if (::pipe(out) != 0) return r;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_addclose(&files, out[0]);
  const std::string request =
      "<Message><Header><Source>1000</Source><Destination>1100</Destination></Header><Data><Action "
      "ID=\"1100000\"/></Data></Message>";
  std::vector<std::string> args{QUORIN_PIPE_PATH, "Quorin.Mailer.Service", "--xml", "--send", request, "--timeout", "900"};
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
  r.Seconds = Seconds(Clock::now() - t0);
  r.Cpu = CpuSeconds(service.Pid()) - cpu0;
  ::kill(tool, SIGTERM);
  ::waitpid(tool, nullptr, 0);
  ::close(out[0]);
  if (strace) {
    strace->Signal(SIGINT);  // detaches and writes the summary
    strace->Wait();
    r.Calls = StraceCalls(straceFile);
  }
  r.PeakKb = StatusKb(service.Pid(), "VmHWM:");
  service.Signal(SIGTERM);
  service.Wait();
  if (!ended) std::cerr << "the cycle-end message never came\n";
  return r;
}

// The plain dispatcher (bench/plain_dispatcher.py) over the queued mails; its
// own time from the select to the last update. With straceFile, under
// strace -c -f (the whole run, interpreter start included).
Run RunPlain(TestDatabase& db, const std::string& dir, const std::string& straceFile = "") {
  std::vector<std::string> args{PLAIN_DISPATCHER_PATH, "--socket", db.Socket(), "--user", db.User(),
                                "--database", db.Database()};
  if (!db.Password().empty()) args.insert(args.end(), {"--password", db.Password()});
  std::string exe = "/usr/bin/python3";
  if (!straceFile.empty()) {
    args.insert(args.begin(), {"-c", "-f", "-q", "-o", straceFile, exe});
    exe = "/usr/bin/strace";
  }
  Child plain(exe, args, dir + "/plain");
  plain.Wait(Ms(900000));
  Run r;
  std::istringstream line(plain.Output());
  std::string key;
  int mails = 0;
  line >> key >> mails >> key >> r.Seconds >> key >> r.Cpu >> key >> r.PeakKb;
  if (key != "maxrss_kb") std::cerr << "the plain dispatcher failed: " << plain.Output() << "\n";
  if (!straceFile.empty()) r.Calls = StraceCalls(straceFile);
  return r;
}

std::string Ms3(double seconds, int mails) { return Fixed(seconds * 1000.0 / mails, 3) + " ms/mail"; }

// Courivex, the bare sender and the plain dispatcher side by side, against
// one database and one sink.
void Dispatch(int mails, std::chrono::microseconds delay) {
  const std::string sinkName = delay.count() == 0 ? "immediate sink" : Fixed(delay.count() / 1000.0, 0) + " ms sink";
  BenchSmtpSink sink(delay);
  auto db = TestDatabase::Create();
  const std::string dir = MakeTempDir("quorin-bench-");
  QueueMails(*db, mails, sink.Port());

  const double bare = RunBare(sink, mails);
  const Run courivex = RunCourivex(*db);
  AllSent(*db, mails, "courivex");
  db->Exec("UPDATE MAIL SET STATUS = 1");
  const Run plain = RunPlain(*db, dir);
  AllSent(*db, mails, "plain dispatcher");
  RemoveTree(dir);

  const std::string what = "Dispatch, " + std::to_string(mails) + " mails, " + sinkName;
  const bool immediate = delay.count() == 0;
  Add(what, "courivex " + Fixed(courivex.Seconds) + " s (" + Ms3(courivex.Seconds, mails) + "), plain " +
                Fixed(plain.Seconds) + " s (" + Ms3(plain.Seconds, mails) + "), bare sender " + Fixed(bare) + " s");
  Add("  courivex / plain dispatcher", Fixed(courivex.Seconds / plain.Seconds), immediate ? "<= 1.00" : "<= 0.85");
  Add("  CPU", "courivex " + Fixed(courivex.Cpu) + " s, plain " + Fixed(plain.Cpu) + " s");
  Add("  peak memory", "courivex " + Fixed(courivex.PeakKb / 1024.0, 1) + " MB, plain " +
                           Fixed(plain.PeakKb / 1024.0, 1) + " MB",
      "courivex flat in N, < 20 MB");
}

// System calls per mail with the immediate sink, by strace -c -f: courivex
// over one cycle; the plain dispatcher as the difference between a run over
// the mails and one over none (its interpreter's start left out).
void SystemCalls(int mails) {
  BenchSmtpSink sink(std::chrono::microseconds(0));
  auto db = TestDatabase::Create();
  const std::string dir = MakeTempDir("quorin-bench-");
  QueueMails(*db, mails, sink.Port());
  const Run courivex = RunCourivex(*db, dir + "/courivex.strace");
  db->Exec("UPDATE MAIL SET STATUS = 1");
  const Run plain = RunPlain(*db, dir, dir + "/plain.strace");
  const Run none = RunPlain(*db, dir, dir + "/none.strace");
  RemoveTree(dir);
  Add("System calls per mail, " + std::to_string(mails) + " mails, immediate sink",
      "courivex " + Fixed(double(courivex.Calls) / mails, 1) + " (whole cycle), plain " +
          Fixed(double(plain.Calls - none.Calls) / mails, 1),
      "courivex <= 60");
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
  std::vector<int> sizes{1000, 5000};
  int idle = 60, ticks = 120, traced = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--mails") {
      sizes.clear();
      std::istringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');)
        if (std::atoi(n.c_str()) > 0) sizes.push_back(std::atoi(n.c_str()));
    } else if (a == "--idle") idle = v;
    else if (a == "--ticks") ticks = v;
    else if (a == "--traced") traced = v;
  }
  ::unsetenv("NOTIFY_SOCKET");
  for (const auto delay : {std::chrono::microseconds(0), std::chrono::microseconds(2000)})
    for (const int mails : sizes) Dispatch(mails, delay);
  if (traced > 0) SystemCalls(traced);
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
