// The services' environment file: the variables the services need beyond
// their settings (the ODBC driver names, QUORIN_ODBC_SQLSERVER_DRIVER and
// QUORIN_ODBC_ORACLE_DRIVER). systemd reads it through the unit's
// EnvironmentFile=-<path>; a start without systemd, and the commands that
// must see what the service would, read it here the same way.
//
//   std::string error = ApplyServiceEnvironment();
//   if (!error.empty()) ...  // the file exists but cannot be read
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The start command without systemd waits for the service's READY on a
// notify socket whose abstract name begins with this; while NOTIFY_SOCKET
// names such a socket, the service sends it what it logs until the start has
// its answer.
constexpr char StarterSocketPrefix[] = "quorin-start-";
inline bool StartCommandWaits() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] == '@' &&
         std::strncmp(socket + 1, StarterSocketPrefix, sizeof StarterSocketPrefix - 1) == 0;
}

// The file: QUORIN_ENVIRONMENT_FILE, else /etc/quorin/environment.
std::string ServiceEnvironmentPath();

struct TEnvironmentVariable {
  std::string Name;
  std::string Value;
};

// Reads KEY=VALUE lines as systemd's EnvironmentFile= takes them: blank lines
// and lines starting with # or ; are skipped; blanks around the name and
// before the value are dropped, and after an unquoted value; a value may be
// quoted, 'single' (as it stands) or "double" (\" \\ \` \$ escaped); outside
// single quotes a backslash at the end of a line joins the next line. A line
// whose name is not a variable name ([A-Za-z_][A-Za-z0-9_]*) is skipped and
// named in `skipped` (its line number and why). A missing file holds no
// variables. Answers false, with error, when the file exists but cannot be
// read.
bool ReadEnvironmentFile(const std::string& path, std::vector<TEnvironmentVariable>& vars,
                         std::vector<std::string>& skipped, std::string& error);

// Sets the variables of ServiceEnvironmentPath() in this process, over what
// it inherited (the file is what the service sees under systemd), so that
// the programs it starts get them too. Answers "" when done (a missing file
// included), else a clear reason naming the file. Lines skipped are written
// to standard error as warnings.
std::string ApplyServiceEnvironment();
