#include "platform/service/EventLog.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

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

void AppendToFile(const char* path, const std::string& line) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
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

void WriteEventLog(const std::string& source, const std::string& message, int priority) {
  try {
    const std::string text = OneLine(message);
    std::lock_guard<std::mutex> lock(EventLogMutex());
    // openlog keeps the ident pointer: it must outlive the syslog call.
    openlog(source.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(priority, "%s", text.c_str());
    closelog();
    if (const char* file = std::getenv("QUORIN_EVENT_LOG"); file && *file)
      AppendToFile(file, source + ": " + text + "\n");
  } catch (...) {
    // The event log is the last resort: nothing to report a failure to.
  }
}
