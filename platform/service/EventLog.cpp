/*
 * Every line passes through WriteSystemLog, which flattens line breaks, writes to syslog and may
 * forward to the notify socket; WriteEventLog also appends to a file named by the environment, and
 * the journal fault functions throttle repeats through one process-wide TFaultReports.
 */
#include "platform/service/EventLog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "platform/service/FaultReports.h"

namespace {

// Atomic because ForwardToStarter may switch it while other threads log.
std::atomic<bool> g_forward{false};

std::mutex& EventLogMutex() {
  static std::mutex m;
  return m;
}

std::string OneLine(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// The file is opened for each line with O_APPEND, so each line goes to the current end; a failed
// open drops the line.
void AppendToFile(const char* path, const std::string& line) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  // Partial writes are resumed; EINTR retries, and any other error drops the rest of the line.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void ForwardToStarter(bool on) { g_forward = on; }

void WriteSystemLog(const std::string& ident, const std::string& message, int priority) {
  try {
    const std::string text = OneLine(message);
    {
      // openlog, syslog and closelog run as one unit under the mutex so that concurrent idents
      // never mix.
      std::lock_guard<std::mutex> lock(EventLogMutex());
      // openlog keeps the ident pointer: it must outlive the syslog call.
      openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
      syslog(priority, "%s", text.c_str());
      closelog();
    }
    if (g_forward) sd_notify(0, (StarterLogVariable + ident + ": " + text).c_str());
  } catch (...) {
    // The system log is the last resort: nothing to report a failure to.
  }
}

void WriteEventLog(const std::string& source, const std::string& message, int priority) {
  try {
    WriteSystemLog(source, message, priority);
    if (const char* file = std::getenv("QUORIN_EVENT_LOG"); file && *file) {
      // The same mutex keeps file lines from interleaving with each other.
      std::lock_guard<std::mutex> lock(EventLogMutex());
      AppendToFile(file, source + ": " + OneLine(message) + "\n");
    }
  } catch (...) {
    // The event log is the last resort: nothing to report a failure to.
  }
}

std::string ProgramIdent() {
  const char* name = program_invocation_short_name;
  // An empty or missing invocation name falls back to quorin.
  return name && *name ? name : "quorin";
}

void WriteJournal(int priority, const std::string& text) { WriteSystemLog(ProgramIdent(), text, priority); }

namespace {
TFaultReports& JournalFaults() {
  // Never freed: threads may still report while the process ends.
  static TFaultReports* reports = new TFaultReports(WriteJournal);
  return *reports;
}
}  // namespace

void JournalFault(const std::string& key, const std::string& text, int priority) {
  try {
    JournalFaults().Fault(key, text, priority);
  } catch (...) {
  }
}

void JournalCleared(const std::string& key, const std::string& text, int priority) {
  try {
    JournalFaults().Cleared(key, text, priority);
  } catch (...) {
  }
}
