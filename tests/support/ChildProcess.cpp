/*
 * Runs a program through posix_spawn with its standard output and error sent to files, then
 * follows it by polling. Wait reaps it with non-blocking waitpid and caches the result in status_,
 * which Running and the destructor rely on. RssKb, OpenFds and WaitFdsAtMost read the child's
 * entries under /proc.
 */
#include "tests/support/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Child::Child(const std::string& exe, const std::vector<std::string>& args, const std::string& outBase)
    : out_(outBase + ".out") {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // These opens happen in the child before exec, and they truncate the output of an earlier run
  // with the same base.
  posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, (outBase + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets this process's environment, so variables set by the test reach it.
  const int rc = posix_spawn(&pid_, exe.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) throw std::runtime_error("cannot run " + exe);
}

Child::~Child() {
  // status_ stays -1 until Wait has reaped the process. A child still running is killed and reaped
  // here so no process is left behind.
  if (status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

bool Child::Running() { return Wait(Ms(0)) < 0; }

int Child::Wait(Ms timeout) {
  const auto end = Clock::now() + timeout;
  while (status_ < 0) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A process killed by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(Ms(10));
  }
  return status_;
}

std::string Child::Output() const { return ReadWhole(out_); }

long Child::RssKb() const {
  std::istringstream in(ReadWhole("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int Child::OpenFds() const {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

bool Child::WaitFdsAtMost(int most, Ms timeout) const {
  const auto end = Clock::now() + timeout;
  while (OpenFds() > most) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(Ms(5));
  }
  return true;
}
