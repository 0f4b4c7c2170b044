/*
 * Implements a blocking test client for a service channel over a Unix stream socket, where every
 * message is a 4-byte big-endian length followed by that many bytes. Outgoing texts go through
 * Frame and SendRaw. ReadSome gathers incoming bytes into buffer_, cuts them into whole frames,
 * and appends each text both to queue_, which WaitText consumes from the index taken_, and to
 * history_, which keeps them all. Collect, WaitFor, WaitContaining and WaitClosed are built on
 * WaitText or ReadSome and share one overall deadline across their calls. Close drops the socket
 * and any partial frame but leaves parsed texts queued and in history.
 */
#include "tests/support/ChannelClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;

// The length prefix is the byte count in big-endian order, the same layout ReadSome decodes: "hi"
// becomes 00 00 00 02 followed by h and i.
std::string Frame(const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string frame;
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  return frame + text;
}

int TryConnect(const std::string& path) {
  sockaddr_un address{};
  // sun_path needs room for the path plus its terminating NUL, so a path of sizeof(sun_path) bytes
  // or more is refused rather than cut.
  if (path.size() >= sizeof(address.sun_path)) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

ChannelClient::ChannelClient(const std::string& channel) {
  fd_ = TryConnect(SocketPath(channel));
  if (fd_ < 0) throw std::runtime_error("Cannot attach to channel " + channel + ": " + std::strerror(errno));
}

ChannelClient::~ChannelClient() { Close(); }

// Members first take their default values (fd_ = -1), so the Close inside the move assignment has
// nothing to close.
ChannelClient::ChannelClient(ChannelClient&& other) noexcept { *this = std::move(other); }

ChannelClient& ChannelClient::operator=(ChannelClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
    peerClosed_ = other.peerClosed_;
    buffer_ = std::move(other.buffer_);
    queue_ = std::move(other.queue_);
    taken_ = other.taken_;
    history_ = std::move(other.history_);
  }
  return *this;
}

std::string ChannelClient::SocketPath(const std::string& channel) {
  const char* dir = std::getenv("QUORIN_RUNTIME_DIR");
  std::string base = dir && *dir ? dir : "/run/quorin";
  return base + "/pipes/" + channel;
}

bool ChannelClient::Connect(const std::string& channel, Ms timeout) {
  // Any earlier connection is dropped here, while queued texts and history survive because Close
  // leaves them alone.
  Close();
  const auto end = Clock::now() + timeout;
  const std::string path = SocketPath(channel);
  for (;;) {
    fd_ = TryConnect(path);
    if (fd_ >= 0) return true;
    if (Clock::now() >= end) return false;
    // Nothing to wait on for a socket file that does not exist yet.
    std::this_thread::sleep_for(Ms(10));
  }
}

void ChannelClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // These are reset so a later Connect starts on a fresh stream; queue_, taken_ and history_ are
  // left as they are.
  peerClosed_ = false;
  buffer_.clear();
}

void ChannelClient::SendRaw(const std::string& bytes) {
  if (fd_ < 0) throw std::runtime_error("Channel client not connected");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which is thrown below,
    // instead of SIGPIPE. A short write loops to send the rest.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("Channel client write failed: ") + std::strerror(errno));
    }
    done += std::size_t(n);
  }
}

void ChannelClient::Send(const std::string& text) { SendRaw(Frame(text)); }

bool ChannelClient::ReadSome(Ms timeout) {
  if (fd_ < 0 || peerClosed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // One poll with the remaining time. A timeout or poll error returns false without changing any
  // state.
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  // Zero bytes means the server closed. An interrupted recv returns true so the caller simply
  // polls again.
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    peerClosed_ = true;
    return false;
  }
  buffer_.append(chunk, std::size_t(n));
  std::size_t pos = 0;
  // Cuts every complete frame out of buffer_. With bytes 00 00 00 03 a b c 00 00, the text abc is
  // taken, pos ends at 7, and the two bytes of the next header stay for a later read.
  while (buffer_.size() - pos >= 4) {
    const auto* u = reinterpret_cast<const unsigned char*>(buffer_.data() + pos);
    const std::size_t length = (std::size_t(u[0]) << 24) | (std::size_t(u[1]) << 16) | (std::size_t(u[2]) << 8) | u[3];
    if (buffer_.size() - pos - 4 < length) break;
    std::string text = buffer_.substr(pos + 4, length);
    history_.push_back(text);
    queue_.push_back(std::move(text));
    pos += 4 + length;
  }
  buffer_.erase(0, pos);
  return true;
}

std::optional<std::string> ChannelClient::WaitText(Ms timeout) {
  const auto end = Clock::now() + timeout;
  // queue_ holds untaken texts from index taken_ on. When those run out, more are read until the
  // deadline.
  while (taken_ >= queue_.size()) {
    const auto left = std::chrono::duration_cast<Ms>(end - Clock::now());
    if (left.count() < 0) return std::nullopt;
    // A false ReadSome before the deadline on a live socket only means nothing arrived in that
    // poll, so the loop polls again.
    if (!ReadSome(left) && (peerClosed_ || fd_ < 0 || Clock::now() >= end)) return std::nullopt;
  }
  std::string text = std::move(queue_[taken_++]);
  // Once every queued text is taken, the vector is emptied so it does not grow over a long test.
  if (taken_ == queue_.size()) {
    queue_.clear();
    taken_ = 0;
  }
  return text;
}

std::vector<std::string> ChannelClient::Collect(std::size_t count, Ms timeout) {
  const auto end = Clock::now() + timeout;
  std::vector<std::string> texts;
  while (texts.size() < count) {
    const auto left = std::chrono::duration_cast<Ms>(end - Clock::now());
    // A spent deadline becomes a zero timeout, which still returns texts already queued without
    // waiting.
    auto text = WaitText(left.count() > 0 ? left : Ms(0));
    if (!text) break;
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::optional<std::string> ChannelClient::WaitFor(const std::function<bool(const std::string&)>& match,
                                                  Ms timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Ms>(end - Clock::now());
    // Each non-matching text is consumed here and can afterwards be found only in History().
    auto text = WaitText(left.count() > 0 ? left : Ms(0));
    if (!text) return std::nullopt;
    if (match(*text)) return text;
  }
}

std::optional<std::string> ChannelClient::WaitContaining(const std::string& part, Ms timeout) {
  return WaitFor([&](const std::string& text) { return text.find(part) != std::string::npos; }, timeout);
}

bool ChannelClient::WaitClosed(Ms timeout) {
  const auto end = Clock::now() + timeout;
  // Texts that arrive while waiting are parsed by ReadSome into the queue, so a later WaitText
  // still gets them.
  while (!peerClosed_) {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<Ms>(end - Clock::now());
    if (left.count() <= 0) return false;
    ReadSome(left);
  }
  return true;
}
