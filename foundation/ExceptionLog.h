#pragma once
// The exception log of both programs: one line per call, appended to a text
// file in the log folder of the settings record.
//
// Line: LineStart, the time stamp (locale's short date, a blank, the long
// time; date alone in the first second after midnight), "]  -   ", the text,
// CR LF. A file larger than 502400 bytes is emptied before the line is
// written. Writers in one process are serialised, so no line is lost and
// lines never interleave; the file is open only while a line is written.

#include <cstddef>
#include <ctime>
#include <string>
#include <syslog.h>

// The file name (joined to the folder as it is) and the start of every line.
struct TLogConfig {
  const char* FileName;
  const char* LineStart;
};

inline constexpr TLogConfig CourivexLog{"/ExceptionCourivex.dny", "[7.2.0.35 "};
inline constexpr TLogConfig VaultrenLog{"/ExceptionVaultren.dny", "["};

// Size above which the file is emptied before the next line.
constexpr std::size_t LogSizeLimit = 502400;

// Writes one line to Folder + FileName, and its text to the system log under
// the program's name at Priority (<syslog.h>: LOG_ERR for a failure,
// LOG_WARNING for what degrades without failing, LOG_NOTICE or LOG_INFO for
// an event); the file's line does not show it. Raises nothing. A line that
// the file cannot take is in the system log all the same; the failure is
// reported there with the file's path and the reason, by the recurrence rule
// of TFaultReports (again while it lasts, once when the file takes lines again).
void WriteLog(const std::string& Folder, const std::string& FileName, const std::string& LineStart,
              const std::string& Text, int Priority) noexcept;

// The same with a program's configuration.
void WriteLog(const TLogConfig& Config, const std::string& Folder, const std::string& Text, int Priority) noexcept;

// The time stamp of a line for the given local time: strftime "%x", and " %X"
// unless hours, minutes and seconds are all zero. Uses the system's locale
// (setlocale(LC_TIME, "") is applied once by the writer).
std::string LogTimeStamp(const std::tm& local);

// Most bytes of client text that ClientTextForLog keeps.
constexpr std::size_t ClientTextLogLimit = 300;

// Text that came from outside (a channel client) made fit for one log line:
// control characters (line breaks included) become blanks, invalid UTF-8 is
// replaced, and the result is cut to at most ClientTextLogLimit bytes at a
// whole character ("..." marks a cut).
std::string ClientTextForLog(const std::string& text);
