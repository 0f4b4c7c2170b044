#pragma once
// Waiting for a process to end, bounded in time.

#include <sys/types.h>

#include <chrono>

// A descriptor that becomes readable when the process ends (pidfd), or -1
// with errno set when the system has none.
int PidFdOpen(pid_t pid);

// Waits until the child has ended or the deadline has passed. True once the
// child was reaped (its wait status in status); false when the deadline
// passed first, the child still running.
bool WaitChildUntil(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline);
