#include "foundation/QuorinMultiPipe_72.h"

#include "platform/text/CodePage.h"

TQuorinMultiPipe::TQuorinMultiPipe(EventLoop& loop) {
  // Attaching: to the process's server object, made when there is none yet.
  // A failure here leaves no endpoint; members already made are released.
  Server = std::make_unique<TMultiPipeServer>(loop);
  (void)Server->Probe();
  Server->OnConnectInstance = [this](std::int32_t id) { ServerConnectInstance(id); };
  Server->OnDisconnectInstance = [this](std::int32_t id) { ServerDisconnectInstance(id); };
  Server->OnReadData = [this](std::int32_t id, const std::string& text) { ServerReadData(id, text); };
}

TQuorinMultiPipe::~TQuorinMultiPipe() {
  if (!Server) return;
  Server->OnConnectInstance = nullptr;
  Server->OnDisconnectInstance = nullptr;
  Server->OnReadData = nullptr;
  try {
    Server->Close();
  } catch (...) {
  }
}

void TQuorinMultiPipe::SetPipeName(const std::string& name) { PipeName = name; }

std::string TQuorinMultiPipe::GetPipeName() const { return PipeName; }

bool TQuorinMultiPipe::Open() {
  try {
    Server->Open(PipeName, 3, 0);
    return true;
  } catch (...) {
    return false;
  }
}

bool TQuorinMultiPipe::Send(const std::string& text) {
  try {
    // The channel carries valid UTF-8 only (as the wide conversion would).
    Server->Send(IsValidCodePage(text) ? text : SanitizeCodePage(text));
    return true;
  } catch (...) {
    return false;
  }
}

bool TQuorinMultiPipe::IsActive() { return Server->State() != 0; }

void TQuorinMultiPipe::ServerConnectInstance(std::int32_t dwSessionID) { DoConnectInstance(dwSessionID); }

void TQuorinMultiPipe::ServerDisconnectInstance(std::int32_t dwSessionID) { DoDisconnectInstance(dwSessionID); }

void TQuorinMultiPipe::ServerReadData(std::int32_t dwSessionID, const std::string& stData) {
  // The record lives for this call only.
  TMultiPipe data;
  data.dwSessionID = dwSessionID;
  data.Data = CodePageToWide(stData);
  DoReadData(data);
}
