/*
 * Checks whether a service would start and work on this host. Each item writes one OK, WARN, FAIL
 * or SKIP line through Line and counts warnings and failures, and Finish turns those counts into
 * the exit code. The calls depend on each other in order. ServiceEnvironmentAndUser rewrites this
 * process's environment and, run as root, becomes the service user for good. Settings fills
 * FConfig, which KeyAndPassword reads. Database opens the TDBManager connection that Procedure and
 * Right then use, so those two need Database to have answered true.
 */
#include "foundation/ServiceCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <ostream>

#include "foundation/DBManagerClass.h"
#include "foundation/DatabaseRights.h"
#include "foundation/MyStoredProc.h"
#include "foundation/RutinasU.h"
#include "foundation/UTypeCommon_72.h"
#include "kestrow/KestrowConnection.h"
#include "kestrow/KestrowCrypto.h"
#include "platform/db/Connection.h"
#include "platform/service/ServiceCommandLine.h"
#include "platform/service/ServiceEnvironment.h"
#include "platform/service/ServiceUser.h"

namespace {

// The variables that change what the services do (the settings, drivers,
// mail program, runtime folder, TLS and ODBC set-up).
const char* const ServiceVariables[] = {
    "KESTROW_CONFIG",   "QUORIN_ODBC_SQLSERVER_DRIVER", "QUORIN_ODBC_ORACLE_DRIVER", "QUORIN_SENDMAIL",
    "QUORIN_RUNTIME_DIR", "QUORIN_DEBUG_OUTPUT",        "QUORIN_EVENT_LOG",          "QUORIN_MULTIPIPE_SERVER",
    "ODBCINI",          "ODBCSYSINI",                   "SSL_CERT_FILE",             "SSL_CERT_DIR"};

std::string UserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  // An owner with no account still shows, e.g. "uid 1001".
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string ModeText(mode_t mode) {
  char text[8];
  // Example: a regular file's st_mode 0100640 masked with 07777 gives "0640". Set-id and sticky
  // bits stay in the text.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The drivers unixODBC knows (odbcinst.ini), as SQLDrivers lists them.
bool OdbcDriverRegistered(const std::string& name) {
  SQLHENV env = SQL_NULL_HENV;
  // A fresh ODBC environment is made on each call and freed before returning. A failed allocation
  // reads as not registered.
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  bool found = false;
  SQLCHAR description[512];
  SQLCHAR attributes[2048];
  SQLSMALLINT descriptionLength = 0, attributesLength = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  // The first call asks for SQL_FETCH_FIRST and the later ones for SQL_FETCH_NEXT. The loop stops
  // at an exact match of the description, case included, or when SQLDrivers stops succeeding after
  // the last driver.
  while (!found && SQL_SUCCEEDED(SQLDrivers(env, direction, description, sizeof description, &descriptionLength,
                                            attributes, sizeof attributes, &attributesLength))) {
    found = name == reinterpret_cast<const char*>(description);
    direction = SQL_FETCH_NEXT;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return found;
}

// "" when the folder exists and a file can be made in it, else why not.
std::string FolderWritable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  std::string name = path + "/.quorin-check-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so it needs a writable buffer. The probe file is closed
  // and removed at once, so the check leaves nothing behind.
  const int fd = ::mkstemp(&name[0]);
  if (fd < 0) return std::string("cannot make a file in it: ") + std::strerror(errno);
  ::close(fd);
  ::unlink(name.c_str());
  struct statvfs vfs {};
  // Only blocks free to unprivileged users count. A failing statvfs is not reported.
  if (::statvfs(path.c_str(), &vfs) == 0 && vfs.f_bavail == 0) return "its disk is full";
  return "";
}

}  // namespace

TServiceCheck::TServiceCheck(std::string ServiceName, std::string LogFileName, std::ostream& Out)
    : FServiceName(std::move(ServiceName)), FLogFileName(std::move(LogFileName)), FOut(Out) {}

void TServiceCheck::Line(const char* Mark, const std::string& Item, const std::string& Detail) {
  // std::endl flushes each line, so every item shows as soon as it has been checked.
  FOut << Mark << Item << ": " << Detail << std::endl;
}

void TServiceCheck::Ok(const std::string& Item, const std::string& Detail) { Line("OK    ", Item, Detail); }

void TServiceCheck::Warn(const std::string& Item, const std::string& Detail) {
  // Warnings only change the wording of the last line. Failures decide the exit code.
  ++FWarnings;
  Line("WARN  ", Item, Detail);
}

void TServiceCheck::Fail(const std::string& Item, const std::string& Detail) {
  ++FFailures;
  Line("FAIL  ", Item, Detail);
}

void TServiceCheck::ServiceEnvironmentAndUser() {
  // As systemd does: the environment file first, read as root.
  const std::string path = ServiceEnvironmentPath();
  std::vector<TEnvironmentVariable> vars;
  std::vector<std::string> skipped;
  std::string error;
  if (!ReadEnvironmentFile(path, vars, skipped, error)) {
    // The shell's environment is then left as it is, and the user check still runs.
    Fail("environment " + path, error);
  } else {
    // What the shell holds that the service would not get: the check goes
    // on without it, as the service would run.
    for (const char* name : ServiceVariables) {
      const char* shell = std::getenv(name);
      if (shell == nullptr) continue;
      const auto given = std::find_if(vars.begin(), vars.end(), [&](const TEnvironmentVariable& v) { return v.Name == name; });
      if (given == vars.end())
        Warn(std::string("environment variable ") + name,
             "set in this shell, but the service does not get it (its unit gives it only what " + path +
                 " sets): checked without it");
      else if (given->Value != shell)
        Warn(std::string("environment variable ") + name,
             "differs in this shell from what " + path + " gives the service: checked with the file's");
      ::unsetenv(name);
    }
    std::string names;
    for (const TEnvironmentVariable& v : vars) {
      ::setenv(v.Name.c_str(), v.Value.c_str(), 1);
      names += (names.empty() ? "" : ", ") + v.Name;
    }
    for (const std::string& s : skipped) Warn("environment " + path, s + "; skipped");
    // ReadEnvironmentFile has succeeded here even when the file is absent, so that case is
    // reported as "none".
    if (::access(path.c_str(), F_OK) != 0)
      Ok("environment " + path, "none (the service gets no variables from it)");
    else
      Ok("environment " + path, vars.empty() ? "sets nothing" : "sets " + names);
  }

  const std::string user = ServiceUserName;
  // Only root can switch users. Otherwise the rest runs as whoever called, and that name goes into
  // later messages through FCheckedAs.
  if (::geteuid() != 0) {
    FCheckedAs = UserName(::geteuid());
    if (FCheckedAs == user)
      Ok("service user", "checked as " + user + ", the user the service runs as");
    else
      Warn("service user", "checked as " + FCheckedAs + ", not as " + user +
                               ", the user the service runs as: run the check as root or as " + user);
    return;
  }
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) {
    FCheckedAs = "root";
    Warn("service user", user + " does not exist yet (install makes it); the rest is checked as root");
    return;
  }
  // For good: the check ends with this process.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // initgroups and setgid must run while still root, and setuid runs last, because after setuid
  // the process may no longer change its groups. The || chain stops at the first call that fails.
  if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    FCheckedAs = "root";
    Fail("service user", "cannot become " + user + ": " + std::strerror(errno) + "; the rest is checked as root");
    return;
  }
  FCheckedAs = user;
  Ok("service user", "checked as " + user + ", the user the service runs as");
}

bool TServiceCheck::Settings() {
  std::string error;
  const std::string path = kestrow::ConfigPath();
  // FConfig filled here is what KeyAndPassword and Config() read. Answering false lets the caller
  // skip the key and database items.
  if (!kestrow::LoadConfig(FConfig, error)) {
    Fail("settings " + path, "cannot read the settings " + path + ": " + error);
    return false;
  }
  Ok("settings " + path, "engine " + FConfig.Engine + ", connection on line " +
                            std::to_string(FConfig.ConnectionLine));
  return true;
}

bool TServiceCheck::KeyAndPassword() {
  const std::string& keyFile = FConfig.KeyFile;
  std::string connection, error;
  std::vector<std::string> secrets;
  // The secrets vector receives each value that was stored encrypted. The assembled connection is
  // wiped at once, since only its success matters here.
  const bool decrypts = kestrow::DecryptConnection(FConfig, connection, error, &secrets);
  kestrow::Wipe(connection);
  // The key is needed for what the settings hold encrypted, and (Courivex)
  // for the mail accounts' passwords.
  const bool needed = !decrypts || !secrets.empty();

  const std::string keyItem = "key file " + keyFile;
  struct stat st {};
  kestrow::Key key{};
  std::string why;
  // Checked in order: exists, owner, readable as the current user. Only the first problem is
  // reported. lstat looks at a symbolic link itself, not at its target.
  if (::lstat(keyFile.c_str(), &st) != 0) {
    const std::string detail = std::string(std::strerror(errno)) + " (kestrow-tool genkey makes it)";
    needed ? Fail(keyItem, detail) : Warn(keyItem, detail + "; only encrypted values need it");
  } else if (st.st_uid != 0 && UserName(st.st_uid) != ServiceUserName) {
    const std::string detail = "owner " + UserName(st.st_uid) + ": the key must belong to root or " +
                               ServiceUserName + ", else its owner can read it and change it";
    needed ? Fail(keyItem, detail) : Warn(keyItem, detail + "; only encrypted values need it");
  } else if (!kestrow::ReadKeyFile(keyFile, key, why)) {
    const std::string detail =
        "owner " + UserName(st.st_uid) + ", mode " + ModeText(st.st_mode) + ": " + why;
    needed ? Fail(keyItem, detail) : Warn(keyItem, detail + "; only encrypted values need it");
  } else {
    Ok(keyItem, "owner " + UserName(st.st_uid) + ", mode " + ModeText(st.st_mode) + ", readable by " + FCheckedAs);
  }
  // The key read for the test is zeroed right after it.
  key.fill(0);
  // The service's group reads the key and the settings: people watch
  // through the watchers' group instead.
  if (const group* gr = ::getgrnam(ServiceGroupName)) {
    std::string members;
    // gr_mem ends with a null pointer. The service user is the one expected member, so only others
    // are listed.
    for (char** m = gr->gr_mem; m && *m; ++m)
      if (std::string(*m) != ServiceUserName) members += (members.empty() ? "" : ", ") + std::string(*m);
    if (!members.empty())
      Warn("group " + std::string(ServiceGroupName),
           "has the members " + members + ", who can read the key and the settings; watchers belong in group " +
               WatcherGroupName + " (gpasswd -d USER " + ServiceGroupName + ")");
  }

  // What separates the connection string's parts cannot stand in a password.
  const std::string separators = FConfig.Engine == "SQL" ? ";=" : "/@";
  const std::string shownSeparators = FConfig.Engine == "SQL" ? "\";\" or \"=\"" : "\"/\" or \"@\"";
  const std::string item = "connection password";
  if (!decrypts) {
    Fail(item, error);
  } else if (secrets.empty()) {
    Warn(item, "not encrypted in " + FConfig.Path + " (write it as ENC: and what kestrow-tool encrypt gives)");
  } else {
    bool cut = false;
    // Once cut is true, the || skips the search, but Wipe still runs on every secret.
    for (std::string& s : secrets) {
      cut = cut || s.find_first_of(separators) != std::string::npos;
      kestrow::Wipe(s);
    }
    if (cut)
      Fail(item, "decrypts, but holds " + shownSeparators + ", which the connection string cannot carry");
    else
      Ok(item, "*** decrypts with the key and holds no " + shownSeparators);
  }
  // The result reflects decryption only. A key-file problem alone does not make it false.
  return decrypts;
}

bool TServiceCheck::Database() {
  // The engine and the connection as the service gets them: through the
  // settings library.
  const std::string engine = LoadEngine();
  // The string holds the password. Every return path below wipes it first.
  std::string connection = LoadDirectConnection();
  // kind starts as SqlServer, so the SQL Server driver is checked unless DescribeConnection sets
  // another engine. shown stays "(none)" when DescribeConnection answers false.
  TDbEngine kind = TDbEngine::SqlServer;
  TOdbcAttributes attributes;
  bool direct = false;
  std::string shown = "(none)";
  try {
    if (TDBManager::DescribeConnection(connection, engine, kind, attributes, direct))
      shown = attributes.ToMaskedString();
  } catch (const std::exception& e) {
    Fail("connection", e.what());
    kestrow::Wipe(connection);
    return false;
  }

  // The driver item is reported and counted, but a missing driver does not stop the connection
  // attempt below.
  const std::string driver = kind == TDbEngine::SqlServer ? SqlServerOdbcDriver() : OracleOdbcDriver();
  const std::string variable =
      kind == TDbEngine::SqlServer ? "QUORIN_ODBC_SQLSERVER_DRIVER" : "QUORIN_ODBC_ORACLE_DRIVER";
  const std::string driverItem = "ODBC driver \"" + driver + "\" for engine " + engine;
  if (OdbcDriverRegistered(driver))
    Ok(driverItem, "registered");
  else
    Fail(driverItem, "not registered with unixODBC (odbcinst -q -d lists those that are; " + variable +
                         " names the driver)");

  bool open = false;
  try {
    // Connect may throw or leave Connection null. Both count as failures, with different messages.
    TDBManager::Connect(connection, engine);
    open = TDBManager::GetInstance()->Connection != nullptr;
    if (open)
      Ok("connection " + shown, "opened");
    else
      Fail("connection", "engine " + engine + " connects nothing");
  } catch (const std::exception& e) {
    Fail("connection " + shown, e.what());
  }
  kestrow::Wipe(connection);
  if (!open) return false;

  std::string why;
  // IsDatabaseLost answers true when the liveness statement fails, and fills why.
  if (IsDatabaseLost(why)) {
    Fail(std::string("liveness query ") + LivenessStatement, why);
    return false;
  }
  Ok(std::string("liveness query ") + LivenessStatement, "runs");
  return true;
}

// Precondition: Database answered true, since the connection is dereferenced without a check.
void TServiceCheck::Procedure(const std::string& Name, const std::vector<std::string>& Parameters) {
  std::string list;
  for (const std::string& p : Parameters) list += (list.empty() ? "" : ", ") + p;
  // The right first: a procedure the login may not run is hidden from its
  // description on some servers, and would read as missing.
  const TRightAnswer right = MayExecute(*TDBManager::GetInstance()->Connection, Name);
  // No stops here. Unknown only warns and goes on to the description, where a hidden procedure may
  // then read as missing.
  if (right.State == TRightAnswer::No) {
    Fail("procedure " + Name, right.Detail);
    return;
  }
  if (right.State == TRightAnswer::Unknown) Warn("procedure " + Name, right.Detail);
  try {
    // Described by the server as the service's own call describes it.
    std::unique_ptr<TMyStoredProc> proc = TDBManager::CreateStoredProc(Name);
    std::string missing;
    // Example: Parameters {"i_a", "i_b"} against a procedure described with only i_a fails with
    // "has no parameter i_b".
    for (const std::string& p : Parameters)
      if (proc->GetParams()->FindParam(p) == nullptr) missing += (missing.empty() ? "" : ", ") + p;
    if (missing.empty())
      Ok("procedure " + Name, "takes " + list + (right.State == TRightAnswer::Yes ? "; the login may run it" : ""));
    else
      Fail("procedure " + Name, "has no parameter " + missing + " (the service passes " + list + ")");
  } catch (const std::exception& e) {
    Fail("procedure " + Name, e.what());
  }
}

void TServiceCheck::Right(const std::string& Item, const std::string& Statement, const std::string& Right) {
  // Unlike Procedure, an Unknown answer fails here: only Yes passes.
  const TRightAnswer answer = MayRun(*TDBManager::GetInstance()->Connection, Statement, Right);
  if (answer.State == TRightAnswer::Yes)
    Ok(Item, "the login may " + Right + " (tried on no row, rolled back)");
  else
    Fail(Item, answer.Detail);
}

void TServiceCheck::Folder(const std::string& Item, const std::string& Path, const std::string& FileName) {
  const std::string item = Item + " " + Path;
  // The file is looked at only once the folder itself has passed.
  const std::string why = FolderWritable(Path);
  if (!why.empty()) {
    Fail(item, why + " (" + FCheckedAs + " must be able to write it)");
    return;
  }
  if (!FileName.empty()) {
    // Nothing that could block the check (a FIFO) or lead elsewhere (a link).
    const std::string file = Path + FileName;
    struct stat st {};
    // An absent file passes this test. Only something present that is not a regular file fails.
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      Fail(item, file + ": not a regular file (" +
                     (S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISLNK(st.st_mode) ? "a symbolic link" : "another kind") +
                     "); the service appends its lines to a file");
      return;
    }
    // O_NOFOLLOW and O_NONBLOCK keep the open from following a link or waiting on a FIFO that
    // appears after the lstat. The file is only opened, never written.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    // ENOENT passes, since the service creates the file when it first appends.
    if (fd < 0 && errno != ENOENT) {
      Fail(item, file + ": " + std::strerror(errno) + " (" + FCheckedAs + " must be able to write it)");
      return;
    }
    if (fd >= 0) ::close(fd);
  }
  Ok(item, "writable by " + FCheckedAs);
}

void TServiceCheck::LogFolder() {
  // As the service gets it: through the settings record.
  TSettingsRecord settings;
  LoadSetting(settings);
  // FileName is appended to the path as is, so it carries its own leading "/".
  Folder("log folder", settings.GetLogFolder(), FLogFileName);
}

void TServiceCheck::SettingsFolder() { Folder("settings folder", GetWindowsDirectoryT()); }

namespace {

// The directives of the installed unit and its drop-ins, in the order
// systemd reads them ("" when no unit is installed).
std::vector<std::pair<std::string, std::string>> UnitDirectives(const std::string& unit, std::string& unitPath) {
  std::vector<std::pair<std::string, std::string>> directives;
  unitPath.clear();
  // The first unit file that exists among the three paths wins. Drop-ins are read only from the
  // local unit's ".d" folder.
  const std::string local = ServiceUnitDir() + "/" + unit;
  for (const std::string& path : {local, std::string("/lib/systemd/system/") + unit,
                                  std::string("/usr/lib/systemd/system/") + unit})
    if (unitPath.empty() && ::access(path.c_str(), F_OK) == 0) unitPath = path;
  if (unitPath.empty()) return directives;
  std::vector<std::string> files = {unitPath};
  const std::string dropins = local + ".d";
  if (DIR* d = ::opendir(dropins.c_str())) {
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // A name must be longer than ".conf" itself: "x.conf" is kept, ".conf" is not.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) names.push_back(name);
    }
    ::closedir(d);
    // Sorting by name gives systemd's order for applying drop-ins, and they are read after the
    // unit file.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) files.push_back(dropins + "/" + n);
  }
  for (const std::string& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      // The npos test comes first, so an empty line never reaches line[0]. Keys and values are
      // kept untrimmed, and section headers are skipped without telling sections apart.
      if (eq == std::string::npos || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
      directives.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return directives;
}

bool Under(const std::string& path, const std::string& folder) {
  // Example: "/var/log/q" is under "/var/log", "/var/logs" is not (the next character is 's'), and
  // every absolute path is under "/".
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            (folder == "/" || path[folder.size()] == '/'));
}

}  // namespace

void TServiceCheck::Sandbox(const std::vector<std::string>& Folders, const std::string& MailProgram) {
  const std::string unit = FServiceName + ".service";
  std::string unitPath;
  const auto directives = UnitDirectives(unit, unitPath);
  // With no installed unit, nothing is reported.
  if (unitPath.empty()) return;
  bool strict = false, noNewPrivileges = false, protectHome = false, privateTmp = false;
  std::vector<std::string> writable;
  // Each directive overwrites the flag it sets, so the last one read wins: a drop-in overrides the
  // unit.
  for (const auto& [key, value] : directives) {
    if (key == "ProtectSystem") strict = value == "strict";
    if (key == "NoNewPrivileges") noNewPrivileges = value == "yes" || value == "true" || value == "1";
    if (key == "ProtectHome") protectHome = value != "no" && value != "false" && value != "0";
    if (key == "PrivateTmp") privateTmp = value == "yes" || value == "true" || value == "1";
    if (key == "ReadWritePaths") {
      // An empty ReadWritePaths= clears the earlier entries. A leading "-" marks an optional path
      // and is stripped.
      if (value.empty()) writable.clear();
      std::istringstream words(value);
      for (std::string w; words >> w;) writable.push_back(w[0] == '-' ? w.substr(1) : w);
    }
  }
  const std::string dropin = "/etc/systemd/system/" + unit + ".d/";
  for (const std::string& folder : Folders) {
    // Without ProtectSystem=strict every folder counts as writable; with it, only folders under a
    // ReadWritePaths entry do. ProtectHome (any value but no, false or 0) and PrivateTmp then deny
    // their folders regardless. Example: strict with ReadWritePaths=/var/log/quorin allows
    // /var/log/quorin/courivex.
    bool allowed = !strict;
    for (const std::string& w : writable) allowed = allowed || Under(folder, w);
    for (const char* hidden : {"/home", "/root", "/run/user"})
      if (protectHome && Under(folder, hidden)) allowed = false;
    for (const char* own : {"/tmp", "/var/tmp"})
      if (privateTmp && Under(folder, own)) allowed = false;
    if (!allowed)
      Warn("sandbox of " + unitPath, "the service's sandbox does not let it write " + folder +
                                         ": add ReadWritePaths=" + folder + " in " + dropin);
  }
  // The set-id warning appears only when a mail program is given and the unit sets
  // NoNewPrivileges.
  if (MailProgram.empty() || !noNewPrivileges) return;
  Warn("sandbox of " + unitPath, "the local mail program " + MailProgram +
                                     " needs set-id rights, which the service's sandbox forbids: see README "
                                     "(drop-in for a set-id local mail program)");
}

// Skip counts nothing, so it never changes the exit code.
void TServiceCheck::Skip(const std::string& Item, const std::string& Why) { Line("SKIP  ", Item, Why); }

int TServiceCheck::Finish() {
  // Example: 0 failures and 2 warnings print "would start and work here (see the warnings)." and
  // return 0.
  if (FFailures == 0)
    FOut << FServiceName << " would start and work here" << (FWarnings > 0 ? " (see the warnings)" : "") << "."
         << std::endl;
  else
    FOut << FServiceName << " would not work here: " << FFailures << (FFailures == 1 ? " fault" : " faults")
         << " above." << std::endl;
  return FFailures == 0 ? 0 : 1;
}
