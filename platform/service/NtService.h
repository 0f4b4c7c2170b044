// The service application: runs a program as a systemd service.
//
// Usage (a program's main.cpp and its service class):
//
//   class TMailerQuorin : public TNtService {
//   public:
//     TMailerQuorin() : TNtService("MailerQuorin", "Quorin Mailer") {
//       OnStart = Handler(&TMailerQuorin::NtServiceStart);
//       OnPause = Handler(&TMailerQuorin::NtServicePause);
//       OnStop  = Handler(&TMailerQuorin::NtServiceStop);
//     }
//     void NtServiceStart(TNtService* Sender, bool& DoAction) {
//       RunInMainThread(&TMailerQuorin::CreateDataModule);   // waits, re-raises
//       ReportServiceStatus();
//       // DoAction = false refuses the start: the run ends with exit status 1.
//     }
//     ...
//   };
//   TMailerQuorin* MailerQuorin = nullptr;
//
//   int main(int argc, char** argv) {
//     return TNtServiceApplication::Main(argc, argv, "Courivex", [] {
//       auto s = std::make_unique<TMailerQuorin>();
//       MailerQuorin = s.get();
//       return s;
//     });
//   }
//
// Command line (a leading "/" or "-" is optional): install, uninstall, reinstall,
// start, stop, pause, continue, and /startedbyscm:XXXXXXXX-XXXXXXXX-<ServiceName>,
// which is the service run itself. Anything else prints the usage and exits 2.
//
// The service run: the main thread runs EventLoop::Main(); the service's own
// thread takes start, then stop (SIGTERM, SIGINT), pause (SIGUSR1) and continue
// (SIGUSR2) one at a time and calls the handlers there. Only the service run
// takes the single-instance lock "<runtime dir>/<mutexName>.lock"; a second copy
// ends at once with exit code 0, saying so on its standard error and, as a
// warning, in the system log under the program's name. Exit codes of the run: 0 after a stop or after
// Terminate(); StartRefusedExitCode (1 unless the start handler chose another)
// after a refused start; 1 after a failed start or an uncaught exception in
// the main thread. SIGHUP is ignored: the service goes on as it was.
//
// Started by the start command without systemd (StartCommandWaits()), the
// run sends its system log lines to that command until the start has its
// answer (READY or refused), and reports nothing more afterwards: the
// command is gone by then.
//
// Event log lines of the framework, under the service name: "Service start
// refused" (DoAction false), and "Service starting failed : ", "Service
// stopping failed : ", "Service pausing failed : ", "Service continuing
// failed : " followed by the handler's exception message in double quotes,
// and "Service status report failed : " with the system's message in double
// quotes when the service manager rejects a status report (once while the same
// rejection repeats; the service goes on).
// A failed stop leaves the service in the state it had. Signals that arrive
// while a handler runs wait for it; several waiting at once are taken lowest
// signal number first (SIGINT, SIGUSR1, SIGUSR2, SIGTERM).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/service/ServiceCommandLine.h"

class TNtService;

// Sender: the service object. DoAction comes preset true; false refuses the request.
using TNtServiceActionEvent = std::function<void(TNtService* Sender, bool& DoAction)>;

enum class TServiceState { Stopped, StartPending, Running, PausePending, Paused, ContinuePending, StopPending };

class TNtService {
public:
  TNtService(std::string serviceName, std::string displayName);
  virtual ~TNtService();
  TNtService(const TNtService&) = delete;
  TNtService& operator=(const TNtService&) = delete;

  const std::string ServiceName;  // unit name: <ServiceName>.service
  const std::string DisplayName;  // the unit's Description=

  // Handlers, called in the service's own thread, one request at a time.
  // Not assigned: the request is simply granted (pause and continue change
  // only the reported state).
  TNtServiceActionEvent OnStart;
  TNtServiceActionEvent OnPause;
  TNtServiceActionEvent OnContinue;
  TNtServiceActionEvent OnStop;

  // The exit status of a run whose start the start handler refused (it may
  // set it before refusing): distinct statuses let the service manager tell
  // a refusal to retry from one that stands.
  int StartRefusedExitCode = 1;

  // The folders that install and reinstall make when they are missing, asked
  // for at the install. Not assigned: none. An exception fails the install
  // before anything is written, its text after "cannot install <ServiceName>: ".
  std::function<std::vector<TServiceFolder>()> InstallFolders;

  // What the operator must know once install or reinstall has written the
  // unit (e.g. what its sandbox keeps the service from), one note a line,
  // printed after "Note: ". Not assigned: nothing.
  std::function<std::vector<std::string>()> InstallNotes;

  // Runs the method in the main thread and waits for it; an exception raised
  // there is raised again here. Call it from the service's thread (or any
  // thread but the main one) while the service runs.
  void RunInMainThread(const std::function<void()>& method);
  template <class T>
  void RunInMainThread(void (T::*method)()) {
    T* self = static_cast<T*>(this);
    RunInMainThread(std::function<void()>([self, method] { (self->*method)(); }));
  }

  // Reports the current state to systemd once more (harmless without systemd).
  void ReportServiceStatus();

  TServiceState Status() const;

  // Writes a line to the event log under the service name.
  void LogMessage(const std::string& text) const;

protected:
  // Binds a member function of the derived class as a handler.
  template <class T>
  TNtServiceActionEvent Handler(void (T::*method)(TNtService*, bool&)) {
    T* self = static_cast<T*>(this);
    return [self, method](TNtService* sender, bool& doAction) { (self->*method)(sender, doAction); };
  }

private:
  friend class TNtServiceApplication;
  struct State;
  std::unique_ptr<State> state_;
};

class TNtServiceApplication {
public:
  using ServiceFactory = std::function<std::unique_ptr<TNtService>()>;

  // The whole program entry: creates the service object, runs the command
  // line and answers the exit code for main() to return.
  static int Main(int argc, char** argv, const std::string& mutexName, const ServiceFactory& createService);

  // The one application object of the process.
  static TNtServiceApplication& Instance();

  // Asks the application to end: the main loop ends once the current event has
  // been handled, no stop handler runs, and the run exits with code 0. Any thread.
  void Terminate();

  // The handler of exceptions that nothing else catches in the main thread:
  // writes the message to the event log under the program's file name and ends
  // the program (exit code 1). Also used for exceptions that escape the loop.
  void HandleException(const std::exception& e);
  void HandleException(std::exception_ptr e);

  // The program's file name (the event-log source of HandleException).
  const std::string& ExeName() const;

  // The service object (null before Main created it).
  TNtService* Service() const;

private:
  TNtServiceApplication();
  ~TNtServiceApplication();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
