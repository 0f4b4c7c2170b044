#pragma once
// The benchmarks' SMTP server: a thread of the benchmark on a loopback port
// that takes every mail, one session at a time, and lists PIPELINING.
//
// Its delay stands in for a server across a network: what arrived together
// is answered together, the delay after it arrived (the greeting the delay
// after the connection). With no delay it answers at once.

#include <atomic>
#include <chrono>
#include <thread>

class BenchSmtpSink {
 public:
  explicit BenchSmtpSink(std::chrono::microseconds delay);
  ~BenchSmtpSink();
  BenchSmtpSink(const BenchSmtpSink&) = delete;
  BenchSmtpSink& operator=(const BenchSmtpSink&) = delete;

  int Port() const { return port_; }
  // Mails whose final dot was answered 250.
  long Mails() const { return mails_; }

 private:
  void Serve();
  void Session(int fd);

  std::chrono::microseconds delay_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<long> mails_{0};
  std::thread thread_;
};
