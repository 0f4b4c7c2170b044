#include "mailer/UMailerService.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ServiceFolders.h"
#include "mailer/CourivexCheck.h"
#include "platform/mapi/MapiSession.h"
#include "platform/service/EventLog.h"
#include "platform/service/ServiceEnvironment.h"
#include "platform/service/ServiceExitStatus.h"

TMailerQuorin* MailerQuorin = nullptr;

namespace {
// How long a stop waits in silence for the mail in hand.
constexpr std::chrono::seconds kStopSilence{1};

// The unit runs the service without new privileges: a local mail program
// that needs set-id rights fails there until a drop-in lifts that. The
// program is the one the unit's environment file names.
std::vector<std::string> LocalMailNotes() {
  std::string program = "/usr/sbin/sendmail";
  std::vector<TEnvironmentVariable> vars;
  std::vector<std::string> skipped;
  std::string error;
  if (ReadEnvironmentFile(ServiceEnvironmentPath(), vars, skipped, error))
    for (const TEnvironmentVariable& v : vars)
      if (v.Name == "QUORIN_SENDMAIL" && !v.Value.empty()) program = v.Value;
  if (!MailProgramNeedsSetId(program)) return {};
  return {"the local mail program " + program +
          " needs set-id rights, which the unit's sandbox forbids: mails sent through it fail until the drop-in "
          "for a set-id local mail program is in place (README, \"The services' sandbox\"; man courivex, SANDBOX)"};
}
}  // namespace

TMailerQuorin::TMailerQuorin() : TNtService("MailerQuorin", "Quorin Mailer") {
  OnStart = Handler(&TMailerQuorin::NtServiceStart);
  OnPause = Handler(&TMailerQuorin::NtServicePause);
  OnContinue = Handler(&TMailerQuorin::NtServiceContinue);
  OnStop = Handler(&TMailerQuorin::NtServiceStop);
  InstallFolders = SettingsFolders;
  InstallNotes = LocalMailNotes;
}

TMailerQuorin::~TMailerQuorin() = default;

void TMailerQuorin::Log(const char* text) {
  // The module is there from the start on; a start that failed leaves none.
  if (TdtmMailer* module = dtmMailer) module->WriteLog(text, LOG_NOTICE);
}

void TMailerQuorin::NtServiceStart(TNtService*, bool& DoAction) {
  RunInMainThread(&TMailerQuorin::CreateDataModule);
  if (dtmMailer == nullptr || !dtmMailer->SettingsServe) {
    // Not retried by the service manager: only an operator mends settings.
    StartRefusedExitCode = ExitSettingsFault;
    DoAction = false;
    return;
  }
  ReportServiceStatus();
}

void TMailerQuorin::NtServicePause(TNtService*, bool&) {
  Log("ServicePause");
  Running = false;
  ReportServiceStatus();
}

void TMailerQuorin::NtServiceContinue(TNtService*, bool&) {
  Log("ServiceContinue");
  Running = true;
  // A cycle that ended during the pause left the timer off. The hand-over
  // runs after any cycle in progress, which re-arms the timer itself.
  RunInMainThread([] {
    if (TdtmMailer* module = dtmMailer)
      if (!module->Busy) module->TimerControl->SetEnabled(true);
  });
  ReportServiceStatus();
}

void TMailerQuorin::NtServiceStop(TNtService*, bool&) {
  Log("ServiceStop");
  Running = false;
  // The module is freed once the mail in hand is done, which may take up to
  // the SMTP answer wait: a stop still waiting after a moment says for what.
  std::mutex m;
  std::condition_variable cv;
  bool freed = false;
  std::thread watch([&] {
    std::unique_lock<std::mutex> lock(m);
    if (cv.wait_for(lock, kStopSilence, [&] { return freed; })) return;
    const std::string what = MailInHand();
    if (!what.empty()) WriteJournal(LOG_ERR, "The stop waits for " + what);
  });
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      freed = true;
    }
    cv.notify_all();
    watch.join();
  };
  try {
    RunInMainThread(&TMailerQuorin::FreeDataModule);
  } catch (...) {
    release();
    throw;
  }
  release();
  ReportServiceStatus();
}

void TMailerQuorin::CreateDataModule() {
  Running = true;
  FModule = std::make_unique<TdtmMailer>(Running);
  dtmMailer = FModule.get();
  if (dtmMailer->SettingsServe) dtmMailer->WriteLog("ServiceStart", LOG_NOTICE);
}

void TMailerQuorin::FreeDataModule() {
  // The loop runs one event at a time, so no cycle is in progress here.
  // Channel events from now on find no module and are dropped.
  dtmMailer = nullptr;
  FModule.reset();
}

int CourivexMain(int argc, char** argv) {
  if (IsCheckCommand(argc, argv)) return CourivexCheck(std::cout);
  return TNtServiceApplication::Main(argc, argv, "Courivex", [] {
    auto service = std::make_unique<TMailerQuorin>();
    MailerQuorin = service.get();
    return service;
  });
}
