// install, uninstall, reinstall and the control switches start, stop, pause, continue.
#include "kestrow/KestrowConfig.h"
#include "platform/process/ChildWait.h"
#include "platform/service/ServiceAccount.h"
#include "platform/service/ServiceCommandLine.h"
#include "platform/service/ServiceEnvironment.h"
#include "platform/service/EventLog.h"
#include "platform/service/RunProgram.h"
#include "platform/service/ServiceUser.h"
#include "platform/service/SingleInstance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kStartWaitSeconds = 60;
constexpr int kStopWaitSeconds = 60;

// Installed where the system looks (not in a folder of its own, see
// ServiceUnitDir): the services run as their own user.
bool SystemInstall() {
  const char* dir = std::getenv("QUORIN_UNIT_DIR");
  return !(dir && *dir);
}

bool SystemdRuns() { return SystemInstall() && sd_booted() > 0; }

// Whether this command acts for the service's own user: root on a system install.
bool ForServiceUser() { return SystemInstall() && ::geteuid() == 0; }

std::string UnitName(const TServiceIdentity& id) { return id.ServiceName + ".service"; }
std::string UnitPath(const TServiceIdentity& id) { return ServiceUnitDir() + "/" + UnitName(id); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int Fail(const std::string& text) {
  std::cerr << "error: " << text << std::endl;
  return 1;
}

bool Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"systemctl"};
  all.insert(all.end(), args.begin(), args.end());
  const int rc = RunProgram(all);
  if (rc == 0) return true;
  std::string cmd;
  for (const auto& a : all) cmd += (cmd.empty() ? "" : " ") + a;
  std::cerr << "error: \"" << cmd << "\" failed" << (rc < 0 ? "" : " (exit status " + std::to_string(rc) + ")")
            << std::endl;
  return false;
}

// The folder's name without the empty and "." parts that name no other
// folder: "/var/log/quorin/", "/var//log/./quorin" and "/var/log/quorin" are
// one folder. ".." is left alone (behind a link it is not the folder above).
std::string FolderName(const std::string& path) {
  std::string name = path.empty() || path[0] != '/' ? "" : "/";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") name += (name.empty() || name == "/" ? "" : "/") + part;
    start = end + 1;
  }
  return name.empty() ? "." : name;
}

// Makes the folder (mode 0750) and any missing folder above it (0755), those
// modes whatever the umask. Answers "" when it exists as a folder or was
// made, else what went wrong; `made` tells whether the folder itself was made.
std::string MakeFolder(const std::string& path, bool& made) {
  made = false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : "it exists and is not a folder";
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string above = path.substr(0, slash);
    if (::mkdir(above.c_str(), 0755) == 0) {
      if (::chmod(above.c_str(), 0755) != 0) return above + ": " + std::strerror(errno);
    } else if (errno != EEXIST) {
      return above + ": " + std::strerror(errno);
    }
  }
  if (::mkdir(path.c_str(), 0750) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "";
    return std::strerror(errno);
  }
  made = true;
  if (::chmod(path.c_str(), 0750) != 0) return std::strerror(errno);  // past the umask
  return "";
}

// Makes the service's folders that are missing, saying so; without them every
// log line would be lost unseen. Answers 0, or 1 after a clear message.
int MakeFolders(const TServiceIdentity& id) {
  TServiceAccount account;
  if (ForServiceUser()) {
    const std::string error = EnsureServiceAccount();
    if (!error.empty()) return Fail("cannot install " + id.ServiceName + ": " + error);
    std::string missing;
    if (!FindServiceAccount(account, missing)) return Fail("cannot install " + id.ServiceName + ": " + missing);
  }
  for (const TServiceFolder& folder : id.Folders) {
    if (folder.Path.empty()) continue;
    if (folder.ReadFile) {
      if (!ForServiceUser()) continue;
      const std::string error = LetServiceRead(folder.Path, folder.Name, account);
      if (!error.empty()) return Fail("cannot install " + id.ServiceName + ": " + error);
      continue;
    }
    const std::string path = FolderName(folder.Path);
    if (ForServiceUser()) {
      // Made and handed over without following a link (ServiceAccount.h).
      const std::string given = GiveFolderToService(folder.Name, path, account);
      if (!given.empty())
        return Fail("cannot install " + id.ServiceName + ": cannot give the " + folder.Name + " to " +
                    ServiceUserName + ": " + given);
      continue;
    }
    bool made = false;
    const std::string error = MakeFolder(path, made);
    if (!error.empty())
      return Fail("cannot install " + id.ServiceName + ": cannot make the " + folder.Name + " " + path + ": " +
                  error);
    if (made) std::cout << "Made the " << folder.Name << " " << path << " (mode 0750)" << std::endl;
  }
  return 0;
}

// The boot's making of the runtime folder, so that its channel folder gives
// the sockets to the watchers' group before systemd starts the services.
int InstallRuntimeFolder() {
  const std::string path = "/etc/tmpfiles.d/quorin.conf";
  const std::string text = RuntimeTmpfilesText(QuorinRuntimeDir());
  std::string current;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) current.append(buf, n);
    std::fclose(f);
  }
  if (current != text) {
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    ::mkdir("/etc/tmpfiles.d", 0755);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return Fail("cannot write " + path + ": " + std::strerror(errno));
    }
    std::cout << "Wrote " << path << " (the runtime folder " << QuorinRuntimeDir() << ", its channel folder for group "
              << WatcherGroupName << ")" << std::endl;
  }
  return RunProgram({"systemd-tmpfiles", "--create", path}) == 0 ? 0 : Fail("systemd-tmpfiles --create " + path + " failed");
}

// The unit a package installed for this service, or "" (a system install
// only: an installation in a folder of its own stands beside any package).
std::string PackageUnitPath(const TServiceIdentity& id) {
  if (!SystemInstall()) return "";
  for (const std::string& dir : PackageUnitDirs())
    if (Exists(dir + "/" + UnitName(id))) return dir + "/" + UnitName(id);
  return "";
}

int Install(const TServiceIdentity& id) {
  const std::string path = UnitPath(id);
  // A unit of ours in /etc would shadow the package's, and outlive the
  // package's removal pointing at a program that is gone.
  const std::string packaged = PackageUnitPath(id);
  if (!packaged.empty())
    return Fail("cannot install " + id.ServiceName + ": the package installed its unit " + packaged +
                "; the package does what install would (systemctl enable " + UnitName(id) + ")");
  if (Exists(path)) return Fail(id.ServiceName + " is already installed (" + path + "); use reinstall");
  if (MakeFolders(id) != 0) return 1;
  std::string text;
  try {
    text = ServiceUnitText({id.ServiceName, id.DisplayName, id.ExePath, kestrow::ConfigPath()});
  } catch (const std::exception& e) {
    return Fail(std::string("cannot install ") + id.ServiceName + ": " + e.what());
  }
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("cannot write " + tmp + ": " + std::strerror(errno));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(written ? errno : err);
    ::unlink(tmp.c_str());
    return Fail("cannot write " + path + ": " + why);
  }
  std::cout << "Installed " << id.ServiceName << " (" << id.DisplayName << "): " << path << std::endl;
  if (SystemdRuns()) {
    if (ForServiceUser() && InstallRuntimeFolder() != 0) return 1;
    if (!Systemctl({"daemon-reload"}) || !Systemctl({"enable", UnitName(id)})) return 1;
    std::cout << "Enabled " << UnitName(id) << " for automatic start" << std::endl;
  }
  return 0;
}

int Uninstall(const TServiceIdentity& id) {
  const std::string path = UnitPath(id);
  if (!Exists(path)) return Fail(id.ServiceName + " is not installed (no " + path + ")");
  const bool systemd = SystemdRuns();
  // Only what install wrote goes: a package's unit of the same name (installed
  // after this one) stays enabled as the package left it, and takes over.
  const std::string packaged = PackageUnitPath(id);
  bool ok = true;
  if (systemd && packaged.empty()) {
    ok = Systemctl({"disable", UnitName(id)});
    if (ok) std::cout << "Disabled " << UnitName(id) << std::endl;
  }
  if (::unlink(path.c_str()) != 0) return Fail("cannot remove " + path + ": " + std::strerror(errno));
  std::cout << "Removed " << id.ServiceName << ": " << path << std::endl;
  if (!packaged.empty()) std::cout << "The package's unit " << packaged << " stands in its place" << std::endl;
  if (systemd && !Systemctl({"daemon-reload"})) ok = false;
  return ok ? 0 : 1;
}

// Its first line.
std::string ProgramAnswer(const std::vector<std::string>& args) {
  const std::string out = ProgramOutput(args);
  return out.substr(0, out.find('\n'));
}

// What the service logged at err or worse since the given time, under its
// program's name and its service name: why a start that systemd ran failed.
std::vector<std::string> ErrorsLoggedSince(const TServiceIdentity& id, std::time_t since) {
  RunProgram({"journalctl", "--sync"});  // the lines of a service that just ended
  const std::string program = id.ExePath.substr(id.ExePath.rfind('/') + 1);
  std::istringstream out(ProgramOutput({"journalctl", "--identifier=" + program, "--identifier=" + id.ServiceName,
                                        "--priority=err", "--since=@" + std::to_string(since), "--output=cat",
                                        "--no-pager", "--quiet"}));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// A start through systemd: a failed one says why, as the service logged it;
// a unit whose condition does not hold (no settings yet) is skipped by
// systemd without an error, and says so too.
int StartThroughSystemd(const TServiceIdentity& id) {
  const std::time_t since = std::time(nullptr);
  if (!Systemctl({"start", UnitName(id)})) {
    std::string text = UnitName(id) + " did not start; see systemctl status " + UnitName(id);
    const std::vector<std::string> logged = ErrorsLoggedSince(id, since);
    if (!logged.empty()) {
      text += ". It logged:";
      for (const std::string& line : logged) text += "\n  " + line;
    }
    return Fail(text);
  }
  if (ProgramAnswer({"systemctl", "show", "--property=ConditionResult", "--value", UnitName(id)}) == "no")
    return Fail(UnitName(id) + " was not started: a condition of its unit does not hold (its settings file is "
                "missing?); see systemctl status " + UnitName(id));
  std::cout << "Asked systemd to start " << UnitName(id) << std::endl;
  return 0;
}

// Whether systemd runs and knows the service's unit, wherever its file lives
// (written by install, shipped by a package, made by the administrator): the
// control switches then go through systemctl, and never start a copy of the
// service beside systemd's. A unit systemd knows but cannot start (masked,
// bad settings) counts too: systemctl says why.
bool SystemdKnowsUnit(const TServiceIdentity& id) {
  if (!SystemdRuns()) return false;
  const std::string state = ProgramAnswer({"systemctl", "show", "--property=LoadState", "--value", UnitName(id)});
  return !state.empty() && state != "not-found";
}

// Waits until the copy holding the lock has let it go (or the time is up).
bool WaitForEnd(const TServiceIdentity& id, pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int pidfd = PidFdOpen(pid);
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc > 0) ended = true;
      else if (rc < 0 && errno != EINTR) break;
    } else {
      ::usleep(100 * 1000);  // no pidfd: look again shortly
    }
    if (TSingleInstanceLock::HolderPid(id.MutexName) != pid) ended = true;
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

// Runs the service in a session of its own, as the account when one is
// given, with a clean signal state and /dev/null for its standard files.
pid_t SpawnService(const std::string& exe, char* const argv[], char* const envp[], const TServiceAccount* account) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  ::setsid();
  if (::chdir("/") != 0) ::_exit(126);  // as systemd runs a service
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
  // Nothing else of the caller's: its open files and pipes stay with it.
  if (::close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  if (account) {
    if (::setgroups(account->Groups.size(), account->Groups.data()) != 0 || ::setgid(account->Gid) != 0 ||
        ::setuid(account->Uid) != 0)
      ::_exit(126);
  }
  ::execve(exe.c_str(), argv, envp);
  ::_exit(127);
}

// The environment the unit gives the service: for the service's user, the
// environment file's variables over systemd's own (PATH, LANG, the user's
// HOME, USER, LOGNAME) and nothing of the caller's; otherwise (a start for
// the calling user) the caller's with the file's over it. Without the start
// command's own variables either way.
std::vector<std::string> ServiceEnvironment(bool forServiceUser, const TServiceAccount& account, std::string& error) {
  std::vector<std::string> env;
  auto set = [&env](const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }),
              env.end());
    env.push_back(prefix + value);
  };
  if (forServiceUser) {
    set("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    if (const char* lang = std::getenv("LANG")) set("LANG", lang);
    // As systemd's User= sets them.
    set("HOME", account.Home);
    set("USER", ServiceUserName);
    set("LOGNAME", ServiceUserName);
  } else {
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
  }
  std::vector<TEnvironmentVariable> vars;
  std::vector<std::string> skipped;
  if (!ReadEnvironmentFile(ServiceEnvironmentPath(), vars, skipped, error)) return env;
  for (const std::string& s : skipped)
    std::cerr << "warning: " << ServiceEnvironmentPath() << ", " << s << "; skipped" << std::endl;
  bool runtimeNamed = false;
  for (const TEnvironmentVariable& v : vars) {
    set(v.Name, v.Value);
    // This command sees them too: the runtime folder it prepares and the
    // lock it looks at are the service's.
    ::setenv(v.Name.c_str(), v.Value.c_str(), 1);
    runtimeNamed = runtimeNamed || v.Name == "QUORIN_RUNTIME_DIR";
  }
  if (forServiceUser && !runtimeNamed) ::unsetenv("QUORIN_RUNTIME_DIR");
  return env;
}

int StartDetached(const TServiceIdentity& id) {
  TServiceAccount account;
  const bool asServiceUser = ForServiceUser();
  std::string error;
  if (asServiceUser && !FindServiceAccount(account, error)) return Fail("cannot start " + id.ServiceName + ": " + error);
  std::vector<std::string> env = ServiceEnvironment(asServiceUser, account, error);
  if (!error.empty()) return Fail("cannot start " + id.ServiceName + ": " + error);
  if (asServiceUser) {
    error = PrepareRuntimeFolder(QuorinRuntimeDir(), account);
    if (!error.empty()) return Fail("cannot start " + id.ServiceName + ": cannot prepare the runtime folder: " + error);
  }

  // Acts as the service manager: runs the service in its own session and
  // waits for its READY report on a notify socket of our own, which also
  // takes the lines the service logs until then.
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Fail(std::string("cannot create the notify socket: ") + std::strerror(errno));
  const std::string name = StarterSocketPrefix + std::to_string(::getpid()) + "-" + NewInstallId();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract name
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(sock);
    return Fail(std::string("cannot bind the notify socket: ") + std::strerror(errno));
  }

  env.push_back("NOTIFY_SOCKET=@" + name);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = id.ExePath;
  std::string arg = "/startedbyscm:" + NewInstallId() + "-" + id.ServiceName;
  char* argv[] = {exe.data(), arg.data(), nullptr};

  const pid_t pid = SpawnService(exe, argv, envp.data(), asServiceUser ? &account : nullptr);
  if (pid < 0) {
    ::close(sock);
    return Fail("cannot run " + exe + ": " + std::strerror(errno));
  }

  // What the service logged while it started: shown when the start fails.
  std::vector<std::string> logged;
  bool ready = false;
  auto receive = [&](int timeoutMs) {
    pollfd p{sock, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
      char buf[8192];
      const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) break;
      const std::string msg(buf, static_cast<size_t>(n));
      if (msg.compare(0, std::strlen(StarterLogVariable), StarterLogVariable) == 0)
        logged.push_back(msg.substr(std::strlen(StarterLogVariable)));
      else if (("\n" + msg + "\n").find("\nREADY=1\n") != std::string::npos)
        ready = true;
      timeoutMs = 0;  // take what is there, then look at the child again
    }
  };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartWaitSeconds);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      receive(0);  // lines sent just before the end
      ::close(sock);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return Fail(id.ServiceName + " ended at once: another copy holds " + TSingleInstanceLock::LockPath(id.MutexName));
      std::string text = id.ServiceName + " did not start (" +
                         (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status))) +
                         "); see the system log";
      if (!logged.empty()) {
        text += ". It logged:";
        for (const std::string& line : logged) text += "\n  " + line;
      }
      return Fail(text);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::close(sock);
      return Fail(id.ServiceName + " (PID " + std::to_string(pid) + ") has not reported ready within " +
                  std::to_string(kStartWaitSeconds) + " s; it goes on starting");
    }
    // Short waits, so that the end of the child is seen too.
    receive(static_cast<int>(std::min<long long>(left, 100)));
    if (ready) {
      ::close(sock);
      // Started means holding the lock: a copy that reported ready without
      // it would run beside the next one.
      const pid_t holder = TSingleInstanceLock::HolderPid(id.MutexName);
      if (holder != pid) {
        ::kill(pid, SIGTERM);
        return Fail(id.ServiceName + " (PID " + std::to_string(pid) + ") reported ready without holding " +
                    TSingleInstanceLock::LockPath(id.MutexName) + "; it was stopped");
      }
      std::cout << "Started " << id.ServiceName << " (PID " << pid << ")"
                << (asServiceUser ? std::string(" as user ") + ServiceUserName : std::string()) << std::endl;
      return 0;
    }
  }
}

int Control(TServiceCommandKind kind, const TServiceIdentity& id) {
  const char* verb = kind == TServiceCommandKind::Start  ? "start"
                     : kind == TServiceCommandKind::Stop ? "stop"
                     : kind == TServiceCommandKind::Pause ? "pause"
                                                          : "continue";
  if (SystemdKnowsUnit(id)) {
    if (kind == TServiceCommandKind::Start) return StartThroughSystemd(id);
    bool ok;
    switch (kind) {
      case TServiceCommandKind::Stop: ok = Systemctl({"stop", UnitName(id)}); break;
      case TServiceCommandKind::Pause: ok = Systemctl({"kill", "--kill-whom=main", "--signal=SIGUSR1", UnitName(id)}); break;
      default: ok = Systemctl({"kill", "--kill-whom=main", "--signal=SIGUSR2", UnitName(id)}); break;
    }
    if (!ok) return 1;
    std::cout << "Asked systemd to " << verb << " " << UnitName(id) << std::endl;
    return 0;
  }

  const pid_t pid = TSingleInstanceLock::HolderPid(id.MutexName);
  if (kind == TServiceCommandKind::Start) {
    if (pid > 0) return Fail(id.ServiceName + " is already running (PID " + std::to_string(pid) + ")");
    return StartDetached(id);
  }
  if (pid <= 0)
    return Fail(id.ServiceName + " is not running (no copy holds " + TSingleInstanceLock::LockPath(id.MutexName) + ")");
  const int sig = kind == TServiceCommandKind::Stop ? SIGTERM : kind == TServiceCommandKind::Pause ? SIGUSR1 : SIGUSR2;
  if (::kill(pid, sig) != 0)
    return Fail("cannot signal " + id.ServiceName + " (PID " + std::to_string(pid) + "): " + std::strerror(errno));
  if (kind == TServiceCommandKind::Stop) {
    if (!WaitForEnd(id, pid, kStopWaitSeconds))
      return Fail(id.ServiceName + " (PID " + std::to_string(pid) + ") has not stopped within " +
                  std::to_string(kStopWaitSeconds) + " s");
    std::cout << "Stopped " << id.ServiceName << " (PID " << pid << ")" << std::endl;
    return 0;
  }
  std::cout << "Asked " << id.ServiceName << " (PID " << pid << ") to " << verb << std::endl;
  return 0;
}

}  // namespace

int RunServiceSwitch(TServiceCommandKind kind, const TServiceIdentity& id) {
  switch (kind) {
    case TServiceCommandKind::Install: return Install(id);
    case TServiceCommandKind::Uninstall: return Uninstall(id);
    case TServiceCommandKind::Reinstall:
      if (!PackageUnitPath(id).empty()) return Install(id);  // refused there, with the reason
      // A folder that cannot be made leaves the installed unit in place.
      if (MakeFolders(id) != 0) return 1;
      if (Exists(UnitPath(id))) {
        const int rc = Uninstall(id);
        if (rc != 0) return rc;
      }
      return Install(id);
    case TServiceCommandKind::Start:
    case TServiceCommandKind::Stop:
    case TServiceCommandKind::Pause:
    case TServiceCommandKind::Continue: return Control(kind, id);
    default: return Fail("not a service switch");
  }
}
