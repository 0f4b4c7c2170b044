#pragma once
// A program run by a test as a child process, with its standard output and
// error in files; killed at the end of the test when still running.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class Child {
 public:
  using Ms = std::chrono::milliseconds;

  // Runs exe with args; output goes to <outBase>.out and <outBase>.err.
  Child(const std::string& exe, const std::vector<std::string>& args, const std::string& outBase);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // True while the process runs (reaps it when it ended).
  bool Running();
  // The exit code; -1 when it did not end in time, 128+N for signal N.
  int Wait(Ms timeout = Ms(30000));
  // What it wrote to its standard output so far.
  std::string Output() const;
  // Resident memory in kB (VmRSS), 0 when unknown.
  long RssKb() const;
  // Open descriptors.
  int OpenFds() const;
  // Waits until the process holds at most `most` descriptors (clients that
  // left are let go); false after the timeout.
  bool WaitFdsAtMost(int most, Ms timeout = Ms(10000)) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_;
};
