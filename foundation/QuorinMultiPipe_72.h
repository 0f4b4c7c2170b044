#pragma once
// TQuorinMultiPipe: the base of a service's channel endpoint. It attaches to
// the multi-pipe server, opens the channel named PipeName, sends texts on it
// and turns the server's three events into three virtual operations that each
// endpoint class fills in.
//
// - Construction (Create) attaches; it throws MultiPipeError when no server
//   can be reached, and the caller then has no endpoint.
// - Open and Send answer false on any failure and never raise.
// - IsActive lets an error of the server pass to its caller.
// - The events arrive on the main loop's thread; each endpoint catches and
//   logs its own errors. Send and IsActive may be called from any thread.
// - Destroy the endpoint on the loop's thread.

#include "platform/multipipe/MultiPipeServer.h"

#include <cstdint>
#include <memory>
#include <string>

// One received text: the client's session number and the text.
struct TMultiPipe {
  std::int32_t dwSessionID = 0;
  std::u16string Data;
};

class TQuorinMultiPipe {
 public:
  explicit TQuorinMultiPipe(EventLoop& loop = EventLoop::Main());  // Create
  virtual ~TQuorinMultiPipe();                                      // Destroy
  TQuorinMultiPipe(const TQuorinMultiPipe&) = delete;
  TQuorinMultiPipe& operator=(const TQuorinMultiPipe&) = delete;

  void SetPipeName(const std::string& name);
  std::string GetPipeName() const;

  bool Open();
  bool Send(const std::string& text);
  bool IsActive();

 protected:
  virtual void DoConnectInstance(std::int32_t dwSessionID) = 0;
  virtual void DoDisconnectInstance(std::int32_t dwSessionID) = 0;
  virtual void DoReadData(const TMultiPipe& Data) = 0;

  std::string PipeName;
  std::unique_ptr<TMultiPipeServer> Server;

 private:
  void ServerConnectInstance(std::int32_t dwSessionID);
  void ServerDisconnectInstance(std::int32_t dwSessionID);
  void ServerReadData(std::int32_t dwSessionID, const std::string& stData);
};
