#pragma once
// Attributes for a program the services start: it begins with an empty signal
// mask and every signal at its default disposition, whatever the starting
// thread blocks or the process ignores (the service thread blocks the control
// signals, the process ignores SIGPIPE), so that the program can be stopped
// like any other.

#include <spawn.h>

class TCleanSpawnAttributes {
 public:
  // Flags: further POSIX_SPAWN_* flags (e.g. POSIX_SPAWN_SETSID).
  explicit TCleanSpawnAttributes(short flags = 0);
  ~TCleanSpawnAttributes();
  TCleanSpawnAttributes(const TCleanSpawnAttributes&) = delete;
  TCleanSpawnAttributes& operator=(const TCleanSpawnAttributes&) = delete;

  const posix_spawnattr_t* Get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};
