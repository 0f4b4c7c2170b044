#include "platform/service/SingleInstance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// mkdir -p; answers false with errno set when the folder cannot be made.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || (errno = ENOTDIR, false);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return true;
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[64];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
    off += n;
    if (s.size() > 64) break;
  }
  return s;
}

}  // namespace

std::string QuorinRuntimeDir() {
  const char* dir = std::getenv("QUORIN_RUNTIME_DIR");
  std::string d = (dir && *dir) ? dir : "/run/quorin";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string TSingleInstanceLock::LockPath(const std::string& name) { return QuorinRuntimeDir() + "/" + name + ".lock"; }

TSingleInstanceLock::TSingleInstanceLock(std::string name) : name_(std::move(name)), path_(LockPath(name_)) {}

TSingleInstanceLock::~TSingleInstanceLock() { Release(); }

TSingleInstanceLock::Result TSingleInstanceLock::Acquire() {
  if (fd_ >= 0) return Result::Acquired;
  if (!MakeDirs(QuorinRuntimeDir())) {
    error_ = "cannot create " + QuorinRuntimeDir() + ": " + std::strerror(errno);
    return Result::Failed;
  }
  // Only the owner may open it: anyone who can open a file can flock it, and
  // so keep every copy of the service from starting.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = "cannot open " + path_ + ": " + std::strerror(errno);
    return Result::Failed;
  }
  // A file left by an earlier version may be open to others.
  if (::fchmod(fd, 0600) != 0) {
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Result::Held;
    error_ = "cannot lock " + path_ + ": " + std::strerror(e);
    return Result::Failed;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the control switches need the PID.
    error_ = "cannot write the PID into " + path_ + ": " + std::strerror(errno);
  }
  fd_ = fd;
  return Result::Acquired;
}

void TSingleInstanceLock::Release() {
  if (fd_ < 0) return;
  // Empty the file first, so that nobody reads a PID that is gone.
  if (::ftruncate(fd_, 0) != 0) {
  }
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

pid_t TSingleInstanceLock::HolderPid(const std::string& name) {
  // Looks, without touching the lock, for an exclusive flock on the file held
  // by the PID the file names (/proc/locks). Taking the lock even briefly here
  // could make a copy that starts at that moment believe another one runs.
  const std::string path = LockPath(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct stat st;
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) text = ReadAll(fd);
  ::close(fd);
  if (!ok) return 0;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || (*end != '\n' && *end != '\0') || v <= 1 || v >= 0x7fffffff) return 0;
  const pid_t pid = static_cast<pid_t>(v);

  FILE* f = std::fopen("/proc/locks", "re");
  if (!f) return 0;
  char line[256];
  bool held = false;
  while (!held && std::fgets(line, sizeof line, f)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953583 0 EOF"
    char kind[16], mode[16], access[16], dev[64];
    long lockPid = 0;
    if (std::sscanf(line, "%*s %15s %15s %15s %ld %63s", kind, mode, access, &lockPid, dev) != 5) continue;
    if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(access, "WRITE") != 0 || lockPid != pid) continue;
    const char* ino = std::strrchr(dev, ':');
    if (ino && std::strtoull(ino + 1, nullptr, 10) == static_cast<unsigned long long>(st.st_ino)) held = true;
  }
  std::fclose(f);
  return held ? pid : 0;
}
