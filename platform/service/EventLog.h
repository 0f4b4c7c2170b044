// Event log of the services: syslog, one line per event.
//
//   WriteEventLog("MailerQuorin", "Service starting failed : \"no memory\"");
//
// Each line also goes, as "<source>: <message>", to the file named by
// QUORIN_EVENT_LOG when that variable is set (tests read it).
//
// While a start without systemd waits for the service (ForwardToStarter on),
// every system log line is also sent to that start command, which shows the
// lines when the start fails.
#pragma once

#include <string>
#include <syslog.h>

// source: the syslog ident (program file name or service name).
// Line breaks in the message are written as blanks. Never throws.
void WriteEventLog(const std::string& source, const std::string& message, int priority = LOG_ERR);

// The system log alone: one line under the ident. Never throws.
void WriteSystemLog(const std::string& ident, const std::string& message, int priority);

// Variable of the notify message that carries a line to the start command.
constexpr char StarterLogVariable[] = "QUORIN_LOG=";

// On: every system log line is also sent to the notify socket as
// "QUORIN_LOG=<line>" (the start command without systemd listens there).
void ForwardToStarter(bool on);
