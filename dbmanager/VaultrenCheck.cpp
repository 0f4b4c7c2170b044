/*
 * Runs the service's self-check: a TServiceCheck writes one line per item to Out and Finish turns
 * the results into the exit code. The items run in a fixed order, and later ones depend on earlier
 * ones. Without settings, every item after the environment and user is skipped. The procedures and
 * the designated-host item need both the key-and-password item and the database item to pass. The
 * designated-host item asks HostRefusal for the same verdict the service logs at start. The
 * periods-file item reads every row's period with its default, then tests write access by opening
 * the file.
 */
#include "dbmanager/VaultrenCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "dbmanager/DesignatedHost.h"
#include "dbmanager/HostAddress.h"
#include "dbmanager/UdtmLogic.h"
#include "foundation/ExceptionLog.h"
#include "foundation/ServiceCheck.h"
#include "platform/text/IniFile.h"

namespace {

// The designated-host check as the service runs it at start, with what it
// compared.
void DesignatedHost(TServiceCheck& Check) {
  const std::string item = "designated host (setting 2108)";
  std::string detail;
  try {
    // The setting and this host's name are read before detail is built, so a failure here leaves
    // detail empty.
    const TDesignatedHost host = ReadDesignatedHost();
    const std::string name = OwnHostName();
    detail = (host.Found ? "value \"" + host.Value + "\", kind \"" + host.Kind + "\"" : std::string("no row")) +
             "; this host: name \"" + name + "\", address \"" + OwnHostAddress(name) + "\"";
    // An empty refusal means this host may run; when the value is also blank, the line adds that
    // the setting names no host.
    const std::string refusal = HostRefusal(host.Value, host.Kind);
    if (refusal.empty())
      Check.Ok(item, detail + ": this host may run the service" +
                         (host.Value.find_first_not_of(" \t\r\n") == std::string::npos
                              ? " (the setting names no host: every host may)"
                              : ""));
    else
      Check.Fail(item, detail + ": this host is not the designated one; the service logs \"" + refusal +
                           "\" and refuses to start");
  } catch (const std::exception& e) {
    // When the failure came before detail was built, only the error text is shown, without a
    // leading ": ".
    Check.Fail(item, (detail.empty() ? "" : detail + ": ") + e.what() + "; the service refuses to start");
  }
}

// The periods file: read as the service reads it; written through a file
// beside it, or in place where the folder refuses new files.
void PeriodsFile(TServiceCheck& Check) {
  const std::string path = TdtmDBManager::PeriodsFileName();
  const std::string item = "periods file " + path;
  std::string periods;
  try {
    TIniFile ini(path);
    // Periods are listed in row order, each row falling back to its default when the file lacks
    // its key, e.g. "NAME 60 s, NAME2 120 s".
    for (const TProductRow& row : ProductRows)
      periods += std::string(periods.empty() ? "" : ", ") + row.ProcName + " " +
                 std::to_string(ini.ReadInteger(PeriodsSection, row.Key, row.DefaultPeriod)) + " s";
  } catch (const std::exception& e) {
    Check.Fail(item, e.what());
    return;
  }
  // Opening read-write without O_CREAT tests write access without making the file; O_CLOEXEC keeps
  // the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    Check.Ok(item, "readable and writable by " + Check.CheckedAs() + " (" + periods + ")");
  } else if (errno == ENOENT) {
    // The settings folder's line says whether the file can be made.
    Check.Ok(item, "not there yet: the defaults apply (" + periods + "), the file is made at the first change");
  } else {
    // errno still holds open's error here, because close runs only in the success branch; e.g.
    // EACCES fails the item with the system's text.
    Check.Fail(item, std::string(std::strerror(errno)) + " (" + Check.CheckedAs() + " must be able to write it)");
  }
}

}  // namespace

int VaultrenCheck(std::ostream& Out) {
  TServiceCheck check("DBManagerQuorin", VaultrenLog.FileName, Out);
  check.ServiceEnvironmentAndUser();
  if (!check.Settings()) {
    check.Skip("key, database, designated host, folders, periods file", "not checked without settings");
  } else {
    // The && stops early, so the database is not tried when the key and password fail, and both
    // must pass for the procedure items.
    if (check.KeyAndPassword() && check.Database()) {
      check.Procedure("PRC_KVTR_SUMARY", {"i_operation", "i_option", "i_setid"});
      // Each product row's procedure is checked for the same two inputs and five outputs that the
      // worker reads back.
      for (const TProductRow& row : ProductRows)
        check.Procedure(row.ProcName, {"i_type", "i_value", "O_STATUS", "O_ELAPSED_TIME", "O_COMPONENT_ERR",
                                       "O_ORA_CODE", "O_ORA_MSG"});
      DesignatedHost(check);
    } else {
      check.Skip("procedures and designated host", "not checked without a connection");
    }
    check.LogFolder();
    check.SettingsFolder();
    PeriodsFile(check);
    // Both folders are passed to Sandbox together.
    check.Sandbox({check.Config().LogFolder, check.Config().SettingsFolder}, "");
  }
  return check.Finish();
}
