/*
 * Runs an SMTP server for benchmarks on a loopback port, in its own thread. The constructor binds,
 * reads back the port the kernel chose, and starts Serve. Serve waits on the listening socket and
 * a stop pipe and handles one connection at a time. Session buffers input and answers every
 * complete command of one read in a single write. The destructor wakes Serve through the pipe and
 * joins it before closing the descriptors.
 */
#include "bench/BenchSmtpSink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Loops because send may write only part of the data; MSG_NOSIGNAL turns a closed peer into a
// failed send instead of SIGPIPE.
bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Uppercases at most the first four characters, so "ehlo host" gives "EHLO"; a shorter line gives
// a shorter string that matches no command and is answered 502.
std::string Verb(const std::string& line) {
  std::string v;
  for (std::size_t i = 0; i < line.size() && i < 4; ++i) v += static_cast<char>(std::toupper((unsigned char)line[i]));
  return v;
}

}  // namespace

BenchSmtpSink::BenchSmtpSink(std::chrono::microseconds delay) : delay_(delay) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind picks a free port, which getsockname fills in for port_.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 128) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(stop_) != 0)
    throw std::runtime_error("the SMTP sink cannot listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

BenchSmtpSink::~BenchSmtpSink() {
  (void)!::write(stop_[1], "x", 1);
  thread_.join();
  ::close(listen_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void BenchSmtpSink::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(p, 2, -1) < 0) continue;
    // Stop is checked before accept, so connections still pending are dropped.
    if (p[1].revents) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session(fd);
    ::close(fd);
  }
}

void BenchSmtpSink::Session(int fd) {
  // Sleeps until the arrival time plus the delay, not for the delay from now, so parsing time
  // counts inside it: with 2 ms, input read at t is answered at t+2 ms.
  auto answer = [&](Clock::time_point arrived, const std::string& text) {
    if (delay_.count() > 0) std::this_thread::sleep_until(arrived + delay_);
    return WriteAll(fd, text);
  };
  if (!answer(Clock::now(), "220 sink ESMTP\r\n")) return;
  std::string in;
  bool data = false, quit = false;
  char buf[16384];
  while (!quit) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An error or closed peer ends the session without a reply.
    if (n <= 0) return;
    const Clock::time_point arrived = Clock::now();
    in.append(buf, static_cast<std::size_t>(n));
    // Replies to all complete commands from this read are gathered here, which is what lets
    // pipelined clients get one answer per batch.
    std::string out;
    for (;;) {
      if (data) {
        // The message ends with a line holding a dot alone.
        const std::size_t end = in.rfind(".\r\n", 0) == 0 ? 0 : in.find("\r\n.\r\n");
        if (end == std::string::npos) break;
        in.erase(0, end == 0 ? 3 : end + 5);
        data = false;
        ++mails_;
        out += "250 2.0.0 Ok: queued\r\n";
        continue;
      }
      const std::size_t eol = in.find("\r\n");
      if (eol == std::string::npos) break;
      const std::string verb = Verb(in.substr(0, eol));
      in.erase(0, eol + 2);
      if (verb == "EHLO")
        out += "250-sink\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
      else if (verb == "HELO" || verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP")
        out += "250 2.0.0 Ok\r\n";
      else if (verb == "DATA") {
        out += "354 End data with <CR><LF>.<CR><LF>\r\n";
        data = true;
      } else if (verb == "QUIT") {
        out += "221 2.0.0 Bye\r\n";
        quit = true;
        // Input after QUIT is ignored; the loop ends once the reply is written.
        break;
      } else
        out += "502 5.5.2 Error: command not recognized\r\n";
    }
    if (!out.empty() && !answer(arrived, out)) return;
  }
}
