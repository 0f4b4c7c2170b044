#include "kestrow/KestrowReport.h"

#include <cerrno>
#include <cstdlib>
#include <syslog.h>
#include <systemd/sd-daemon.h>

#include "platform/service/FaultReports.h"

namespace kestrow {
namespace {

// The variable of a notify message that carries a line to the start command
// (the same as the services' own, StarterLogVariable).
constexpr char StarterLogVariable[] = "QUORIN_LOG=";

void SendReport(int priority, const std::string& text) {
  // No openlog: the ident is the program's name, whatever else logs.
  syslog(LOG_DAEMON | priority, "%s", text.c_str());
  const char* waits = std::getenv("QUORIN_START_REPORT");
  if (waits != nullptr && *waits != '\0') {
    const char* name = program_invocation_short_name;
    sd_notify(0, (std::string(StarterLogVariable) + (name ? name : "") + ": " + text).c_str());
  }
}

const char* Key(Fault fault) {
  switch (fault) {
    case Fault::Settings: return "settings";
    case Fault::Connection: return "connection";
    case Fault::Decrypt: return "decrypt";
  }
  return "";
}

TFaultReports& Reports() {
  // Never freed: the services' threads may still ask while the process ends.
  static TFaultReports* reports = new TFaultReports(SendReport);
  return *reports;
}

} // namespace

void ReportFault(Fault fault, const std::string& text) {
  try {
    Reports().Fault(Key(fault), text, LOG_ERR);
  } catch (...) {
  }
}

void ReportCleared(Fault fault, const std::string& text) {
  try {
    Reports().Cleared(Key(fault), text, LOG_NOTICE);
  } catch (...) {
  }
}

} // namespace kestrow
