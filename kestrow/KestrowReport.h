#pragma once
// Why the settings library cannot serve, told in the system log under the
// program's name: the answers the services then get (empty ones) would
// otherwise show only as a failed connection far from the cause.
//
// A fault is told by the recurrence rule of TFaultReports: when it happens,
// again when it comes back after it had cleared, while it lasts once per
// interval with how often it happened since, and once when it clears.
//
// While a start without systemd waits for the service (QUORIN_START_REPORT and
// NOTIFY_SOCKET set, see platform/service/EventLog.h), each line also goes to
// that start command, which shows it when the start fails.

#include <string>

namespace kestrow {

// The faults the library tells, one key each.
enum class Fault { Settings, Connection, Decrypt };

// The fault happened: text says what (path, line, what).
void ReportFault(Fault fault, const std::string& text);
// What had failed works again: text is told once, when the fault was told.
void ReportCleared(Fault fault, const std::string& text);

} // namespace kestrow
