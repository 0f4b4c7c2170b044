// The service application end to end: the probe program run as the service,
// driven with signals and the control switches, watched through a notify
// socket of our own (as systemd would), its exit status and the event log.
#include "platform/service/ServiceCommandLine.h"
#include "platform/service/SingleInstance.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// environ is copied into each child so the probe inherits this test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The probe's location comes from a build-time definition; kRunArg is the run switch a unit would
// pass for the probe's service name.
const std::string kProbe = SERVICE_PROBE_PATH;
const std::string kRunArg = "/startedbyscm:0123ABCD-89ABCDEF-ProbeService";

// A file that does not exist reads as empty text, which is what Events() and Trace() give before
// the probe writes anything.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A child process with its own environment additions; stdout and stderr to files.
class Child {
public:
  // Builds the child's environment from this process's, dropping every variable env redefines and
  // appending env's values. It then spawns exe with stdout and stderr sent to files numbered by a
  // static counter, so each child in a folder gets its own pair.
  Child(const std::string& dir, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& exe = kProbe) {
    static int serial = 0;
    const std::string base = dir + "/out" + std::to_string(++serial);
    out_ = base + ".stdout";
    err_ = base + ".stderr";
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn reports failure through its return value, not errno, so only rc is checked.
    const int rc = posix_spawn(&pid_, exe.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) throw std::runtime_error("cannot run the probe");
    // The process descriptor turns readable when the child ends, letting Wait and Ended poll it
    // with a timeout. If the call fails it stays -1, and Wait falls back to a blocking waitpid.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  // A child never waited for is killed and reaped, so a failed assertion leaves no probe running
  // past the test.
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { kill(pid_, sig); }

  // The exit code, -1 when it has not ended in time, -2 when killed by a signal.
  int Wait(std::chrono::milliseconds timeout = 20s) {
    // A process can be reaped only once, so the stored status answers every later call.
    if (status_ >= 0) return Decode();
    pollfd p{pidfd_, POLLIN, 0};
    // A poll timeout returns -1 and leaves the child unreaped, so a later Wait can still collect
    // it.
    if (pidfd_ >= 0 && poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    status_ = st;
    return Decode();
  }
  // An ended but unreaped child still passes kill(pid, 0), so the readable process descriptor is
  // what tells it from a live one.
  bool Alive() const { return status_ < 0 && kill(pid_, 0) == 0 && !Ended(); }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

private:
  bool Ended() const {
    pollfd p{pidfd_, POLLIN, 0};
    return pidfd_ >= 0 && poll(&p, 1, 0) > 0;
  }
  int Decode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2; }
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

// A notify socket, as systemd offers one to a Type=notify service.
class NotifySocket {
public:
  // Binds a datagram socket to an abstract address: sun_path starts with a zero byte, and the
  // length covers only that byte and the name, with no terminator. The name joins the process ID
  // with this object's address so concurrent fixtures do not collide. Address() writes it with a
  // leading @, the form NOTIFY_SOCKET uses for abstract names.
  NotifySocket() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    name_ = "quorin-svc-test-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + 1 + name_.size()) != 0)
      throw std::runtime_error("cannot bind the notify socket");
  }
  ~NotifySocket() { close(fd_); }
  std::string Address() const { return "@" + name_; }

  // Waits for a report holding the line `line`; answers false on time-out.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Wrapping both sides in newlines lets only a whole line of a report match, so waiting for
      // STATUS=run would not accept STATUS=running.
      for (size_t i = seen_; i < reports_.size(); ++i)
        if (Contains("\n" + reports_[i] + "\n", "\n" + line + "\n")) {
          seen_ = i + 1;
          return true;
        }
      // Unmatched reports, including ones before a match, are marked seen, so a line that arrived
      // earlier cannot be found later; waits must follow the order the probe sends in.
      seen_ = reports_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) reports_.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  // Every report received so far (and any still queued), one per line.
  std::string All() {
    // Drains queued datagrams without blocking and leaves seen_ alone, so it can build a failure
    // message between waits.
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) reports_.emplace_back(buf, static_cast<size_t>(n));
    std::string all;
    for (const auto& r : reports_) all += r + "\n";
    return all;
  }

private:
  int fd_ = -1;
  std::string name_;
  std::vector<std::string> reports_;
  size_t seen_ = 0;
};

// Gives each test a fresh mkdtemp folder and points the probe's runtime folder, event log, unit
// folder and trace log into it, with NOTIFY_SOCKET naming this fixture's socket.
class ServiceRun : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorin-svc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_ = {{"QUORIN_RUNTIME_DIR", dir_ + "/run/quorin"},  // made by the program
            {"QUORIN_EVENT_LOG", dir_ + "/events.log"},
            {"QUORIN_UNIT_DIR", dir_ + "/units"},
            {"PROBE_LOG", dir_ + "/probe.log"},
            {"NOTIFY_SOCKET", notify_.Address()}};
    mkdir((dir_ + "/units").c_str(), 0755);
    // The same runtime folder is set in this process so HolderPid here reads the lock the probe
    // writes.
    setenv("QUORIN_RUNTIME_DIR", env_["QUORIN_RUNTIME_DIR"].c_str(), 1);  // for HolderPid here
  }
  void TearDown() override {
    // A copy started in the background by the start switch is not our child.
    if (pid_t pid = TSingleInstanceLock::HolderPid("ServiceProbe"); pid > 0) kill(pid, SIGKILL);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Extra entries override the fixture's environment for this child only.
  std::unique_ptr<Child> Run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Child>(dir_, args, env);
  }
  std::unique_ptr<Child> Service(std::map<std::string, std::string> extra = {}) { return Run({kRunArg}, extra); }
  std::string Events() const { return ReadFile(dir_ + "/events.log"); }
  std::string Trace() const { return ReadFile(dir_ + "/probe.log"); }

  std::string dir_;
  std::map<std::string, std::string> env_;
  NotifySocket notify_;
};

TEST_F(ServiceRun, StartPauseContinueStopInTheServiceThreadOneAtATime) {
  // SIGUSR1 pauses, SIGUSR2 continues and SIGTERM stops; each change is awaited on the notify
  // socket before the next signal. The trace then shows every handler running in the other thread
  // and the module made and freed in the main thread.
  auto svc = Service();
  ASSERT_TRUE(notify_.WaitFor("READY=1")) << notify_.All();
  EXPECT_EQ(TSingleInstanceLock::HolderPid("ServiceProbe"), svc->Pid());
  // The lock file holds the holder's PID followed by a newline.
  EXPECT_EQ(ReadFile(env_["QUORIN_RUNTIME_DIR"] + "/ServiceProbe.lock"), std::to_string(svc->Pid()) + "\n");

  svc->Signal(SIGUSR1);
  ASSERT_TRUE(notify_.WaitFor("STATUS=paused")) << notify_.All();
  svc->Signal(SIGUSR1);  // already paused: nothing happens
  svc->Signal(SIGUSR2);
  ASSERT_TRUE(notify_.WaitFor("STATUS=running")) << notify_.All();
  svc->Signal(SIGTERM);
  ASSERT_TRUE(notify_.WaitFor("STOPPING=1")) << notify_.All();
  EXPECT_EQ(svc->Wait(), 0) << svc->Err();

  EXPECT_EQ(Trace(),
            "start in other\n"
            "create module in main\n"
            "re-raised: raised in the main thread\n"
            "pause in other\n"
            "continue in other\n"
            "stop in other\n"
            "free module in main\n");
  EXPECT_EQ(Events(), "");
  EXPECT_EQ(TSingleInstanceLock::HolderPid("ServiceProbe"), 0);
}

TEST_F(ServiceRun, RequestsDuringTheStartWaitUntilItHasReturned) {
  const std::string gate = dir_ + "/gate";
  // The gate is a FIFO: opening it for writing below blocks until the probe opens it to read, and
  // the start handler waits on it until go arrives.
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  auto svc = Service({{"PROBE_GATE", gate}});
  // The signals go out while the start handler is still held at the gate.
  ASSERT_TRUE(notify_.WaitFor("STATUS=starting"));
  svc->Signal(SIGUSR1);
  svc->Signal(SIGTERM);  // (pending signals come out lowest number first)
  std::ofstream(gate) << "go" << std::endl;  // lets the start handler return
  ASSERT_TRUE(notify_.WaitFor("READY=1")) << notify_.All();
  EXPECT_EQ(svc->Wait(), 0);
  // The pause and the stop were taken after the start, one at a time.
  EXPECT_TRUE(Contains(Trace(), "start released\npause in other\nstop in other\nfree module in main\n")) << Trace();
}

TEST_F(ServiceRun, SecondCopyEndsAtOnceAndLeavesTheFirstRunning) {
  auto first = Service();
  ASSERT_TRUE(notify_.WaitFor("READY=1"));
  // The second copy finds the lock held and ends with status 0 at once, never running a start
  // handler, as the search for a second "start in" confirms.
  auto second = Service();
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_TRUE(first->Alive());
  EXPECT_EQ(TSingleInstanceLock::HolderPid("ServiceProbe"), first->Pid());
  first->Signal(SIGUSR1);  // the first still answers
  EXPECT_TRUE(notify_.WaitFor("STATUS=paused"));
  first->Signal(SIGINT);  // stops as SIGTERM does
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_TRUE(Contains(Trace(), "stop in other\nfree module in main\n")) << Trace();
  EXPECT_EQ(Trace().find("start in", Trace().find("start in") + 1), std::string::npos) << "second copy started";
}

TEST_F(ServiceRun, RefusedOrFailedStartEndsWithFailureAndAnEventLine) {
  const struct {
    const char* mode;
    std::string event;
  } cases[] = {
      {"refuse", "ProbeService: Service start refused\n"},
      {"throw", "ProbeService: Service starting failed : \"probe start failure\"\n"},
      // The application's handler, as for a module whose settings do not load.
      {"handle", "service_probe: probe settings failure\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Removing the event log per case keeps earlier lines out of the comparison. The notify
    // reports do accumulate, so READY=1 must be absent from every run so far.
    std::remove((dir_ + "/events.log").c_str());
    auto svc = Service({{"PROBE_START", c.mode}});
    EXPECT_EQ(svc->Wait(), 1) << svc->Err();
    EXPECT_EQ(Events(), c.event);
    EXPECT_FALSE(Contains(notify_.All(), "READY=1"));
    EXPECT_EQ(TSingleInstanceLock::HolderPid("ServiceProbe"), 0);
  }
  EXPECT_FALSE(Contains(Trace(), "stop in")) << "a refused start calls no stop handler";
}

TEST_F(ServiceRun, FailedStopLeavesTheServiceRunning) {
  // throw-once makes only the first stop fail: the service reports running again and logs one
  // event, and the second SIGTERM ends it normally.
  auto svc = Service({{"PROBE_STOP", "throw-once"}});
  ASSERT_TRUE(notify_.WaitFor("READY=1"));
  svc->Signal(SIGTERM);
  ASSERT_TRUE(notify_.WaitFor("STATUS=running")) << notify_.All();
  EXPECT_EQ(Events(), "ProbeService: Service stopping failed : \"probe stop failure\"\n");
  EXPECT_TRUE(svc->Alive());
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0);
}

TEST_F(ServiceRun, FailedPauseKeepsItRunning) {
  // A throwing pause handler is reported as pausing, then running again. The SIGUSR2 that follows
  // finds nothing paused, so no continue handler runs.
  auto svc = Service({{"PROBE_PAUSE", "throw"}});
  ASSERT_TRUE(notify_.WaitFor("READY=1"));
  svc->Signal(SIGUSR1);
  ASSERT_TRUE(notify_.WaitFor("STATUS=pausing"));
  ASSERT_TRUE(notify_.WaitFor("STATUS=running")) << notify_.All();
  EXPECT_EQ(Events(), "ProbeService: Service pausing failed : \"probe pause failure\"\n");
  svc->Signal(SIGUSR2);  // not paused: no continue handler call
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0);
  EXPECT_FALSE(Contains(Trace(), "continue in"));
}

TEST_F(ServiceRun, RejectedStatusReportsAreLoggedOnceAndTheServiceGoesOn) {
  // Every report of this run is rejected: the notify socket does not exist.
  auto svc = Service({{"NOTIFY_SOCKET", dir_ + "/no-such-socket"}});
  // With no reports to wait on, progress is watched in the trace: up to 2000 checks 10 ms apart,
  // about 20 seconds.
  auto traced = [this](const std::string& line) {
    for (int i = 0; i < 2000 && !Contains(Trace(), line); ++i) usleep(10 * 1000);
    return Contains(Trace(), line);
  };
  ASSERT_TRUE(traced("create module in main\n")) << Trace();
  svc->Signal(SIGUSR1);
  ASSERT_TRUE(traced("pause in other\n")) << Trace();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0) << svc->Err();
  EXPECT_TRUE(Contains(Trace(), "stop in other\nfree module in main\n")) << Trace();
  // One event line after several failed reports shows the failure is logged once.
  EXPECT_EQ(Events(), "ProbeService: Service status report failed : \"No such file or directory\"\n");
}

TEST_F(ServiceRun, TerminateEndsWithSuccessWithoutTheStopHandler) {
  // The terminate mode ends the run from the start: exit status 0 and STOPPING=1, but no stop
  // handler and no event.
  auto svc = Service({{"PROBE_START", "terminate"}});
  EXPECT_EQ(svc->Wait(), 0) << svc->Err();
  EXPECT_TRUE(Contains(notify_.All(), "STOPPING=1"));
  EXPECT_FALSE(Contains(Trace(), "stop in"));
  EXPECT_EQ(Events(), "");
}

TEST_F(ServiceRun, UncaughtExceptionInTheMainThreadIsLoggedUnderTheProgramName) {
  // An exception escaping in the main thread is logged under the program's name rather than the
  // service name and gives exit status 1.
  auto svc = Service({{"PROBE_START", "mainthrow"}});
  EXPECT_EQ(svc->Wait(), 1) << svc->Err();
  EXPECT_EQ(Events(), "service_probe: probe handler failure\n");
  EXPECT_FALSE(Contains(Trace(), "stop in"));
}

TEST_F(ServiceRun, UsageErrorsExitTwo) {
  // An empty list, an unknown switch, an extra argument and a run switch for another service each
  // exit 2 with the usage line on stderr; the empty trace shows no handler ran.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"bogus"}, {"install", "now"}, {"/startedbyscm:0123ABCD-89ABCDEF-Other"}}) {
    auto c = Run(args);
    EXPECT_EQ(c->Wait(), 2) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(Contains(c->Err(), "usage: service_probe install | uninstall | reinstall | start | stop | pause | continue"))
        << c->Err();
  }
  EXPECT_EQ(Trace(), "");
}

TEST_F(ServiceRun, InstallReinstallUninstallInTheUnitFolder) {
  const std::string unit = dir_ + "/units/ProbeService.service";
  auto install = Run({"/install"});
  ASSERT_EQ(install->Wait(), 0) << install->Err();
  EXPECT_TRUE(Contains(install->Out(), "Installed ProbeService (Quorin Probe): " + unit)) << install->Out();
  const std::string text = ReadFile(unit);
  // ExecStart=<absolute program path> /startedbyscm:XXXXXXXX-XXXXXXXX-ProbeService
  const size_t at = text.find("\nExecStart=");
  ASSERT_NE(at, std::string::npos) << text;
  // 11 is the length of \nExecStart=, so line runs from the value's first character to the next
  // newline.
  const std::string line = text.substr(at + 11, text.find('\n', at + 1) - at - 11);
  char real[PATH_MAX];
  // The program path in the unit is the probe's resolved real path.
  ASSERT_NE(realpath(kProbe.c_str(), real), nullptr);
  const std::string prefix = std::string(real) + " /startedbyscm:";
  ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  const std::string firstId = line.substr(prefix.size(), 17);
  EXPECT_EQ(line.substr(prefix.size() + 17), "-ProbeService") << line;
  ASSERT_EQ(firstId.size(), 17u);
  for (size_t i = 0; i < firstId.size(); ++i)
    EXPECT_TRUE(i == 8 ? firstId[i] == '-' : std::isxdigit(static_cast<unsigned char>(firstId[i])) != 0) << line;
  EXPECT_TRUE(Contains(text, "Description=Quorin Probe\n") && Contains(text, "Type=notify\n") &&
              Contains(text, "WantedBy=multi-user.target\n"))
      << text;

  auto again = Run({"install"});
  EXPECT_EQ(again->Wait(), 1);
  EXPECT_TRUE(Contains(again->Err(), "already installed")) << again->Err();

  auto reinstall = Run({"-reinstall"});
  ASSERT_EQ(reinstall->Wait(), 0) << reinstall->Err();
  EXPECT_TRUE(Contains(reinstall->Out(), "Removed ProbeService") && Contains(reinstall->Out(), "Installed ProbeService"));
  // The install identifier is fixed: the unit written afresh is the same text.
  EXPECT_EQ(firstId, ServiceInstallId);
  EXPECT_EQ(ReadFile(unit), text);

  auto uninstall = Run({"uninstall"});
  ASSERT_EQ(uninstall->Wait(), 0) << uninstall->Err();
  EXPECT_TRUE(Contains(uninstall->Out(), "Removed ProbeService: " + unit));
  struct stat st;
  EXPECT_NE(stat(unit.c_str(), &st), 0);

  auto uninstall2 = Run({"uninstall"});
  EXPECT_EQ(uninstall2->Wait(), 1);
  EXPECT_TRUE(Contains(uninstall2->Err(), "not installed")) << uninstall2->Err();
}

TEST_F(ServiceRun, InstallRefusesAProgramPathThatAUnitWouldReinterpret) {
  // A space in the folder name is one of the path forms the unit writer refuses, so install exits
  // 1 and writes no unit.
  const std::string folder = dir_ + "/my programs";
  mkdir(folder.c_str(), 0755);
  const std::string copy = folder + "/service_probe";
  ASSERT_EQ(std::system(("cp '" + kProbe + "' '" + copy + "'").c_str()), 0);
  // The child runs the copy, so the program path install sees is the one with the space.
  auto install = std::make_unique<Child>(dir_, std::vector<std::string>{"install"}, env_, copy);
  EXPECT_EQ(install->Wait(), 1);
  EXPECT_TRUE(Contains(install->Err(), "cannot install ProbeService")) << install->Err();
  struct stat s;
  EXPECT_NE(stat((dir_ + "/units/ProbeService.service").c_str(), &s), 0);
}

TEST_F(ServiceRun, ControlSwitchesReachTheRunningCopyThroughItsLock) {
  // With no copy running there is no lock holder to signal, so stop exits 1.
  auto none = Run({"stop"});
  EXPECT_EQ(none->Wait(), 1);
  EXPECT_TRUE(Contains(none->Err(), "ProbeService is not running")) << none->Err();

  auto svc = Service();
  ASSERT_TRUE(notify_.WaitFor("READY=1"));
  // pause finds the running copy's PID through its lock; the change itself is then seen on the
  // notify socket.
  auto pause = Run({"/pause"});
  EXPECT_EQ(pause->Wait(), 0) << pause->Err();
  EXPECT_TRUE(Contains(pause->Out(), "Asked ProbeService (PID " + std::to_string(svc->Pid()) + ") to pause"));
  EXPECT_TRUE(notify_.WaitFor("STATUS=paused"));
  auto cont = Run({"continue"});
  EXPECT_EQ(cont->Wait(), 0) << cont->Err();
  EXPECT_TRUE(notify_.WaitFor("STATUS=running"));
  auto start = Run({"start"});
  EXPECT_EQ(start->Wait(), 1);
  EXPECT_TRUE(Contains(start->Err(), "already running")) << start->Err();
  auto stop = Run({"-stop"});
  EXPECT_EQ(stop->Wait(), 0) << stop->Err();
  EXPECT_TRUE(Contains(stop->Out(), "Stopped ProbeService (PID " + std::to_string(svc->Pid()) + ")"));
  // stop returns only after the copy has ended, so a zero timeout already finds its exit status.
  EXPECT_EQ(svc->Wait(0ms), 0);  // already ended when stop returned
}

TEST_F(ServiceRun, StartSwitchRunsTheServiceInTheBackgroundUntilReady) {
  // start launches a background copy this test does not own, waits until it is ready and reports
  // the PID the lock then names. TearDown kills that copy if a check fails.
  auto start = Run({"start"});
  ASSERT_EQ(start->Wait(), 0) << start->Err();
  const pid_t pid = TSingleInstanceLock::HolderPid("ServiceProbe");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Contains(start->Out(), "Started ProbeService (PID " + std::to_string(pid) + ")")) << start->Out();
  EXPECT_TRUE(Contains(Trace(), "create module in main\n"));
  auto stop = Run({"stop"});
  EXPECT_EQ(stop->Wait(), 0) << stop->Err();
  EXPECT_EQ(TSingleInstanceLock::HolderPid("ServiceProbe"), 0);
  EXPECT_TRUE(Contains(Trace(), "free module in main\n"));

  // When the background copy's start is refused, the start switch reports that copy's exit status
  // and exits 1 itself.
  auto refused = Run({"start"}, {{"PROBE_START", "refuse"}});
  EXPECT_EQ(refused->Wait(), 1);
  EXPECT_TRUE(Contains(refused->Err(), "ProbeService did not start (exit status 1)")) << refused->Err();
}

}  // namespace
