/*
 * Reaps a child within a deadline by alternating a non-blocking waitpid with a wait on its pidfd,
 * or with short sleeps when no pidfd can be opened.
 */
#include "platform/process/ChildWait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

int PidFdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool WaitChildUntil(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
  const int pidfd = PidFdOpen(pid);
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // A return of 0 means the child still runs and falls through to the deadline check; an
    // interrupted call just retries.
    if (done < 0 && errno != EINTR) {
      const int error = errno;
      if (pidfd >= 0) ::close(pidfd);
      throw std::system_error(error, std::generic_category(), "waitpid");
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    // Each wait is capped by the time left: with 4 ms left it sleeps 4000 µs, while with 50 ms
    // left it sleeps 10 ms and checks again.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      ::usleep(left < 10 ? left * 1000 : 10000);  // no pidfd: look again shortly
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}
