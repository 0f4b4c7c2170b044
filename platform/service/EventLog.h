// Event log of the services: syslog, one line per event.
//
//   WriteEventLog("MailerQuorin", "Service starting failed : \"no memory\"");
//
// Each line also goes, as "<source>: <message>", to the file named by
// QUORIN_EVENT_LOG when that variable is set (tests read it).
#pragma once

#include <string>
#include <syslog.h>

// source: the syslog ident (program file name or service name).
// Line breaks in the message are written as blanks. Never throws.
void WriteEventLog(const std::string& source, const std::string& message, int priority = LOG_ERR);
