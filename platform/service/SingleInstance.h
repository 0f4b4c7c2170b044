// Single-instance lock of a program: flock on "<runtime dir>/<name>.lock",
// the file holding the PID of the copy that holds the lock.
//
//   TSingleInstanceLock lock("Courivex");
//   if (lock.Acquire() == TSingleInstanceLock::Result::Held) return 0;  // another copy runs
//
// The runtime dir is QUORIN_RUNTIME_DIR, by default /run/quorin (made when missing).
#pragma once

#include <string>
#include <sys/types.h>

std::string QuorinRuntimeDir();

class TSingleInstanceLock {
public:
  enum class Result { Acquired, Held, Failed };

  explicit TSingleInstanceLock(std::string name);
  ~TSingleInstanceLock();  // releases the lock when held
  TSingleInstanceLock(const TSingleInstanceLock&) = delete;
  TSingleInstanceLock& operator=(const TSingleInstanceLock&) = delete;

  // Takes the lock without waiting and writes our PID into the file.
  // Failed: the file could not be opened or locked (Error() tells why).
  Result Acquire();
  void Release();

  const std::string& Path() const { return path_; }
  const std::string& Error() const { return error_; }

  // The PID of the copy that holds the lock right now, or 0 when the lock is
  // free (or the file is missing or unreadable).
  static pid_t HolderPid(const std::string& name);
  static std::string LockPath(const std::string& name);

private:
  std::string name_;
  std::string path_;
  std::string error_;
  int fd_ = -1;
};
