#include "platform/service/NtService.h"

#include "platform/loop/EventLoop.h"
#include "platform/service/EventLog.h"
#include "platform/service/ServiceCommandLine.h"
#include "platform/service/ServiceEnvironment.h"
#include "platform/service/SingleInstance.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Wakes the service thread out of its wait when the program ends from inside.
int WakeSignal() { return SIGRTMIN; }

sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, WakeSignal()}) sigaddset(&set, s);
  return set;
}

const char* StateText(TServiceState s) {
  switch (s) {
    case TServiceState::Stopped: return "stopped";
    case TServiceState::StartPending: return "starting";
    case TServiceState::Running: return "running";
    case TServiceState::PausePending: return "pausing";
    case TServiceState::Paused: return "paused";
    case TServiceState::ContinuePending: return "continuing";
    case TServiceState::StopPending: return "stopping";
  }
  return "unknown";
}

std::string ExceptionText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "Unknown exception";
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SelfExe(const char* argv0) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0 ? argv0 : "";
}

// Set once a start command without systemd has its answer: its notify
// socket is gone, so nothing more is reported.
std::atomic<bool> g_reportsEnded{false};

// Reports to the service manager (nothing without NOTIFY_SOCKET). A report it
// rejects is written to the event log under the service name with the
// system's message, and the service goes on. While the same rejection
// repeats it is logged once; a report that gets through, or another message,
// logs again.
void Notify(const std::string& source, const std::string& text) {
  static std::mutex m;
  static int lastError = 0;
  if (g_reportsEnded) return;
  const int rc = sd_notify(0, text.c_str());
  std::lock_guard<std::mutex> lock(m);
  if (rc >= 0) {
    lastError = 0;
    return;
  }
  if (-rc == lastError) return;
  lastError = -rc;
  WriteEventLog(source, std::string("Service status report failed : \"") + std::strerror(-rc) + "\"");
}

}  // namespace

// ---------------------------------------------------------------- TNtService

struct TNtService::State {
  std::atomic<TServiceState> status{TServiceState::Stopped};
};

TNtService::TNtService(std::string serviceName, std::string displayName)
    : ServiceName(std::move(serviceName)), DisplayName(std::move(displayName)), state_(new State) {}

TNtService::~TNtService() = default;

void TNtService::RunInMainThread(const std::function<void()>& method) { EventLoop::Main().Invoke(method); }

void TNtService::ReportServiceStatus() { Notify(ServiceName, std::string("STATUS=") + StateText(Status())); }

TServiceState TNtService::Status() const { return state_->status.load(); }

void TNtService::LogMessage(const std::string& text) const { WriteEventLog(ServiceName, text); }

// ------------------------------------------------------ TNtServiceApplication

struct TNtServiceApplication::Impl {
  std::string exePath;
  std::string exeName;
  std::string mutexName;
  std::string serviceName;  // kept apart from the object, which is freed at the end of the run
  std::unique_ptr<TNtService> service;
  std::atomic<int> exitCode{0};
  std::atomic<bool> ending{false};  // the main loop has ended or is ending
  bool startCommandWaits = false;   // started by the start command without systemd

  // The start has its answer: a start command without systemd stops listening.
  void StartAnswered() {
    if (!startCommandWaits) return;
    ForwardToStarter(false);
    g_reportsEnded = true;
  }

  void SetState(TServiceState s, const std::string& extra = "") {
    service->state_->status.store(s);
    Notify(service->ServiceName, extra + "STATUS=" + StateText(s));
  }

  void EndRun(int code) {
    int expected = 0;
    if (code != 0) exitCode.compare_exchange_strong(expected, code);
    ending = true;  // the service thread reports nothing more (no READY after this)
    EventLoop::Main().Terminate();
  }

  // Calls one handler; answers whether the request was granted. A handler's
  // exception is logged under the service name as "<what> failed : "<message>"".
  bool CallHandler(const TNtServiceActionEvent& handler, const char* what, bool* raised = nullptr) {
    bool doAction = true;
    if (!handler) return true;
    try {
      handler(service.get(), doAction);
    } catch (...) {
      WriteEventLog(service->ServiceName,
                    std::string("Service ") + what + " failed : \"" + ExceptionText(std::current_exception()) + "\"");
      if (raised) *raised = true;
      return false;
    }
    return doAction;
  }

  void ServiceThread() {
    TNtService& svc = *service;
    SetState(TServiceState::StartPending);
    bool raised = false;
    if (!CallHandler(svc.OnStart, "starting", &raised)) {
      // A refused start ends the run with a failure status at once; systemd
      // never hears READY, so the start is reported as failed.
      if (!raised) WriteEventLog(svc.ServiceName, "Service start refused");
      svc.state_->status.store(TServiceState::Stopped);
      Notify(svc.ServiceName, "STATUS=start refused");
      StartAnswered();
      EndRun(svc.StartRefusedExitCode);
      return;
    }
    if (ending) return;
    SetState(TServiceState::Running, "READY=1\n");
    StartAnswered();

    const sigset_t set = ServiceSignals();
    for (;;) {
      if (ending) return;
      siginfo_t info;
      const int sig = sigwaitinfo(&set, &info);
      if (sig < 0) continue;  // EINTR
      if (ending) return;
      if (sig == SIGTERM || sig == SIGINT) {
        const TServiceState before = svc.Status();
        SetState(TServiceState::StopPending, "STOPPING=1\n");
        if (CallHandler(svc.OnStop, "stopping")) {
          svc.state_->status.store(TServiceState::Stopped);
          EndRun(0);
          return;
        }
        SetState(before);  // the service stays in the state it had
      } else if (sig == SIGUSR1) {
        if (svc.Status() != TServiceState::Running) continue;
        SetState(TServiceState::PausePending);
        SetState(CallHandler(svc.OnPause, "pausing") ? TServiceState::Paused : TServiceState::Running);
      } else if (sig == SIGUSR2) {
        if (svc.Status() != TServiceState::Paused) continue;
        SetState(TServiceState::ContinuePending);
        SetState(CallHandler(svc.OnContinue, "continuing") ? TServiceState::Running : TServiceState::Paused);
      }
      // The wake signal only brings us back to the test of `ending`.
    }
  }

  int ServiceRun() {
    // Before any thread exists: the service signals are taken by sigwait in
    // the service thread only; every thread made later inherits the mask.
    const sigset_t set = ServiceSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A hang-up asks daemons to read their settings again; these read theirs
    // anew for every piece of work, so there is nothing to do.
    std::signal(SIGHUP, SIG_IGN);
    startCommandWaits = StartCommandWaits();
    if (startCommandWaits) ForwardToStarter(true);

    TSingleInstanceLock lock(mutexName);
    switch (lock.Acquire()) {
      case TSingleInstanceLock::Result::Held: {
        // Another copy runs: leave it alone, but say why this one ends.
        const pid_t holder = TSingleInstanceLock::HolderPid(mutexName);
        const std::string text = "Another copy of " + exeName + " runs" +
                                 (holder > 0 ? " (PID " + std::to_string(holder) + ")" : std::string()) +
                                 ", holding " + TSingleInstanceLock::LockPath(mutexName) + "; this one ends";
        std::cerr << "warning: " << text << std::endl;
        WriteEventLog(exeName, text, LOG_WARNING);
        return 0;
      }
      case TSingleInstanceLock::Result::Failed:
        std::cerr << "warning: no single-instance lock: " << lock.Error() << std::endl;
        break;
      case TSingleInstanceLock::Result::Acquired: break;
    }

    EventLoop& loop = EventLoop::Main();
    std::thread serviceThread([this] { ServiceThread(); });
    try {
      loop.Run();
    } catch (...) {
      Application().HandleException(std::current_exception());
    }
    ending = true;
    pthread_kill(serviceThread.native_handle(), WakeSignal());
    serviceThread.join();
    service.reset();
    lock.Release();
    return exitCode.load();
  }

  static TNtServiceApplication& Application() { return TNtServiceApplication::Instance(); }
};

TNtServiceApplication::TNtServiceApplication() : impl_(new Impl) {}
TNtServiceApplication::~TNtServiceApplication() = default;

TNtServiceApplication& TNtServiceApplication::Instance() {
  // Never freed: threads may still reach it while the process ends.
  static TNtServiceApplication* app = new TNtServiceApplication();
  return *app;
}

int TNtServiceApplication::Main(int argc, char** argv, const std::string& mutexName,
                                const ServiceFactory& createService) {
  Impl& d = *Instance().impl_;
  d.exePath = SelfExe(argc > 0 ? argv[0] : nullptr);
  d.exeName = BaseName(d.exePath);
  d.mutexName = mutexName;
  try {
    d.service = createService();
  } catch (...) {
    WriteEventLog(d.exeName, ExceptionText(std::current_exception()));
    return 1;
  }
  if (!d.service) return 1;
  d.serviceName = d.service->ServiceName;

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const TServiceCommand cmd = ParseServiceCommandLine(args, d.service->ServiceName);
  int rc;
  switch (cmd.Kind) {
    case TServiceCommandKind::Usage:
      std::cerr << ServiceUsage(argc > 0 ? BaseName(argv[0]) : d.exeName, d.service->ServiceName, args);
      rc = 2;
      break;
    case TServiceCommandKind::Help:
    case TServiceCommandKind::Version:
      std::cout << (cmd.Kind == TServiceCommandKind::Help
                        ? ServiceHelp(argc > 0 ? BaseName(argv[0]) : d.exeName, d.service->ServiceName,
                                      d.service->DisplayName)
                        : ProgramVersion(d.exeName))
                << std::flush;
      rc = std::cout ? 0 : 1;
      break;
    case TServiceCommandKind::Run: rc = d.ServiceRun(); break;
    default: {
      TServiceIdentity id{d.service->ServiceName, d.service->DisplayName, mutexName, d.exePath, {}};
      rc = -1;
      const bool installs = cmd.Kind == TServiceCommandKind::Install || cmd.Kind == TServiceCommandKind::Reinstall;
      if (installs && d.service->InstallFolders) {
        try {
          id.Folders = d.service->InstallFolders();
        } catch (const std::exception& e) {
          std::cerr << "error: cannot install " << d.service->ServiceName << ": " << e.what() << std::endl;
          rc = 1;
        }
      }
      if (rc < 0) rc = RunServiceSwitch(cmd.Kind, id);
      if (rc == 0 && installs && d.service->InstallNotes)
        for (const std::string& note : d.service->InstallNotes()) std::cout << "Note: " << note << std::endl;
      break;
    }
  }
  d.service.reset();
  return rc;
}

void TNtServiceApplication::Terminate() {
  Notify(impl_->serviceName, "STOPPING=1");
  impl_->EndRun(0);
}

void TNtServiceApplication::HandleException(const std::exception& e) {
  WriteEventLog(impl_->exeName, e.what());
  impl_->EndRun(1);
}

void TNtServiceApplication::HandleException(std::exception_ptr e) {
  WriteEventLog(impl_->exeName, ExceptionText(e));
  impl_->EndRun(1);
}

const std::string& TNtServiceApplication::ExeName() const { return impl_->exeName; }

TNtService* TNtServiceApplication::Service() const { return impl_->service.get(); }
