#include "mailer/UMailerService.h"

#include <iostream>

#include "foundation/ServiceFolders.h"
#include "mailer/CourivexCheck.h"
#include "platform/service/ServiceExitStatus.h"

TMailerQuorin* MailerQuorin = nullptr;

TMailerQuorin::TMailerQuorin() : TNtService("MailerQuorin", "Quorin Mailer") {
  OnStart = Handler(&TMailerQuorin::NtServiceStart);
  OnPause = Handler(&TMailerQuorin::NtServicePause);
  OnContinue = Handler(&TMailerQuorin::NtServiceContinue);
  OnStop = Handler(&TMailerQuorin::NtServiceStop);
  InstallFolders = SettingsFolders;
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
  RunInMainThread(&TMailerQuorin::FreeDataModule);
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
