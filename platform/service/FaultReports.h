#pragma once
// How the services tell a fault in the system log: when it happens; again
// when it comes back after it had cleared; while it lasts, again once per
// interval with how often it happened since the last report; and once when it
// clears. Nothing is ever silenced for good: a fault that is not yet tracked
// is always reported.
//
//   TFaultReports reports([](int priority, const std::string& text) { send(...); });
//   reports.Fault("settings", "cannot read the settings /etc/quorin/kestrow.conf: ...");
//   reports.Cleared("settings", "the settings /etc/quorin/kestrow.conf are readable again");
//
// A key names one fault (one thing that fails); the texts may differ from one
// occurrence to the next (the last one is reported). Any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <syslog.h>

class TFaultReports {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends one line at a priority of <syslog.h>.
  using Sender = std::function<void(int priority, const std::string& text)>;

  // interval: the least time between two reports of a lasting fault.
  explicit TFaultReports(Sender send, Clock::duration interval = RepeatInterval());

  // The fault happened now; reported as the rule says.
  void Fault(const std::string& key, const std::string& text, int priority = LOG_ERR);
  // What had failed works: when the fault was reported, text is sent once;
  // otherwise nothing.
  void Cleared(const std::string& key, const std::string& text, int priority = LOG_NOTICE);
  // Whether the fault is reported and has not cleared since.
  bool Active(const std::string& key) const;

  // The interval of a lasting fault's reports: 600 s, or the whole seconds
  // that QUORIN_FAULT_REPEAT_SECONDS gives (tests shorten it).
  static Clock::duration RepeatInterval();

  // The most faults tracked at once; a fault beyond them is reported every
  // time it happens.
  static constexpr std::size_t MaxTracked = 1024;

 private:
  struct Lasting {
    Clock::time_point LastReport;
    unsigned long Since = 0;  // occurrences since the last report
  };
  Sender send_;
  Clock::duration interval_;
  mutable std::mutex mutex_;
  std::map<std::string, Lasting> faults_;
};
