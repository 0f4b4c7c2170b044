// Channel endpoint of the maintenance service ("Quorin.VRT.Service"). Its
// events reach the scheduling module through dtmDBManager; while there is no
// module (before it is in place, after it was freed) they are dropped.
#pragma once

#include "foundation/QuorinMultiPipe_72.h"

class TDBManagerServicePipe : public TQuorinMultiPipe {
 public:
  using TQuorinMultiPipe::TQuorinMultiPipe;

 protected:
  void DoConnectInstance(std::int32_t dwSessionID) override;
  void DoDisconnectInstance(std::int32_t dwSessionID) override;
  void DoReadData(const TMultiPipe& Data) override;
};

// The one endpoint; empty until the module's start made it, never freed.
extern TQuorinMultiPipe* ServicePipe;
