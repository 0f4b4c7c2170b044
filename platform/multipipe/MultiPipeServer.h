#pragma once
// The multi-pipe server: named channels that monitoring clients attach to.
//
// One server object (MultiPipeHost) runs per process, made by the first
// attach and reused by every later one; it owns one I/O thread. A channel is
// a Unix stream socket <runtime dir>/pipes/<name> (runtime dir from
// QUORIN_RUNTIME_DIR, default /run/quorin), mode 0660; a lock file
// <name>.lock beside it, held with flock while the channel is open, tells a
// live channel (never taken over) from a stale socket file (replaced).
// Frames: see FrameReader.h.
//
// TMultiPipeServer is one attachment to the server (the interface that an
// endpoint holds). It opens at most one channel at a time. Its three event
// properties are called on the EventLoop it was made with, in the order the
// events happened: a client attached, a client left, a client sent a text.
// Each client has a session number unique in the process. While much that
// clients sent still waits for the loop, a client that sends too much is no
// longer read and new clients are not taken (they wait in the socket's
// queue), until the loop catches up; a client that leaves is let go at once.
//
// Send() may be called from any thread. The frame goes to every attached
// client at once (from the calling thread, without waiting for the loop);
// what a client cannot take yet waits in its backlog, and a client whose
// backlog passes MaxBacklog is dropped. Sends of one thread reach each client
// in the order they were made. Close() closes the channel and its clients
// without raising disconnect events; events not yet delivered are dropped.
//
// Setting QUORIN_MULTIPIPE_SERVER=none makes every attach fail (to exercise
// the path where no server can be reached).

#include "platform/loop/EventLoop.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class MultiPipeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MultiPipeHost;
struct MultiPipeChannel;
struct MultiPipeSink;

class TMultiPipeServer {
 public:
  static constexpr std::size_t MaxBacklog = 4u << 20;  // bytes waiting per client

  // Attaches to the process's server object, making it when there is none.
  // Throws MultiPipeError when no server can be reached.
  explicit TMultiPipeServer(EventLoop& loop = EventLoop::Main());
  ~TMultiPipeServer();  // closes the channel; no event is called afterwards
  TMultiPipeServer(const TMultiPipeServer&) = delete;
  TMultiPipeServer& operator=(const TMultiPipeServer&) = delete;

  // Opens the named channel (mode and flags are accepted as given: 3, 0).
  // Throws MultiPipeError: a name that is no plain file name, a folder that
  // cannot be made or written, a channel of that name that is live, a channel
  // already open on this attachment.
  void Open(const std::string& name, int mode = 3, int flags = 0);
  void Close();
  // Sends one text to every attached client. Throws MultiPipeError when the
  // channel is not open or the text is over FrameReader::MaxFrame.
  void Send(const std::string& text);
  // Non-zero while the channel is open (it can send).
  std::int32_t State() const;
  // Answers a number (1) once attached.
  std::int32_t Probe() const;
  // Clients attached now.
  std::size_t ClientCount() const;
  // The socket path of the open channel (empty when closed).
  std::string Path() const;

  std::function<void(std::int32_t dwSessionID)> OnConnectInstance;
  std::function<void(std::int32_t dwSessionID)> OnDisconnectInstance;
  std::function<void(std::int32_t dwSessionID, const std::string& stData)> OnReadData;

  // <runtime dir>/pipes, from the environment at the time of the call.
  static std::string PipesDir();
  // True once the process's server object exists.
  static bool HostRunning();

 private:
  EventLoop& loop_;
  MultiPipeHost& host_;
  std::shared_ptr<MultiPipeSink> sink_;
  std::shared_ptr<MultiPipeChannel> channel_;
};
