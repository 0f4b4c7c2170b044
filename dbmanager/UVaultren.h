// The maintenance service: service "DBManagerQuorin" ("Quorin DBManager").
// Start makes the scheduling module in the main thread and refuses the start
// when this computer is not confirmed as the designated host; stop frees the
// module without waiting for running procedure runs. Pause and continue have
// no handlers: the work goes on while the service is reported paused.
#pragma once

#include "platform/service/NtService.h"

class TDBManagerQuorin : public TNtService {
 public:
  TDBManagerQuorin();

  void NtServiceStart(TNtService* Sender, bool& DoAction);
  void NtServiceStop(TNtService* Sender, bool& DoAction);

  // Main thread only.
  void CreateDataModule();
  void FreeDataModule();
};

extern TDBManagerQuorin* DBManagerQuorin;
