/*
 * Helpers for the fault tests. A BareSmtpServer binds a loopback listener, then a background
 * thread polls a stop pipe and the listener and serves one SMTP session at a time. Its accepted
 * list is shared with the test thread under a mutex, and CutWhen and OnAccepted run on the server
 * thread. FrameStorm cycles through ten kinds of bad or valid frames, and SendStorm feeds them to
 * a channel, reconnecting and settling as it goes. ReadFile, CheckMemory and BreakLogFolder are
 * standalone.
 */
#include "tests/faults/FaultSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/multipipe/FrameReader.h"
#include "tests/support/ChannelClient.h"

extern char** environ;

namespace faults {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  // Binary mode keeps NUL and CR bytes; a file that cannot be opened copies nothing and gives an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void CheckMemory(long beforeKb, long afterKb) {
  ::testing::Test::RecordProperty("rss_before_kb", std::to_string(beforeKb));
  ::testing::Test::RecordProperty("rss_after_kb", std::to_string(afterKb));
  std::fprintf(stderr, "resident memory: %ld kB after 2,000 frames, %ld kB after 10,000\n", beforeKb, afterKb);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Only the exact value "0" turns the check off; unset or any other value keeps it.
  const char* strict = std::getenv("QUORIN_FAULTS_MEMORY_CHECK");
  if (!strict || std::string(strict) != "0") {
    // Example: 10000 kB before and 12100 kB after is a growth of 2100, which fails; 2047 would
    // pass.
    EXPECT_LT(afterKb - beforeKb, 2048) << "memory grows with the frames";
  }
#endif
}

void BreakLogFolder(const std::string& log, const std::string& fileName, const std::string& kind) {
  // Any kind other than the three named ones leaves a plain, writable folder.
  if (kind == "FolderIsAFile") {
    std::ofstream(log) << "not a folder\n";
  } else {
    // ASSERT_* returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test.
    ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
    const std::string file = log + "/" + fileName;
    if (kind == "FileIsAFolder") {
      ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    }
    if (kind == "DiskFull") {
      // Writes through this link fail with ENOSPC, whoever runs the service.
      ASSERT_EQ(::symlink("/dev/full", file.c_str()), 0);
    }
  }
}

// ---------------------------------------------------------------- SMTP

BareSmtpServer::BareSmtpServer() {
  // The stop pipe exists before the thread starts, so the destructor can always wake its poll.
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Listen();
  thread_ = std::thread([this] { Serve(); });
}

BareSmtpServer::~BareSmtpServer() {
  // One byte on the stop pipe makes Serve return; join still waits for a session in progress to
  // end.
  const char c = 0;
  (void)!::write(stop_[1], &c, 1);
  thread_.join();
  ::close(listen_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void BareSmtpServer::Listen() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // port_ is 0 on the first call, so the kernel picks a port; later calls reuse the one read back
  // below.
  a.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0)
    throw std::runtime_error("cannot listen for SMTP");
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

std::vector<std::string> BareSmtpServer::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

bool BareSmtpServer::WaitAccepted(std::size_t n, Ms timeout) {
  const auto end = Clock::now() + timeout;
  while (Accepted().size() < n) {
    if (Clock::now() >= end) return false;
    // Polls every 5 ms; each check copies the list under the mutex.
    std::this_thread::sleep_for(Ms(5));
  }
  return true;
}

void BareSmtpServer::Serve() {
  for (;;) {
    pollfd p[2] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents) return;
    if (!p[1].revents) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Sessions run inline, so further clients wait in the backlog of 64 until this one ends.
    Session(fd);
  }
}

namespace {

bool SendText(int fd, const std::string& s) {
  // MSG_NOSIGNAL avoids SIGPIPE, and a short send counts as a failure.
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads more bytes into buf; false on end, error or 10 s of silence.
bool ReadMore(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

void BareSmtpServer::Session(int fd) {
  std::string buf, rcpt;
  bool ok = SendText(fd, "220 localhost ESMTP fault sink\r\n");
  while (ok) {
    const auto eol = buf.find("\r\n");
    if (eol == std::string::npos) {
      ok = ReadMore(fd, buf);
      continue;
    }
    const std::string line = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    // Commands are matched on their first four letters, case-insensitively.
    std::string verb = line.substr(0, 4);
    for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (verb == "EHLO" || verb == "HELO") {
      ok = SendText(fd, "250-localhost\r\n250 8BITMIME\r\n");
    } else if (verb == "MAIL") {
      rcpt.clear();
      ok = SendText(fd, "250 2.1.0 Ok\r\n");
    } else if (verb == "RCPT") {
      const auto lt = line.find('<'), gt = line.rfind('>');
      // Only the first RCPT of a mail is kept; MAIL clears it for the next one.
      if (rcpt.empty() && lt != std::string::npos && gt != std::string::npos && gt > lt)
        rcpt = line.substr(lt + 1, gt - lt - 1);
      ok = SendText(fd, "250 2.1.5 Ok\r\n");
    } else if (verb == "DATA") {
      ok = SendText(fd, "354 End data with <CR><LF>.<CR><LF>\r\n");
      // When cutting, one read takes whatever part of the body has come. The listener is rebuilt
      // on the same port. A zero linger makes the close send a reset instead of a normal end.
      if (ok && CutWhen && CutWhen(rcpt)) {
        // Part of the message arrives, then the server dies: the session is
        // reset and a new server listens on the same port.
        ReadMore(fd, buf);
        ++cuts_;
        ::close(listen_);
        Listen();
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      // The body ends at "\r\n.\r\n", or at once when the buffer starts with ".\r\n", which is an
      // empty body.
      while (ok && buf.find("\r\n.\r\n") == std::string::npos && buf.rfind(".\r\n", 0) != 0)
        ok = ReadMore(fd, buf);
      if (!ok) break;
      // Example: buffer "Hi\r\n.\r\nQUIT\r\n" gives end = 4, and erasing 7 bytes leaves "QUIT\r\n"
      // for the loop.
      const auto end = buf.rfind(".\r\n", 0) == 0 ? 0 : buf.find("\r\n.\r\n") + 2;
      buf.erase(0, end + 3);
      std::size_t count;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back(rcpt);
        count = accepted_.size();
      }
      // The callback runs after the mutex is released but before the 250, so the client has not
      // yet learned the mail was taken.
      if (OnAccepted) OnAccepted(count);
      ok = SendText(fd, "250 2.0.0 Ok: queued\r\n");
    } else if (verb == "QUIT") {
      SendText(fd, "221 2.0.0 Bye\r\n");
      break;
    } else {
      // Every other command, such as RSET or NOOP, is simply answered 250.
      ok = SendText(fd, "250 Ok\r\n");
    }
  }
  ::close(fd);
}

// ---------------------------------------------------------------- storm

FrameStorm::FrameStorm(unsigned seed, std::string validRequest) : rng_(seed), valid_(std::move(validRequest)) {}

std::string FrameStorm::Next(bool& closes) {
  closes = false;
  // The counter chooses the kind, so each run of ten calls gives every kind once, in order; with a
  // fixed seed the whole storm repeats.
  const unsigned kind = n_++ % 10;
  auto byte = [this] { return static_cast<char>(rng_() & 0xFF); };
  std::string text;
  switch (kind) {
    case 0: {  // random bytes
      text.resize(rng_() % 300);
      for (auto& c : text) c = byte();
      break;
    }
    case 1: {  // a real request with some bytes changed
      text = valid_;
      // Kinds 1 and 2 take the random value modulo the request's size, so the valid request must
      // not be empty.
      for (int i = 0; i < 3; ++i) text[rng_() % text.size()] = byte();
      break;
    }
    case 2: {  // a real request cut short
      text = valid_.substr(0, rng_() % valid_.size());
      break;
    }
    case 3: {  // an action id that is no number, or out of range
      static const char* ids[] = {"abc", "", "99999999999", "-2147483649", "0x", "$FFFFFFFFF", "1e3", " 7 "};
      text = "<Message><Header><Source>1000</Source><Destination>1</Destination></Header><Data><Action ID=\"" +
             std::string(ids[rng_() % 8]) + "\"><Application>x</Application><Time>y</Time></Action></Data></Message>";
      break;
    }
    case 4: {  // deep nesting
      const int depth = 200 + static_cast<int>(rng_() % 2000);
      for (int i = 0; i < depth; ++i) text += "<a>";
      break;
    }
    case 5: {  // NUL, bad UTF-8, entities
      text = std::string("<Message>") + '\0' + "<Data>\xC3\x28\xFF&amp;&#0;&unknown;</Data></Message>";
      break;
    }
    case 6:  // empty frame
      break;
    case 7:  // a valid request among the garbage
      text = valid_;
      break;
    case 8: {  // a length over the limit: the service drops the client
      closes = true;
      const uint32_t len = FrameReader::MaxFrame + 1 + (rng_() % 1000);
      std::string header(4, '\0');
      // The length is written big-endian, 1 to 1000 above MaxFrame, and only two payload bytes
      // follow.
      header[0] = static_cast<char>(len >> 24);
      header[1] = static_cast<char>(len >> 16);
      header[2] = static_cast<char>(len >> 8);
      header[3] = static_cast<char>(len);
      return header + "xx";
    }
    default: {  // half a frame, then the client goes away
      closes = true;
      // Sends only the first 2 to 11 bytes of the encoded request before the client leaves.
      return FrameReader::Encode(valid_).substr(0, 2 + rng_() % 10);
    }
  }
  return FrameReader::Encode(text);
}

int SendStorm(const std::string& channel, FrameStorm& storm, int count, const std::function<void()>& settle) {
  int connections = 0;
  ChannelClient client;
  for (int i = 0; i < count; ++i) {
    // A closed or dropped client is attached again before the next frame, and each attach is
    // counted.
    if (!client.Connected()) {
      if (!client.Connect(channel, Ms(10000))) throw std::runtime_error("channel gone");
      ++connections;
    }
    bool closes = false;
    const std::string bytes = storm.Next(closes);
    try {
      client.SendRaw(bytes);
    } catch (const std::exception&) {
      client.Close();  // dropped by the service (e.g. too far behind): attach again
      continue;
    }
    // The service is expected to drop this connection, so the next frame goes on a new one.
    if (closes) client.Close();
    // Take what the service sends, so this client is never the slow one.
    while (client.WaitText(Ms(0))) {
    }
    // Runs after frames 500, 1000 and so on, so 2000 frames give four settles.
    if (settle && (i + 1) % 500 == 0) settle();
  }
  return connections;
}

}  // namespace faults
