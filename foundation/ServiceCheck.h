#pragma once
// The check switch of both services ("courivex check", "vaultren check"):
// would the service start and work here? One line per item, what holds and
// what does not, each read or tried the way the service itself does it (the
// settings library, the connection, the procedures' description, the
// folders, as the service's user). Secrets never appear: a password shows as
// "***".
//
//   OK    settings /etc/quorin/kestrow.conf: engine SQL, connection on line 2
//   FAIL  procedure PRC_BXF_MAIL: has no parameter i_mail_status (...)
//   WARN  local mail program /usr/sbin/sendmail: ...
//   SKIP  procedure PRC_BXF_MAIL: not checked without a connection
//
// The exit code is 0 when nothing failed (warnings allowed), 1 otherwise.

#include <iosfwd>
#include <string>
#include <vector>

#include "kestrow/KestrowConfig.h"

class TServiceCheck {
 public:
  // ServiceName names the service in the last line; LogFileName is the
  // service's log file in the log folder ("/ExceptionCourivex.dny").
  TServiceCheck(std::string ServiceName, std::string LogFileName, std::ostream& Out);

  void Ok(const std::string& Item, const std::string& Detail);
  void Warn(const std::string& Item, const std::string& Detail);
  void Fail(const std::string& Item, const std::string& Detail);
  // An item that could not be checked because another failed.
  void Skip(const std::string& Item, const std::string& Why);

  // The items both services share, in this order. Each writes its lines;
  // those answering false leave the items that need them unchecked.
  //
  // The environment the unit gives the service (the environment file; a
  // variable only the calling shell sets is a warning, and dropped), then the
  // service's user: run as root, the rest is checked as that user.
  void ServiceEnvironmentAndUser();
  // The settings file, read strictly.
  bool Settings();
  // The key file (owner root or the service user, group, mode, readable) and the connection's password
  // (decrypts, holds nothing the connection string cannot carry). False when
  // the password does not decrypt: the service would connect without it.
  bool KeyAndPassword();
  // The ODBC driver of the engine, the connection with the login, the
  // liveness query.
  bool Database();
  // The login may run the procedure (EXECUTE), which takes each of these
  // parameters.
  void Procedure(const std::string& Name, const std::vector<std::string>& Parameters);
  // The login may do Right (e.g. "UPDATE MAIL"): Statement, one that matches
  // no row, is run in a transaction that is rolled back.
  void Right(const std::string& Item, const std::string& Statement, const std::string& Right);
  // A folder the service writes into: it exists and the user can write it;
  // FileName (when given) is a file of it that must be writable when present.
  void Folder(const std::string& Item, const std::string& Path, const std::string& FileName = "");
  // The log folder of the settings record (with the log file), and the
  // settings folder: each checked only for a service that writes it.
  void LogFolder();
  void SettingsFolder();

  // What the installed unit's sandbox forbids that the settings need: a
  // folder the service writes outside the unit's writable ones, and a local
  // mail program that needs set-id rights (MailProgram, "" for none: see
  // MailProgramNeedsSetId) while the unit allows no new privileges. Warnings, since a drop-in may lift
  // them; nothing when no unit is installed.
  void Sandbox(const std::vector<std::string>& Folders, const std::string& MailProgram);

  // The last line, and the exit code.
  int Finish();

  const kestrow::Config& Config() const { return FConfig; }
  // Who the rest is checked as ("quorin", or the name of the running user).
  const std::string& CheckedAs() const { return FCheckedAs; }

 private:
  void Line(const char* Mark, const std::string& Item, const std::string& Detail);

  std::string FServiceName;
  std::string FLogFileName;
  std::ostream& FOut;
  kestrow::Config FConfig;
  std::string FCheckedAs;
  int FFailures = 0;
  int FWarnings = 0;
};
