// "courivex check" and "vaultren check" against the test MariaDB, run as
// root as an operator runs them: a setup that works says OK on every line and
// exits 0; each fault, one at a time, is named on its own line and exits 1.
//
// The service user must exist for a check as root: each run gets a mount
// namespace of its own whose /etc/passwd and /etc/group hold it, and the
// test's settings, key and folders belong to it, as install leaves them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service/ServiceUser.h"
#include "tests/support/KestrowFixture.h"
#include "tests/support/ReadFile.h"
#include "tests/support/TestDatabase.h"

namespace {

// A user and group id no account of this machine has.
constexpr uid_t kUid = 61026;
constexpr gid_t kGid = 61026;

// /etc/passwd or /etc/group as it stands, with the service user's line in
// place of any the machine has.
std::string WithServiceUser(const std::string& path, const std::string& line) {
  std::istringstream in(ReadFile(path));
  std::string out, l;
  while (std::getline(in, l))
    if (l.compare(0, std::string(ServiceUserName).size() + 1, std::string(ServiceUserName) + ":") != 0) out += l + "\n";
  return out + line + "\n";
}

struct CheckRun {
  int Code = -1;
  std::string Out, Err;
  // The line that starts with mark and holds text, "" when none.
  std::string LineWith(const std::string& mark, const std::string& text) const {
    std::istringstream lines(Out);
    for (std::string l; std::getline(lines, l);)
      if (l.compare(0, mark.size(), mark) == 0 && l.find(text) != std::string::npos) return l;
    return "";
  }
};

class ServiceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a check as root, in a mount namespace, needs root";
    db_ = TestDatabase::Create();
    const std::string dir = kestrow_.Dir();
    kestrow_.SetConnectionString("User ID=" + db_->User() + ";Password=" + kestrow_.EncryptedValue(db_->Password()) +
                                 ";Data Source=127.0.0.1," + std::to_string(db_->Port()) +
                                 ";Initial Catalog=" + db_->Database());
    for (const std::string& path : {dir, kestrow_.KeyPath(), kestrow_.LogFolder(), kestrow_.SettingsFolder()})
      ASSERT_EQ(::chown(path.c_str(), kUid, kGid), 0) << path;
    std::ofstream(dir + "/passwd") << WithServiceUser(
        "/etc/passwd", std::string(ServiceUserName) + ":x:61026:61026:Quorin:/nonexistent:/usr/sbin/nologin");
    std::ofstream(dir + "/group") << WithServiceUser("/etc/group", std::string(ServiceGroupName) + ":x:61026:");
    // No environment file of the machine's: the test's own, which gives the
    // service what it needs, as the unit would.
    ::setenv("QUORIN_ENVIRONMENT_FILE", (dir + "/environment").c_str(), 1);
    WriteEnvironment();
  }
  void TearDown() override { ::unsetenv("QUORIN_ENVIRONMENT_FILE"); }

  // The environment file: the settings, the local mail program and the
  // driver, then `more` (a later line wins).
  void WriteEnvironment(const std::string& more = "") {
    std::ofstream(kestrow_.Dir() + "/environment", std::ios::trunc)
        << "KESTROW_CONFIG=" << kestrow_.ConfigPath() << "\nQUORIN_SENDMAIL=/usr/bin/msmtp\n"
        << "QUORIN_ODBC_SQLSERVER_DRIVER=\"" << Driver() << "\"\n" << more;
  }
  static std::string Driver() {
    static const std::string driver = std::getenv("QUORIN_ODBC_SQLSERVER_DRIVER");
    return driver;
  }

  // The check as an operator's shell runs it: none of the variables that
  // change what the services do, but those of `shell` ("NAME=value").
  // `inside` runs first in the check's mount namespace.
  CheckRun Run(const std::string& program, const std::vector<std::string>& shell = {},
               const std::function<void()>& inside = nullptr) {
    const std::string dir = kestrow_.Dir();
    const std::string passwd = dir + "/passwd", group = dir + "/group";
    const std::string out = dir + "/check.out", err = dir + "/check.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(120);
      if (inside) inside();
      for (const char* name : {"KESTROW_CONFIG", "QUORIN_ODBC_SQLSERVER_DRIVER", "QUORIN_ODBC_ORACLE_DRIVER",
                               "QUORIN_SENDMAIL", "QUORIN_RUNTIME_DIR", "SSL_CERT_FILE", "SSL_CERT_DIR", "ODBCINI",
                               "ODBCSYSINI"})
        ::unsetenv(name);
      for (const std::string& v : shell) ::putenv(const_cast<char*>(v.c_str()));
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(121);
      ::execl(program.c_str(), program.c_str(), "check", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    CheckRun r;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.Code = WEXITSTATUS(status);
    r.Out = ReadFile(out);
    r.Err = ReadFile(err);
    return r;
  }

  KestrowFixture kestrow_;
  std::unique_ptr<TestDatabase> db_;
};

const char* const kPrograms[] = {COURIVEX_PATH, VAULTREN_PATH};

TEST_F(ServiceCheck, AWorkingSetupIsOkOnEveryLine) {
  // The driver comes from the environment file, as the unit gives it.
  const std::string driver = Driver();
  for (const std::string program : kPrograms) {
    SCOPED_TRACE(program);
    const CheckRun r = Run(program);
    EXPECT_EQ(r.Code, 0) << r.Out << r.Err;
    std::istringstream lines(r.Out);
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);) all.push_back(l);
    ASSERT_GE(all.size(), 12u) << r.Out;
    for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].substr(0, 6), "OK    ") << all[i];
    EXPECT_NE(all.back().find("would start and work here."), std::string::npos) << all.back();
    EXPECT_NE(r.LineWith("OK    ", "service user: checked as quorin"), "") << r.Out;
    EXPECT_NE(r.LineWith("OK    ", "ODBC driver \"" + driver + "\" for engine SQL: registered"), "") << r.Out;
    EXPECT_NE(r.LineWith("OK    ", "PWD=***: opened"), "") << r.Out;
    EXPECT_EQ(r.Out.find(db_->Password()), std::string::npos) << "the password shows";
  }
}

TEST_F(ServiceCheck, EachFaultIsNamedOnItsLine) {
  const std::string dir = kestrow_.Dir();
  const struct {
    const char* fault;
    std::function<void()> make;  // on the working setup
    std::vector<int> programs;   // indexes into kPrograms
    std::string line;            // what the FAIL line holds
  } cases[] = {
      {"missing procedure", [&] { db_->Exec("DROP PROCEDURE PRC_BXF_MAIL"); }, {0},
       "procedure PRC_BXF_MAIL: Could not find stored procedure 'PRC_BXF_MAIL'."},
      {"missing maintenance procedure", [&] { db_->Exec("DROP PROCEDURE ZOL_VRT"); }, {1},
       "procedure ZOL_VRT: Could not find stored procedure 'ZOL_VRT'."},
      {"procedure with a parameter missing",
       [&] {
         db_->Exec("DROP PROCEDURE PRC_BXF_MAIL; CREATE PROCEDURE PRC_BXF_MAIL(IN i_operation VARCHAR(1), "
                   "IN i_option VARCHAR(1)) SELECT 0 AS countmails");
       },
       {0}, "procedure PRC_BXF_MAIL: has no parameter i_mail_status (the service passes i_operation, i_option, "
            "i_mail_status)"},
      {"maintenance procedure with an output missing",
       [&] {
         db_->Exec("DROP PROCEDURE PWE_VRT; CREATE PROCEDURE PWE_VRT(IN i_type VARCHAR(50), IN i_value "
                   "VARCHAR(255), OUT O_STATUS INT, OUT O_ELAPSED_TIME INT, OUT O_COMPONENT_ERR VARCHAR(255), "
                   "OUT O_ORA_CODE INT) SET O_STATUS = 1");
       },
       {1}, "procedure PWE_VRT: has no parameter O_ORA_MSG"},
      {"wrong password",
       [&] {
         kestrow_.SetConnectionString("User ID=" + db_->User() + ";Password=" + kestrow_.EncryptedValue("wrong-pw") +
                                      ";Data Source=127.0.0.1," + std::to_string(db_->Port()) +
                                      ";Initial Catalog=" + db_->Database());
       },
       {0, 1}, "PWD=***: Access denied"},
      {"password encrypted with another key",
       [&] {
         std::ofstream(kestrow_.KeyPath(), std::ios::trunc | std::ios::binary) << std::string(32, 'k');
       },
       {0, 1}, "connection password: cannot decrypt the password of the connection (" + kestrow_.ConfigPath() +
                   ":2) with the key " + kestrow_.KeyPath() + ": the key does not match the value"},
      {"password holding a separator",
       [&] {
         kestrow_.SetConnectionString("User ID=u;Password=" + kestrow_.EncryptedValue("a;b") +
                                      ";Data Source=127.0.0.1," + std::to_string(db_->Port()));
       },
       {0}, "connection password: decrypts, but holds \";\" or \"=\", which the connection string cannot carry"},
      {"key file open to others", [&] { ::chmod(kestrow_.KeyPath().c_str(), 0644); }, {0, 1},
       "key file " + kestrow_.KeyPath() + ": owner quorin, mode 0644: key file " + kestrow_.KeyPath() +
           " is open to group or others"},
      {"unwritable log folder", [&] { ::chown(kestrow_.LogFolder().c_str(), 0, 0); }, {0, 1},
       "log folder " + kestrow_.LogFolder() + ": cannot make a file in it: Permission denied (quorin must be able "
                                              "to write it)"},
      {"another designated host",
       [&] { db_->Exec("UPDATE CONFIGURACION SET SETVALUE = 'another-host', AUX = '0' WHERE SETID = 2108"); },
       {1}, "designated host (setting 2108): value \"another-host\", kind \"0\"; this host: name \""},
      {"a misspelt settings key", [&] { kestrow_.Set("log_foldr", "/var/log/quorin"); }, {0, 1},
       "settings " + kestrow_.ConfigPath() + ": cannot read the settings " + kestrow_.ConfigPath() + ": " +
           kestrow_.ConfigPath() + ":7: unknown key \"log_foldr\""},
      {"a driver the environment file names that is not registered",
       [&] { WriteEnvironment("QUORIN_ODBC_SQLSERVER_DRIVER=No Such Driver\n"); }, {0, 1},
       "ODBC driver \"No Such Driver\" for engine SQL: not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Back to the working setup.
    ::chmod(kestrow_.KeyPath().c_str(), 0600);
    db_ = TestDatabase::Create();
    kestrow_.SetConnectionString("User ID=" + db_->User() + ";Password=" + kestrow_.EncryptedValue(db_->Password()) +
                                 ";Data Source=127.0.0.1," + std::to_string(db_->Port()) +
                                 ";Initial Catalog=" + db_->Database());
    kestrow_.Remove("log_foldr");
    WriteEnvironment();
    ::chown(kestrow_.LogFolder().c_str(), kUid, kGid);
    c.make();
    for (int p : c.programs) {
      SCOPED_TRACE(kPrograms[p]);
      const CheckRun r = Run(kPrograms[p]);
      EXPECT_EQ(r.Code, 1) << r.Out << r.Err;
      EXPECT_NE(r.LineWith("FAIL  ", c.line), "") << r.Out;
      EXPECT_NE(r.Out.find("would not work here"), std::string::npos) << r.Out;
      EXPECT_EQ(r.Out.find(db_->Password()), std::string::npos) << "the password shows";
      EXPECT_EQ(r.Out.find("wrong-pw"), std::string::npos) << "the password shows";
    }
  }
}

// A login of its own with only the rights of each row: each missing right is
// a FAIL that names it (never a "not found" procedure), the exact rights pass,
// and the server's general log shows the check changed no data.
TEST_F(ServiceCheck, TheLoginsRightsAreTriedWithoutChangingData) {
  const std::string login = db_->Database() + "_l";
  const std::string who = "'" + login + "'@'127.0.0.1'";
  const std::string on = "`" + db_->Database() + "`.";
  const std::string base = "GRANT SELECT ON " + on + "CONFIGURACION TO " + who + ";";
  std::string everyProcedure;
  for (const char* p : {"PRC_BXF_MAIL", "PRC_KVTR_SUMARY", "KVTR_VRT", "ZOL_VRT", "TIV_VRT", "RHU_VRT", "PWE_VRT"})
    everyProcedure += "GRANT EXECUTE ON PROCEDURE " + on + p + " TO " + who + ";";
  const std::string statusWrite = "GRANT SELECT (IDMAIL), UPDATE (STATUS) ON " + on + "MAIL TO " + who + ";";
  const struct {
    const char* rights;
    std::string grants;
    std::vector<int> programs;  // indexes into kPrograms
    std::string line;           // the FAIL line's text; "" when the check passes
  } cases[] = {
      {"exactly what the services need", base + everyProcedure + statusWrite, {0, 1}, ""},
      {"no UPDATE MAIL", base + everyProcedure, {0},
       "status write UPDATE MAIL: the login may not UPDATE MAIL: "},
      {"ALTER ROUTINE but no EXECUTE",
       base + statusWrite + "GRANT ALTER ROUTINE ON PROCEDURE " + on + "PRC_BXF_MAIL TO " + who + ";", {0},
       "procedure PRC_BXF_MAIL: the login may not run it: no EXECUTE right on procedure PRC_BXF_MAIL"},
      {"EXECUTE on the settings procedure only",
       base + "GRANT EXECUTE ON PROCEDURE " + on + "PRC_KVTR_SUMARY TO " + who + ";", {1},
       "procedure KVTR_VRT: the login may not run it: no EXECUTE right on procedure KVTR_VRT"},
      {"no EXECUTE at all", base + statusWrite, {0},
       "procedure PRC_BXF_MAIL: the login may not run it: no EXECUTE right on procedure PRC_BXF_MAIL"},
  };
  const std::string password = "limited-pw-1";
  kestrow_.SetConnectionString("User ID=" + login + ";Password=" + kestrow_.EncryptedValue(password) +
                               ";Data Source=127.0.0.1," + std::to_string(db_->Port()) +
                               ";Initial Catalog=" + db_->Database());
  const std::string data = "SELECT CONCAT_WS(',', (SELECT GROUP_CONCAT(CONCAT_WS(':', IDMAIL, STATUS)) FROM MAIL), "
                           "(SELECT GROUP_CONCAT(CONCAT_WS(':', SETID, SETVALUE)) FROM CONFIGURACION))";
  db_->Exec("INSERT INTO MAIL (IDMAIL, STATUS) VALUES (7, 1)");
  db_->Exec("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rights);
    db_->Exec("DROP USER IF EXISTS " + who + "; CREATE USER " + who + " IDENTIFIED BY '" + password + "';" + c.grants);
    const std::string before = db_->Scalar(data);
    for (int p : c.programs) {
      SCOPED_TRACE(kPrograms[p]);
      const CheckRun r = Run(kPrograms[p]);
      EXPECT_EQ(r.Code, c.line.empty() ? 0 : 1) << r.Out << r.Err;
      if (!c.line.empty()) {
        EXPECT_NE(r.LineWith("FAIL  ", c.line), "") << r.Out;
      }
      EXPECT_EQ(r.Out.find("Could not find"), std::string::npos) << r.Out;
      EXPECT_EQ(r.Out.find(password), std::string::npos) << "the password shows";
    }
    EXPECT_EQ(db_->Scalar(data), before);
  }
  db_->Exec("SET GLOBAL general_log = 0");
  // What the login sent: reads, and the status write on no row; the
  // designated host is read through its procedure, as the service reads it.
  const auto sent = db_->Query("SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE command_type = "
                               "'Query' AND user_host LIKE '" + login + "[%'");
  db_->Exec("DROP USER " + who + "; TRUNCATE mysql.general_log");
  ASSERT_FALSE(sent.empty());
  for (const auto& row : sent) {
    const std::string statement = row[0].value_or("");
    std::string upper;
    for (char ch : statement) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const bool read = upper.rfind("SELECT ", 0) == 0 || upper.rfind("SHOW ", 0) == 0 ||
                      upper.rfind("SET ", 0) == 0 || upper == "ROLLBACK" || upper.rfind("{CALL PRC_KVTR_SUMARY(", 0) == 0 || upper.rfind("CALL PRC_KVTR_SUMARY(", 0) == 0;
    const bool noRow = upper.rfind("UPDATE MAIL ", 0) == 0 && upper.size() > 9 &&
                       upper.compare(upper.size() - 9, 9, "AND 1 = 0") == 0;
    EXPECT_TRUE(read || noRow) << statement;
  }
}

// What the service will really have: the environment its unit gives, the key
// file as it stands, the log folder's disk, only the folders it writes; and
// nothing the check opens can hold it up.
TEST_F(ServiceCheck, TheCheckSeesWhatTheServiceWillSee) {
  const std::string log = kestrow_.LogFolder(), settings = kestrow_.SettingsFolder();
  const struct {
    const char* what;
    std::vector<std::string> shell;    // the calling shell's variables
    std::function<void()> make;        // on the working setup, in the test
    std::function<void()> inside;      // in the check's namespace
    int program;                       // index into kPrograms
    std::string mark, line;            // the line the check writes for it
  } cases[] = {
      {"a variable only the shell sets", {"SSL_CERT_FILE=/etc/ssl/other.pem"}, [] {}, nullptr, 0, "WARN  ",
       "environment variable SSL_CERT_FILE: set in this shell, but the service does not get it"},
      {"settings named by the shell only", {"KESTROW_CONFIG=/nonexistent/kestrow.conf"}, [] {}, nullptr, 1, "WARN  ",
       "environment variable KESTROW_CONFIG: differs in this shell from what"},
      {"a key file of another owner", {}, [&] { ::chown(kestrow_.KeyPath().c_str(), 61099, kGid); }, nullptr, 0,
       "FAIL  ", "key file " + kestrow_.KeyPath() + ": owner uid 61099: the key must belong to root or quorin"},
      {"a full disk under the log folder", {},
       [] {},
       [&] {
         if (::mount("tmpfs", log.c_str(), "tmpfs", 0, "size=64k,mode=0750") != 0 || ::chown(log.c_str(), kUid, kGid))
           ::_exit(122);
         const int fd = ::open((log + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
         const std::string block(4096, 'x');
         while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
         }
       },
       0, "FAIL  ", "log folder " + log + ": its disk is full"},
      {"a FIFO in place of the log file", {}, [&] {
         ::mkfifo((log + "/ExceptionCourivex.dny").c_str(), 0660);
         ::chown((log + "/ExceptionCourivex.dny").c_str(), kUid, kGid);  // quorin's: its open would wait
       },
       nullptr, 0, "FAIL  ",
       "log folder " + log + ": " + log + "/ExceptionCourivex.dny: not a regular file (a FIFO)"},
      {"a settings folder only Vaultren writes, not writable", {}, [&] { ::chown(settings.c_str(), 0, 0); }, nullptr,
       1, "FAIL  ", "settings folder " + settings + ": cannot make a file in it: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::chown(kestrow_.KeyPath().c_str(), kUid, kGid);
    ::chown(settings.c_str(), kUid, kGid);
    std::remove((log + "/ExceptionCourivex.dny").c_str());
    c.make();
    const CheckRun r = Run(kPrograms[c.program], c.shell, c.inside);
    EXPECT_EQ(r.Code, c.mark == "FAIL  " ? 1 : 0) << r.Out << r.Err;
    EXPECT_NE(r.LineWith(c.mark, c.line), "") << r.Out;
    if (c.program == 1) {
      // Courivex never writes the settings folder: its check leaves it out.
      const CheckRun courivex = Run(kPrograms[0], c.shell, c.inside);
      EXPECT_EQ(courivex.Out.find("settings folder"), std::string::npos) << courivex.Out;
      EXPECT_EQ(courivex.Code, 0) << courivex.Out;
    }
  }
}

// An installed unit whose sandbox forbids what the settings need: a warning
// for each, gone once a drop-in allows it.
TEST_F(ServiceCheck, WhatTheUnitsSandboxForbidsIsAWarning) {
  const std::string units = kestrow_.Dir() + "/units";
  ASSERT_EQ(::mkdir(units.c_str(), 0755), 0);
  ::setenv("QUORIN_UNIT_DIR", units.c_str(), 1);
  for (const char* unit : {"/MailerQuorin.service", "/DBManagerQuorin.service"})
    std::ofstream(units + unit) << "[Service]\nNoNewPrivileges=yes\nProtectSystem=strict\n"
                                   "ReadWritePaths=-/var/log/quorin -/var/lib/quorin\nPrivateTmp=yes\n";
  // A local mail program that needs set-id rights.
  const std::string mail = kestrow_.Dir() + "/sendmail-setgid";
  ASSERT_EQ(std::system(("cp /usr/bin/msmtp " + mail + " && chmod 2755 " + mail).c_str()), 0);
  WriteEnvironment("QUORIN_SENDMAIL=" + mail + "\n");
  const std::string log = kestrow_.LogFolder(), settings = kestrow_.SettingsFolder();
  const std::string write = "the service's sandbox does not let it write ";

  CheckRun courivex = Run(kPrograms[0]), vaultren = Run(kPrograms[1]);
  EXPECT_EQ(courivex.Code, 0) << courivex.Out;
  EXPECT_NE(courivex.LineWith("WARN  ", write + log + ": add ReadWritePaths=" + log +
                                            " in /etc/systemd/system/MailerQuorin.service.d/"), "")
      << courivex.Out;
  EXPECT_NE(courivex.LineWith("WARN  ", "the local mail program " + mail + " needs set-id rights"), "") << courivex.Out;
  EXPECT_NE(vaultren.LineWith("WARN  ", write + settings + ":"), "") << vaultren.Out;
  EXPECT_NE(vaultren.LineWith("WARN  ", write + log + ":"), "") << vaultren.Out;

  ASSERT_EQ(::mkdir((units + "/DBManagerQuorin.service.d").c_str(), 0755), 0);
  // (The test's folders lie under /tmp, which the unit makes private.)
  std::ofstream(units + "/DBManagerQuorin.service.d/folders.conf")
      << "[Service]\nPrivateTmp=no\nReadWritePaths=" << log << " " << settings << "\n";
  vaultren = Run(kPrograms[1]);
  EXPECT_EQ(vaultren.Out.find(write), std::string::npos) << vaultren.Out;
  ::unsetenv("QUORIN_UNIT_DIR");
}

}  // namespace
