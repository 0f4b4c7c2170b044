#pragma once
// The mail channel endpoint: hands a client's connection and its texts to the
// dispatch module. It reaches the module only through dtmMailer; while no
// live module is there (before its creation returns, after the stop freed
// it) the events are dropped.

#include <cstdint>

#include "foundation/QuorinMultiPipe_72.h"

class TMailerServicePipe : public TQuorinMultiPipe {
 public:
  TMailerServicePipe();
  ~TMailerServicePipe() override;

 protected:
  void DoConnectInstance(std::int32_t dwSessionID) override;
  void DoDisconnectInstance(std::int32_t dwSessionID) override;
  void DoReadData(const TMultiPipe& Data) override;
};

// The endpoint the module made at its start; null before, and for good when
// it could not be made. Never freed.
extern TMailerServicePipe* ServicePipe;
