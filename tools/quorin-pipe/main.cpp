// quorin-pipe: the command-line monitoring client of a service channel.
//
//   quorin-pipe CHANNEL [--send TEXT]... [--count N] [--timeout SECONDS]
//
// Attaches to <runtime dir>/pipes/CHANNEL, sends each TEXT as one frame, then
// prints every text received on its own line: a line break inside a text
// (the services write them only inside values) is printed as the character
// reference &#13; or &#10;, which an XML reader reads back as the same
// character. Ends (exit 0) after N texts or
// when the timeout passes; without either it runs until the channel closes.
// Exit 1: the channel is not there or closed; exit 2: wrong usage.

#include "platform/multipipe/FrameReader.h"
#include "platform/multipipe/MultiPipeServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

int Usage(const char* message) {
  if (message) std::cerr << "quorin-pipe: " << message << "\n";
  std::cerr << "usage: quorin-pipe CHANNEL [--send TEXT]... [--count N] [--timeout SECONDS]\n";
  return 2;
}

bool ParseNumber(const char* text, double& value, bool whole) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || value < 0) return false;
  return !whole || value == static_cast<double>(static_cast<long long>(value));
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

// The text on one line, its CR and LF written as character references.
std::string OneLine(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    if (c == '\r') line += "&#13;";
    else if (c == '\n') line += "&#10;";
    else line += c;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string channel;
  std::vector<std::string> sends;
  long long count = -1;
  double timeout = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--send" || arg == "--count" || arg == "--timeout") {
      if (i + 1 >= argc) return Usage((arg + " needs a value").c_str());
      const char* value = argv[++i];
      double number = 0;
      if (arg == "--send") {
        sends.emplace_back(value);
      } else if (arg == "--count") {
        if (!ParseNumber(value, number, true)) return Usage("--count needs a whole number");
        count = static_cast<long long>(number);
      } else {
        if (!ParseNumber(value, number, false)) return Usage("--timeout needs a number of seconds");
        timeout = number;
      }
    } else if (arg == "-h" || arg == "--help") {
      Usage(nullptr);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(("unknown option " + arg).c_str());
    } else if (channel.empty()) {
      channel = arg;
    } else {
      return Usage("only one channel");
    }
  }
  if (channel.empty()) return Usage("no channel given");
  for (const auto& text : sends)
    if (text.size() > FrameReader::MaxFrame) return Usage("a text is longer than 1 MiB");

  const std::string path = TMultiPipeServer::PipesDir() + "/" + channel;
  sockaddr_un address{};
  if (channel.find('/') != std::string::npos || path.size() >= sizeof(address.sun_path))
    return Usage("not a channel name");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::cerr << "quorin-pipe: channel " << channel << " is not available (" << path << ": "
              << std::strerror(errno) << ")\n";
    return 1;
  }

  for (const auto& text : sends) {
    if (!WriteAll(fd, FrameReader::Encode(text))) {
      std::cerr << "quorin-pipe: sending on channel " << channel << " failed: " << std::strerror(errno) << "\n";
      return 1;
    }
  }

  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  FrameReader reader;
  std::vector<std::string> texts;
  long long received = 0;
  char buffer[65536];
  while (count < 0 || received < count) {
    int wait = -1;
    if (timeout >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return 0;
      wait = static_cast<int>(left > 3600000 ? 3600000 : left);
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::cerr << "quorin-pipe: channel " << channel << " closed\n";
      return 1;
    }
    texts.clear();
    const bool sound = reader.Feed(buffer, std::size_t(n), texts);
    for (const auto& text : texts) {
      if (count >= 0 && received >= count) break;
      std::cout << OneLine(text) << "\n";
      ++received;
    }
    std::cout.flush();
    if (!sound) {
      std::cerr << "quorin-pipe: channel " << channel << " sent a broken frame\n";
      return 1;
    }
  }
  return 0;
}
