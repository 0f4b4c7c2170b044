// A small service program for the tests of the service application. Its
// behaviour comes from the environment:
//   PROBE_LOG    file that receives one line per handler call
//   PROBE_START  ok (default) | refuse | throw | handle | terminate | mainthrow
//   PROBE_GATE   a FIFO the start handler reads one line from before it returns
//   PROBE_STOP   ok (default) | throw-once
//   PROBE_PAUSE  ok (default) | throw
#include "platform/loop/EventLoop.h"
#include "platform/service/NtService.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void Trace(const std::string& line) {
  const std::string path = Env("PROBE_LOG", "");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << std::endl;
}

std::string Where() { return EventLoop::Main().InLoopThread() ? "main" : "other"; }

class TProbeService : public TNtService {
public:
  TProbeService() : TNtService("ProbeService", "Quorin Probe") {
    OnStart = Handler(&TProbeService::ServiceStart);
    OnPause = Handler(&TProbeService::ServicePause);
    OnContinue = Handler(&TProbeService::ServiceContinue);
    OnStop = Handler(&TProbeService::ServiceStop);
  }

  void ServiceStart(TNtService* sender, bool& doAction) {
    Trace("start in " + Where() + (sender == this ? "" : " with a wrong sender"));
    RunInMainThread(&TProbeService::CreateModule);
    try {
      RunInMainThread([] { throw std::runtime_error("raised in the main thread"); });
    } catch (const std::exception& e) {
      Trace(std::string("re-raised: ") + e.what());
    }
    const std::string mode = Env("PROBE_START", "ok");
    if (mode == "refuse") doAction = false;
    if (mode == "throw") throw std::runtime_error("probe start failure");
    if (mode == "terminate") EventLoop::Main().Post([] { TNtServiceApplication::Instance().Terminate(); });
    if (mode == "mainthrow") EventLoop::Main().Post([] { throw std::runtime_error("probe handler failure"); });
    const std::string gate = Env("PROBE_GATE", "");
    if (!gate.empty()) {
      std::string line;
      std::ifstream fifo(gate);
      std::getline(fifo, line);
      Trace("start released");
    }
    ReportServiceStatus();
  }

  void CreateModule() {
    Trace("create module in " + Where());
    if (Env("PROBE_START", "ok") == "handle") {
      // As a module's creation does with its create handler's exception.
      try {
        throw std::runtime_error("probe settings failure");
      } catch (const std::exception& e) {
        TNtServiceApplication::Instance().HandleException(e);
      }
    }
  }

  void ServicePause(TNtService*, bool&) {
    Trace("pause in " + Where());
    if (Env("PROBE_PAUSE", "ok") == "throw") throw std::runtime_error("probe pause failure");
  }

  void ServiceContinue(TNtService*, bool&) { Trace("continue in " + Where()); }

  void ServiceStop(TNtService*, bool&) {
    Trace("stop in " + Where());
    if (Env("PROBE_STOP", "ok") == "throw-once" && !stopFailed_) {
      stopFailed_ = true;
      throw std::runtime_error("probe stop failure");
    }
    RunInMainThread([] { Trace("free module in " + Where()); });
  }

private:
  bool stopFailed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  return TNtServiceApplication::Main(argc, argv, "ServiceProbe", [] { return std::make_unique<TProbeService>(); });
}
