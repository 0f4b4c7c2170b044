/*
 * Throttles repeated reports per key: the first is sent at once, and repeats are counted and
 * summarised at most once per interval.
 */
#include "platform/service/FaultReports.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

TFaultReports::TFaultReports(Sender send, Clock::duration interval)
    : send_(std::move(send)), interval_(interval) {}

TFaultReports::Clock::duration TFaultReports::RepeatInterval() {
  long seconds = 600;
  if (const char* text = std::getenv("QUORIN_FAULT_REPEAT_SECONDS"); text && *text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // Overrides the 600 s default only for a whole positive number: "30" counts, while "30s" or
    // "0" do not.
    if (errno == 0 && *end == '\0' && value > 0) seconds = value;
  }
  return std::chrono::seconds(seconds);
}

void TFaultReports::Fault(const std::string& key, const std::string& text, int priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  const auto it = faults_.find(key);
  if (it == faults_.end()) {
    // Beyond MaxTracked keys a fault is sent but not kept, so repeats go out in full and Cleared
    // stays silent.
    if (faults_.size() < MaxTracked) faults_.emplace(key, Lasting{now, 0});
    send_(priority, text);
    return;
  }
  Lasting& fault = it->second;
  ++fault.Since;
  // With an interval of 600 s and the first fault at t=0, repeats at 100, 200 and 300 are only
  // counted; one at 650 sends "(4 times since it was last reported)".
  if (now - fault.LastReport < interval_) return;
  const unsigned long times = fault.Since;
  fault.LastReport = now;
  fault.Since = 0;
  send_(priority, text + " (" + std::to_string(times) + (times == 1 ? " time" : " times") +
                      " since it was last reported)");
}

void TFaultReports::Cleared(const std::string& key, const std::string& text, int priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_.erase(key) == 0) return;
  send_(priority, text);
}

bool TFaultReports::Active(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.count(key) != 0;
}
