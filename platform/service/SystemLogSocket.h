#pragma once
// The process's connection to the system log at /dev/log.
//
// One socket is kept from the first line on (datagram, or stream where the
// log takes only that). A send that fails makes one new connection at once
// and sends the line again: the log was restarted. While /dev/log cannot be
// reached, a connection is tried at most once a second; lines in between are
// lost, as they are with no system log at all.
//
// Each line as syslog(3) writes it: "<PRI>Mmm dd hh:mm:ss ident[pid]: text",
// the facility daemon unless priority names one.

#include <string>

// Safe from any thread. Never throws.
void SendToSystemLog(const std::string& ident, int priority, const std::string& text) noexcept;
