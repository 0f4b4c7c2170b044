#pragma once
// A real client of a service channel for tests: a Unix stream socket to
// <runtime dir>/pipes/<channel>, speaking the length-prefixed frames.
// Blocking, single-threaded: use one client per thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ChannelClient {
 public:
  using Ms = std::chrono::milliseconds;

  ChannelClient() = default;
  // Connects at once; throws std::runtime_error when the channel is not there.
  explicit ChannelClient(const std::string& channel);
  ~ChannelClient();
  ChannelClient(const ChannelClient&) = delete;
  ChannelClient& operator=(const ChannelClient&) = delete;
  ChannelClient(ChannelClient&& other) noexcept;
  ChannelClient& operator=(ChannelClient&& other) noexcept;

  // <runtime dir>/pipes/<channel> with the runtime dir of QUORIN_RUNTIME_DIR.
  static std::string SocketPath(const std::string& channel);

  // Connects, retrying until the channel is there or the timeout passes.
  bool Connect(const std::string& channel, Ms timeout = Ms(5000));
  bool Connected() const { return fd_ >= 0; }
  void Close();
  int Fd() const { return fd_; }

  // Sends one framed text. Throws std::runtime_error when the write fails.
  void Send(const std::string& text);
  // Writes bytes as they are (broken or partial frames).
  void SendRaw(const std::string& bytes);

  // The next text not yet taken, waiting up to the timeout.
  std::optional<std::string> WaitText(Ms timeout = Ms(5000));
  // Texts until `count` were taken or the timeout passed (fewer then).
  std::vector<std::string> Collect(std::size_t count, Ms timeout = Ms(5000));
  // Skips texts until one matches; the skipped ones stay in History().
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& match,
                                     Ms timeout = Ms(5000));
  // Shortcut: the next text containing `part`.
  std::optional<std::string> WaitContaining(const std::string& part, Ms timeout = Ms(5000));
  // True once the server closed the connection (waiting up to the timeout;
  // texts that arrive meanwhile are kept for WaitText).
  bool WaitClosed(Ms timeout = Ms(5000));

  // Every text received so far, taken or not, in order.
  const std::vector<std::string>& History() const { return history_; }

 private:
  bool ReadSome(Ms timeout);  // false on timeout or when closed

  int fd_ = -1;
  bool peerClosed_ = false;
  std::string buffer_;
  std::vector<std::string> queue_;
  std::size_t taken_ = 0;
  std::vector<std::string> history_;
};
