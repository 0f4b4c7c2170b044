#include "foundation/ExceptionLog.h"

#include <cerrno>
#include <cstring>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/service/EventLog.h"
#include "platform/text/CodePage.h"

namespace {

// One lock for every writer of the process: a line is never lost to another
// writer holding the file, and lines never interleave.
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

void UseSystemTimeLocale() {
  static std::once_flag once;
  std::call_once(once, [] { std::setlocale(LC_TIME, ""); });
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// A line the file could not take is reported in the system log by the
// recurrence rule (its lines still reach the system log, but the file that an
// operator reads misses them); the first line it takes again says so.
std::string FileFaultKey(const std::string& path) { return "log file " + path; }

void ReportFileFailure(const std::string& path, int error) {
  JournalFault(FileFaultKey(path), "The log file " + path + " cannot take a line: " + std::strerror(error) +
                                       "; its lines go to the system log only");
}

void ReportFileWorks(const std::string& path) {
  JournalCleared(FileFaultKey(path), "The log file " + path + " takes lines again");
}

} // namespace

std::string LogTimeStamp(const std::tm& local) {
  char buf[128];
  std::string stamp;
  if (std::strftime(buf, sizeof buf, "%x", &local) > 0) stamp = buf;
  if (local.tm_hour != 0 || local.tm_min != 0 || local.tm_sec != 0) {
    if (std::strftime(buf, sizeof buf, "%X", &local) > 0) {
      stamp += ' ';
      stamp += buf;
    }
  }
  return stamp;
}

void WriteLog(const std::string& Folder, const std::string& FileName, const std::string& LineStart,
              const std::string& Text, int Priority) noexcept {
  try {
    UseSystemTimeLocale();
    const std::string path = Folder + FileName;
    std::lock_guard<std::mutex> lock(LogMutex());

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line;
    line.reserve(LineStart.size() + Text.size() + 40);
    line += LineStart;
    line += LogTimeStamp(local);
    line += "]  -   ";
    line += Text;
    line += "\r\n";
    // Every line also goes to the system log, so that the journal tells the
    // whole story (and keeps it when the file cannot).
    WriteJournal(Priority, Text);

    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
      ReportFileFailure(path, errno);
      return;
    }
    // Size test on the file actually opened (a log reached through a link
    // obeys it too): a file above the limit loses all its lines, not just the
    // oldest. It is emptied in place, so a linked log stays linked.
    struct stat st {};
    // A file that cannot be emptied still takes the line.
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(LogSizeLimit) && ::ftruncate(fd, 0) != 0)
      ReportFileFailure(path, errno);
    errno = 0;
    const bool written = WriteAll(fd, line);
    const int writeError = errno != 0 ? errno : ENOSPC;
    const bool closed = ::close(fd) == 0;
    const int closeError = errno;
    if (!written) ReportFileFailure(path, writeError);
    else if (!closed) ReportFileFailure(path, closeError);
    else ReportFileWorks(path);
  } catch (...) {
    // The log never reports a failure of its own.
  }
}

void WriteLog(const TLogConfig& Config, const std::string& Folder, const std::string& Text, int Priority) noexcept {
  WriteLog(Folder, Config.FileName, Config.LineStart, Text, Priority);
}

std::string ClientTextForLog(const std::string& text) {
  std::u16string wide = CodePageToWide(text);
  for (char16_t& c : wide) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) c = u' ';
  }
  const std::string clean = WideToCodePage(wide);
  if (clean.size() <= ClientTextLogLimit) return clean;
  return CodePagePrefix(clean, ClientTextLogLimit - 3) + "...";
}
