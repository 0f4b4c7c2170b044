/*
 * Forwards channel events to dtmDBManager while it is set: a connecting client triggers
 * SendAllTimerStatus, and received data goes to ProcessClientMessage.
 */
#include "dbmanager/DBManagerServicePipe_72.h"

#include "dbmanager/UdtmLogic.h"

TQuorinMultiPipe* ServicePipe = nullptr;

void TDBManagerServicePipe::DoConnectInstance(std::int32_t) {
  if (TdtmDBManager* m = dtmDBManager) m->SendAllTimerStatus();
}

void TDBManagerServicePipe::DoDisconnectInstance(std::int32_t) {}

void TDBManagerServicePipe::DoReadData(const TMultiPipe& Data) {
  if (TdtmDBManager* m = dtmDBManager) {
    TMultiPipe copy = Data;
    m->ProcessClientMessage(copy);
  }
}
