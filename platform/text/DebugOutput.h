// Debugger output: one line per call on standard error, written only when the
// environment variable QUORIN_DEBUG_OUTPUT is set (to anything but "" or "0").
// Off by default; never goes to a log file or the system log.
#pragma once

#include <string>

bool DebugOutputEnabled();
void OutputDebugStringA(const char* text);
inline void OutputDebugStringA(const std::string& text) { OutputDebugStringA(text.c_str()); }
