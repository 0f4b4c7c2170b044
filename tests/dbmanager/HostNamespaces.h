// A child process that sees another host: its own host name and hosts file,
// in UTS and mount namespaces of its own (and, when asked, a network
// namespace of its own, where no interface has an address). Making the
// namespaces needs root (CAP_SYS_ADMIN); where they cannot be made the
// caller is told why and skips.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace vrt {

struct HostSetup {
  std::string Name;       // the host name inside
  std::string HostsText;  // what /etc/hosts holds inside
  bool NoNetwork = false;
};

// Forks a child that enters the namespaces, sets the host up and ends with
// what Body returns (Body may also exec). Files are written under Folder.
// Answers the child's pid, or -1 with Why set when the host could not be set
// up. Call it while the test runs no other thread.
inline pid_t ForkAsHost(const HostSetup& Setup, const std::string& Folder, const std::function<int()>& Body,
                        std::string& Why) {
  const std::string hosts = Folder + "/hosts", nsswitch = Folder + "/nsswitch.conf";
  std::ofstream(hosts, std::ios::binary) << Setup.HostsText;
  // Names are looked up in the hosts file alone, whatever else the machine's
  // resolver would ask.
  std::ofstream(nsswitch, std::ios::binary) << "hosts: files\n";
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    Why = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    Why = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    ::close(report[0]);
    auto fail = [&](const char* step) {
      const std::string text = std::string(step) + ": " + std::strerror(errno);
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(127);
    };
    if (::unshare(CLONE_NEWUTS | CLONE_NEWNS | (Setup.NoNetwork ? CLONE_NEWNET : 0)) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount --make-rprivate /");
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) fail("mount --bind /etc/hosts");
    if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
      fail("mount --bind /etc/nsswitch.conf");
    if (::sethostname(Setup.Name.data(), Setup.Name.size()) != 0) fail("sethostname");
    ::close(report[1]);
    ::_exit(Body());
  }
  ::close(report[1]);
  char buffer[256];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof(buffer))) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    Why = std::string(buffer, static_cast<size_t>(n));
    int status;
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return pid;
}

}  // namespace vrt
