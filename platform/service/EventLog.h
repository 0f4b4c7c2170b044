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

// The system log alone: one line under the ident. Never throws. The one
// function that sends to the system log: every line below goes through it.
void WriteSystemLog(const std::string& ident, const std::string& message, int priority);

// The program's name (its file name): the ident of the application's lines.
std::string ProgramIdent();

// The journal copy: one line under the program's name, at the priority of
// what it says (LOG_ERR a failure, LOG_WARNING what degrades without failing,
// LOG_NOTICE or LOG_INFO an event). Never throws.
void WriteJournal(int priority, const std::string& text);

// The process's faults told under the program's name by the recurrence rule
// of TFaultReports: JournalFault when it happens, JournalCleared when what
// had failed works again. Never throw.
void JournalFault(const std::string& key, const std::string& text, int priority = LOG_ERR);
void JournalCleared(const std::string& key, const std::string& text, int priority = LOG_NOTICE);

// Variable of the notify message that carries a line to the start command.
constexpr char StarterLogVariable[] = "QUORIN_LOG=";

// On: every system log line is also sent to the notify socket as
// "QUORIN_LOG=<line>" (the start command without systemd listens there).
void ForwardToStarter(bool on);
