// quorin-pipe: the command-line monitoring client of a service channel.
//
//   quorin-pipe CHANNEL [--send TEXT]... [--count N] [--timeout SECONDS] [--xml]
//
// Attaches to <runtime dir>/pipes/CHANNEL, sends each TEXT as one frame, then
// prints every text received on a line of its own: by default the local time
// and the message in readable form (ReadableMessage.h); with --xml the text
// itself, a line break inside it (the services write them only inside values)
// as the character reference &#13; or &#10;, which an XML reader reads back
// as the same character. Without --count or --timeout it runs until the
// channel closes.
// Exit 0: the N texts of --count came, or --timeout ended a watch without
// --count. Exit 1: --timeout ended a --count short, the channel is not there
// or closed, or the output cannot be written. Exit 2: wrong usage.

#include "QuorinVersion.h"
#include "platform/multipipe/FrameReader.h"
#include "platform/multipipe/MultiPipeServer.h"
#include "tools/quorin-pipe/ReadableMessage.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr char UsageLine[] = "usage: quorin-pipe CHANNEL [--send TEXT]... [--count N] [--timeout SECONDS] [--xml]\n";

int Usage(const char* message) {
  if (message) std::cerr << "quorin-pipe: " << message << "\n";
  std::cerr << UsageLine << "Try 'quorin-pipe --help' for more.\n";
  return 2;
}

int Help() {
  std::cout << UsageLine
            << "Attaches to a service's channel, sends each TEXT, then prints every message\n"
               "received, a line each.\n"
               "\n"
               "  CHANNEL            the channel's name: Quorin.Mailer.Service (Courivex) or\n"
               "                     Quorin.VRT.Service (Vaultren)\n"
               "  --send TEXT        send TEXT (an XML message, at most 1 MiB) once attached;\n"
               "                     may be given more than once\n"
               "  --count N          end after N messages received\n"
               "  --timeout SECONDS  end after that time (a decimal number)\n"
               "  --xml              print each message as the XML text received, not in\n"
               "                     readable form\n"
               "  --help             show this help and exit\n"
               "  --version          show the version and exit\n"
               "\n"
               "Exit status: 0 the N messages came, or --timeout ended a watch without --count;\n"
               "1 --timeout ended a --count short, or the channel is not there or closed;\n"
               "2 wrong command line.\n"
               "The channels are in QUORIN_RUNTIME_DIR/pipes, else /run/quorin/pipes.\n"
            << std::flush;
  return std::cout ? 0 : 1;
}

// Decimal digits, then with fraction an optional "." and more digits; nothing
// else (no sign, exponent, hexadecimal, blank, "inf" or "nan").
bool DecimalText(const char* text, bool fraction) {
  const char* p = text;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == text) return false;
  if (fraction && *p == '.') {
    const char* digits = ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits) return false;
  }
  return *p == '\0';
}

// --count: a whole number of messages.
bool ParseCount(const char* text, long long& value) {
  if (!DecimalText(text, false)) return false;
  errno = 0;
  value = std::strtoll(text, nullptr, 10);
  return errno == 0;
}

// --timeout: a positive decimal number of seconds.
bool ParseSeconds(const char* text, double& value) {
  if (!DecimalText(text, true)) return false;
  errno = 0;
  value = std::strtod(text, nullptr);
  return errno == 0 && value > 0;
}

// The local time of day, "HH:MM:SS".
std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[16] = "";
  if (::localtime_r(&now, &local)) std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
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

// Writes the lines to standard output; false, with errno, when it cannot
// take them (a full disk, a closed reader): the watch then ends with status
// 1, since what it got is lost.
bool Print(const std::string& lines) {
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string channel;
  std::vector<std::string> sends;
  long long count = -1;
  double timeout = -1;
  bool xml = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--send" || arg == "--count" || arg == "--timeout") {
      if (i + 1 >= argc) return Usage((arg + " needs a value").c_str());
      const char* value = argv[++i];
      if (arg == "--send") {
        sends.emplace_back(value);
      } else if (arg == "--count") {
        if (!ParseCount(value, count)) return Usage("--count needs a whole number");
      } else {
        if (!ParseSeconds(value, timeout)) return Usage("--timeout needs a positive decimal number of seconds");
      }
    } else if (arg == "--xml") {
      xml = true;
    } else if (arg == "-h" || arg == "--help") {
      return Help();
    } else if (arg == "--version") {
      std::cout << "quorin-pipe " << QuorinVersion << "\n" << std::flush;
      return std::cout ? 0 : 1;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(("unknown option \"" + arg + "\"").c_str());
    } else if (channel.empty()) {
      channel = arg;
    } else {
      return Usage(("only one channel: \"" + arg + "\" is a second").c_str());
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
  const auto start = Clock::now();
  FrameReader reader;
  std::vector<std::string> texts;
  long long received = 0;
  // Why the watch ended short of its count, with the count so far.
  const auto shortOf = [&](const char* why) {
    std::cerr << "quorin-pipe: " << why;
    if (count >= 0) std::cerr << ": got " << received << " of " << count << " messages";
    std::cerr << "\n";
    return 1;
  };
  char buffer[65536];
  while (count < 0 || received < count) {
    int wait = -1;
    if (timeout > 0) {
      const double left = timeout - std::chrono::duration<double>(Clock::now() - start).count();
      if (left <= 0) return count < 0 ? 0 : shortOf("the time-out passed");
      wait = left > 3600 ? 3600000 : static_cast<int>(left * 1000) + 1;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return shortOf(("channel " + channel + " closed").c_str());
    texts.clear();
    const bool sound = reader.Feed(buffer, std::size_t(n), texts);
    std::string lines;
    for (const auto& text : texts) {
      if (count >= 0 && received >= count) break;
      lines += (xml ? OneLine(text) : LocalTime() + " " + ReadableMessage(text)) + "\n";
      ++received;
    }
    if (!Print(lines)) {
      std::cerr << "quorin-pipe: cannot write the output: " << std::strerror(errno == 0 ? EIO : errno) << "\n";
      return 1;
    }
    if (!sound) {
      std::cerr << "quorin-pipe: channel " << channel << " sent a broken frame\n";
      return 1;
    }
  }
  return 0;
}
