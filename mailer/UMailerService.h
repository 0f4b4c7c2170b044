#pragma once
// The Courivex service: MailerQuorin, "Quorin Mailer". Its start creates the
// dispatch module in the main thread, its stop frees it there; start, pause,
// continue and stop keep the running flag that the dispatch cycle obeys.

#include <atomic>
#include <memory>

#include "mailer/UdtmMailer.h"
#include "platform/service/NtService.h"

class TMailerQuorin : public TNtService {
 public:
  TMailerQuorin();
  ~TMailerQuorin() override;

  // Cleared in the service's thread (pause, stop), read by the cycle in the
  // main thread.
  std::atomic<bool> Running{false};

  // Service thread.
  void NtServiceStart(TNtService* Sender, bool& DoAction);
  void NtServicePause(TNtService* Sender, bool& DoAction);
  void NtServiceContinue(TNtService* Sender, bool& DoAction);
  void NtServiceStop(TNtService* Sender, bool& DoAction);

  // Main thread.
  void CreateDataModule();
  void FreeDataModule();

 private:
  void Log(const char* text);
  std::unique_ptr<TdtmMailer> FModule;
};

extern TMailerQuorin* MailerQuorin;

// The program entry (main.cpp): single instance "Courivex", then the service
// application with a TMailerQuorin.
int CourivexMain(int argc, char** argv);
