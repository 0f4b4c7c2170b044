// The designated-host check (setting 2108) as Vaultren runs it at start, apart
// from the scheduling module so that the check switch runs the same code.
#pragma once

#include <string>

// Setting 2108 as PRC_KVTR_SUMARY gives it ("S", "B", 2108): the columns
// setvalue and AUX of the first row, as text. Found is false, both empty, when
// there is no row. Failures (connection, procedure, column) pass to the caller.
struct TDesignatedHost {
  bool Found = false;
  std::string Value;  // the designated host's name or IPv4 address
  std::string Kind;   // "0": by computer name, "1": by IPv4 address
};
TDesignatedHost ReadDesignatedHost();

// This computer's identity for a kind: its name, trimmed (kind exactly "0"),
// else its address (see HostAddress.h); "" when the address cannot be found.
std::string HostIdentity(const std::string& Kind);

// "" when this computer is the designated host (or the setting designates
// none), else the refusal line the service logs. A kind that is not a whole
// number raises EConvertError.
std::string HostRefusal(const std::string& Value, const std::string& Kind);
