// How the system log is reached: one connected socket kept, a new one at
// once when the log was restarted, and while /dev/log is missing at most one
// attempt a second. Run in a child with a mount namespace of its own, whose
// /dev is an empty tmpfs where the child puts (and takes away) its own
// /dev/log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "platform/service/EventLog.h"
#include "tests/support/SyslogSink.h"

namespace {

// A datagram socket bound at /dev/log.
int BindDevLog() {
  ::unlink("/dev/log");
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, "/dev/log");
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// The next datagram's text within 200 ms, or "(nothing)".
std::string Received(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 200) <= 0) return "(nothing)";
  char buf[2048];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return "(nothing)";
  const SyslogSink::Line line = SyslogSink::Parse(std::string(buf, static_cast<std::size_t>(n)));
  if (line.Tag != "probe" || line.Pid != ::getpid() || line.Priority != (LOG_DAEMON | LOG_NOTICE))
    return "(malformed: " + line.Raw + ")";
  return line.Text;
}

// The sockets this process holds, by inode.
std::set<std::string> Sockets() {
  std::set<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char target[128] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
      out.insert(target);
  }
  ::closedir(d);
  return out;
}

std::string Expect(const std::string& what, const std::string& got, const std::string& want) {
  return got == want ? "" : what + ": got \"" + got + "\", expected \"" + want + "\"\n";
}

void Log(const char* text) { WriteSystemLog("probe", text, LOG_NOTICE); }

// The child's part; answers its failures.
std::string Scenario() {
  std::string failures;
  // Missing: the line is lost, and /dev/log appearing within the second
  // after that attempt is not tried again before the second is over.
  Log("while missing");
  int first = BindDevLog();
  if (first < 0) return "cannot bind /dev/log\n";
  Log("too soon");
  failures += Expect("a line within a second of the failed attempt", Received(first), "(nothing)");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Log("a second later");
  failures += Expect("a line a second later", Received(first), "a second later");

  // One socket kept for every line.
  const std::set<std::string> kept = Sockets();
  if (kept.size() != 2) failures += "not one connected socket besides /dev/log's own\n";
  for (const char* text : {"one", "two", "three"}) {
    Log(text);
    failures += Expect("a line on the kept socket", Received(first), text);
    if (Sockets() != kept) failures += std::string("a socket was made or closed for line ") + text + "\n";
  }

  // The log restarted: the next line reaches the new socket at once.
  ::close(first);
  const int second = BindDevLog();
  Log("after the restart");
  failures += Expect("a line after the restart", Received(second), "after the restart");
  ::close(second);
  return failures;
}

TEST(SystemLogConnection, OneSocketKeptRenewedWhenBrokenAndTriedOnceASecondWhenMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    std::string failures;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0)
      failures = std::string("no mount namespace: ") + std::strerror(errno);
    else
      failures = Scenario();
    (void)!::write(out[1], failures.data(), failures.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string failures;
  char buf[1024];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(failures, "");
}

}  // namespace
