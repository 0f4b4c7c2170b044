#include "platform/service/SystemLogSocket.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr char LogPath[] = "/dev/log";
constexpr auto RetryAfter = std::chrono::seconds(1);

struct Connection {
  int Fd = -1;
  int Type = SOCK_DGRAM;
  bool Tried = false;
  std::chrono::steady_clock::time_point LastTry;
};

std::mutex& ConnectionMutex() {
  static std::mutex m;
  return m;
}

Connection& TheConnection() {
  static Connection c;
  return c;
}

void Disconnect(Connection& c) {
  if (c.Fd >= 0) ::close(c.Fd);
  c.Fd = -1;
}

// A datagram socket first; a log that takes streams only refuses it with
// EPROTOTYPE.
bool Connect(Connection& c) {
  c.Tried = true;
  c.LastTry = std::chrono::steady_clock::now();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, LogPath, sizeof LogPath);
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      c.Fd = fd;
      c.Type = type;
      return true;
    }
    const int error = errno;
    ::close(fd);
    if (error != EPROTOTYPE) return false;
  }
  return false;
}

// The whole line, or false with errno set. A stream carries each line with
// its terminating NUL.
bool Write(const Connection& c, const std::string& line) {
  const std::size_t size = line.size() + (c.Type == SOCK_STREAM ? 1 : 0);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(c.Fd, line.c_str() + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A datagram goes whole or not at all.
    if (c.Type == SOCK_DGRAM) return true;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// "<PRI>Mmm dd hh:mm:ss ident[pid]: " in the C locale, as syslog(3) has it.
std::string Header(const std::string& ident, int priority) {
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if ((priority & LOG_FACMASK) == 0) priority |= LOG_DAEMON;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", Months[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec);
  return "<" + std::to_string(priority) + ">" + stamp + " " + ident + "[" + std::to_string(::getpid()) + "]: ";
}

}  // namespace

void SendToSystemLog(const std::string& ident, int priority, const std::string& text) noexcept {
  try {
    const std::string line = Header(ident, priority) + text;
    std::lock_guard<std::mutex> lock(ConnectionMutex());
    Connection& c = TheConnection();
    if (c.Fd < 0) {
      if (c.Tried && std::chrono::steady_clock::now() - c.LastTry < RetryAfter) return;
      if (!Connect(c)) return;
    }
    if (Write(c, line)) return;
    // Too long for the log: the line is lost, the connection is fine.
    if (errno == EMSGSIZE) return;
    // The log went away (restarted, or gone): one new connection at once.
    Disconnect(c);
    if (Connect(c) && !Write(c, line)) Disconnect(c);
  } catch (...) {
    // The system log is the last resort: nothing to report a failure to.
  }
}
