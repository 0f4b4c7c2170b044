#pragma once
// Shared pieces of the fault tests: a service program run as a child, its
// memory, a bare SMTP server that can die in the middle of a mail, and a
// stream of broken channel frames.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"

class ChannelClient;

namespace faults {

using Ms = std::chrono::milliseconds;

// The service programs run as children (see ChildProcess.h).
using ::Child;

// A plain SMTP server on 127.0.0.1 (one session at a time, no TLS, no
// login). CutWhen(rcpt) decides, per mail, whether the server dies in the
// middle of that mail's DATA: it then drops the session with a reset and
// listens again on the same port, as a restarted server would. OnAccepted runs
// after a mail's data is complete, before the server answers 250.
class BareSmtpServer {
 public:
  BareSmtpServer();
  ~BareSmtpServer();
  int Port() const { return port_; }
  std::function<bool(const std::string& rcpt)> CutWhen;
  std::function<void(std::size_t acceptedCount)> OnAccepted;
  // Receivers of the mails answered 250, in order.
  std::vector<std::string> Accepted() const;
  int Cuts() const { return cuts_; }
  // Waits until at least n mails were accepted.
  bool WaitAccepted(std::size_t n, Ms timeout);

 private:
  void Listen();
  void Serve();
  void Session(int fd);

  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> cuts_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> accepted_;
  std::thread thread_;
};

// Broken and random channel traffic: each call gives the bytes of one
// "frame" (which may be no valid frame at all); Breaks() tells whether the
// service is expected to close the connection after it.
class FrameStorm {
 public:
  explicit FrameStorm(unsigned seed, std::string validRequest);
  std::string Next(bool& closesConnection);

 private:
  std::mt19937 rng_;
  std::string valid_;
  unsigned n_ = 0;
};

// Sends count storm frames to the channel, reconnecting whenever the service
// closed the connection (or the frame was a half one), and calls settle after
// every 500 frames (to let the service catch up, so that what memory shows is
// what it keeps, not what is still queued). Answers the connections used.
int SendStorm(const std::string& channel, FrameStorm& storm, int count,
              const std::function<void()>& settle = nullptr);

// The memory check of the frame storms: resident memory after the last 8,000
// frames against after the first 2,000. The growth is always recorded in the
// test's output; more than 2 MB fails the test (both services stay under
// 1 MB, also on a loaded machine), except with QUORIN_FAULTS_MEMORY_CHECK=0
// and under the sanitizers, whose quarantine and shadow memory hold more.
void CheckMemory(long beforeKb, long afterKb);

// Makes the log folder `log` unwritable in one of three ways (kind):
// "FolderIsAFile" (a file stands in its place), "FileIsAFolder" (a folder
// stands in place of its log file `fileName`), "DiskFull" (the log file leads
// to /dev/full). Fails the test when it cannot.
void BreakLogFolder(const std::string& log, const std::string& fileName, const std::string& kind);

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);

}  // namespace faults
