#include "dbmanager/UVaultren.h"

#include "dbmanager/UdtmLogic.h"
#include "foundation/ServiceFolders.h"
#include "platform/service/ServiceExitStatus.h"

TDBManagerQuorin* DBManagerQuorin = nullptr;

TDBManagerQuorin::TDBManagerQuorin() : TNtService("DBManagerQuorin", "Quorin DBManager") {
  OnStart = Handler(&TDBManagerQuorin::NtServiceStart);
  OnStop = Handler(&TDBManagerQuorin::NtServiceStop);
  InstallFolders = SettingsFolders;
}

void TDBManagerQuorin::NtServiceStart(TNtService*, bool& DoAction) {
  RunInMainThread(&TDBManagerQuorin::CreateDataModule);
  // The hand-over has returned, so the module's start is complete here.
  if (dtmDBManager == nullptr || !dtmDBManager->Authorized) {
    // The service manager starts a host that could not be confirmed again,
    // a host that is not the designated one not.
    StartRefusedExitCode = dtmDBManager == nullptr               ? ExitHostNotConfirmed
                           : !dtmDBManager->SettingsServe        ? ExitSettingsFault
                           : dtmDBManager->NotDesignatedHost     ? ExitNotDesignatedHost
                                                                 : ExitHostNotConfirmed;
    DoAction = false;
  }
}

void TDBManagerQuorin::NtServiceStop(TNtService*, bool&) {
  RunInMainThread(&TDBManagerQuorin::FreeDataModule);
}

void TDBManagerQuorin::CreateDataModule() {
  TdtmDBManager* module = new TdtmDBManager();
  dtmDBManager = module;
  // The settings load failed: the application's handler reports it and
  // ends the program.
  if (module->CreateError) TNtServiceApplication::Instance().HandleException(module->CreateError);
}

void TDBManagerQuorin::FreeDataModule() {
  // Workers still running find the module gone and drop their last steps.
  delete dtmDBManager;
  dtmDBManager = nullptr;
}
