/*
 * Forwards the mail channel's connect and read events to the module through dtmMailer, dropping
 * them while it is null; disconnects are ignored.
 */
#include "mailer/MailerServicePipe_72.h"

#include "mailer/UdtmMailer.h"

TMailerServicePipe* ServicePipe = nullptr;

TMailerServicePipe::TMailerServicePipe() : TQuorinMultiPipe(EventLoop::Main()) {}

TMailerServicePipe::~TMailerServicePipe() = default;

void TMailerServicePipe::DoConnectInstance(std::int32_t) {
  if (dtmMailer != nullptr) dtmMailer->ClientConnected();
}

void TMailerServicePipe::DoDisconnectInstance(std::int32_t) {}

void TMailerServicePipe::DoReadData(const TMultiPipe& Data) {
  if (dtmMailer == nullptr) return;
  const TMultiPipe copy = Data;
  dtmMailer->ProcessClientMessage(copy);
}
