// A fresh install of both programs, as an operator does it on a new machine:
// install makes the log and settings folders the settings name, the installed
// ExecStart line starts the service, which logs there, and uninstall takes
// the unit away and leaves the folders and their logs.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/KestrowFixture.h"
#include "tests/support/ReadFile.h"
#include "tests/support/SmtpServer.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The permission bits of a folder, -1 when it is not one.
int FolderMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

struct Program {
  const char* path;
  const char* serviceName;
  const char* logFile;
};
const Program kPrograms[] = {
    {COURIVEX_PATH, "MailerQuorin", "/ExceptionCourivex.dny"},
    {VAULTREN_PATH, "DBManagerQuorin", "/ExceptionVaultren.dny"},
};

// A temporary root standing for the new machine, the settings pointing at
// folders under it that do not exist yet, and the unit folder in it.
class FreshInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("quorin-install");
    ::mkdir((root_ + "/units").c_str(), 0755);
    ::setenv("QUORIN_UNIT_DIR", (root_ + "/units").c_str(), 1);
    ::setenv("QUORIN_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    ::setenv("QUORIN_EVENT_LOG", (root_ + "/events.log").c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
    kestrow_.SetLogFolder(LogFolder());
    kestrow_.SetSettingsFolder(SettingsFolder());
  }
  void TearDown() override {
    RemoveTree(root_);
    for (const char* name : {"QUORIN_UNIT_DIR", "QUORIN_RUNTIME_DIR", "QUORIN_EVENT_LOG"}) ::unsetenv(name);
  }
  std::string LogFolder() const { return root_ + "/var/log/quorin"; }
  std::string SettingsFolder() const { return root_ + "/var/lib/quorin"; }
  std::string UnitPath(const Program& p) const { return root_ + "/units/" + p.serviceName + ".service"; }

  struct Result {
    int code;
    std::string out, err;
  };
  Result Run(const std::string& program, const std::string& args) {
    static int serial = 0;
    const std::string base = root_ + "/switch" + std::to_string(++serial);
    std::vector<std::string> argv;
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    Child c(program, argv, base);
    const int code = c.Wait();
    return {code, ReadFile(base + ".out"), ReadFile(base + ".err")};
  }

  // Installs both programs on the fresh root, starts each as its unit would,
  // sees it log, and uninstalls it.
  void InstallBothAndRunThem() {
    for (const Program& p : kPrograms) {
      SCOPED_TRACE(p.serviceName);
      const bool first = &p == &kPrograms[0];
      const Result install = Run(p.path, "install");
      ASSERT_EQ(install.code, 0) << install.err;
      if (first) {
        // The first install makes both folders and says so; the second finds them.
        EXPECT_TRUE(Contains(install.out, "Made the log folder " + LogFolder() + " (mode 0750)\n")) << install.out;
        EXPECT_TRUE(Contains(install.out, "Made the settings folder " + SettingsFolder() + " (mode 0750)\n"))
            << install.out;
      } else {
        EXPECT_FALSE(Contains(install.out, "Made the")) << install.out;
      }
      EXPECT_EQ(FolderMode(LogFolder()), 0750);
      EXPECT_EQ(FolderMode(SettingsFolder()), 0750);

      // Start what the unit would start: its ExecStart line, program and argument.
      const std::string unit = ReadFile(UnitPath(p));
      const size_t at = unit.find("\nExecStart=");
      ASSERT_NE(at, std::string::npos) << unit;
      const std::string line = unit.substr(at + 11, unit.find('\n', at + 1) - at - 11);
      const size_t blank = line.find(' ');
      ASSERT_NE(blank, std::string::npos) << line;
      Child service(line.substr(0, blank), {line.substr(blank + 1)}, root_ + "/" + p.serviceName);
      const std::string log = LogFolder() + p.logFile;
      for (int i = 0; i < 3000 && ReadFile(log).find("\r\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_NE(ReadFile(log).find("\r\n"), std::string::npos) << "no log line in " << log;
      service.Signal(SIGTERM);
      service.Wait();

      const Result uninstall = Run(p.path, "uninstall");
      EXPECT_EQ(uninstall.code, 0) << uninstall.err;
      struct stat st;
      EXPECT_NE(::stat(UnitPath(p).c_str(), &st), 0) << "the unit stays";
      EXPECT_EQ(FolderMode(LogFolder()), 0750);
      EXPECT_EQ(FolderMode(SettingsFolder()), 0750);
      EXPECT_NE(ReadFile(log).find("\r\n"), std::string::npos) << "the log went with the unit";
    }
  }

  std::string root_;
  KestrowFixture kestrow_;
};

TEST_F(FreshInstall, InstallMakesTheFoldersAndTheInstalledServiceLogsThere) {
  // The log folder as operators write it, under the usual umask and under a
  // strict one: the folder is made 0750 and the folders above it 0755 all the
  // same, and reported by its plain name.
  const struct {
    mode_t umask;
    std::string written;
  } cases[] = {
      {022, LogFolder()},
      {077, LogFolder()},
      {022, LogFolder() + "/"},
      {077, root_ + "//var/./log//quorin/."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask) + ", log_folder = " + c.written);
    kestrow_.SetLogFolder(c.written);
    const mode_t before = ::umask(c.umask);
    InstallBothAndRunThem();
    ::umask(before);
    EXPECT_EQ(FolderMode(root_ + "/var"), 0755);
    EXPECT_EQ(FolderMode(root_ + "/var/log"), 0755);
    RemoveTree(root_ + "/var");
  }
}

TEST_F(FreshInstall, ReinstallLeavesExistingFoldersAsTheyAre) {
  ASSERT_EQ(::mkdir((root_ + "/var").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/var/log").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(LogFolder().c_str(), 0755), 0);
  ::chmod(LogFolder().c_str(), 0711);
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.serviceName);
    const Result reinstall = Run(p.path, "reinstall");  // nothing installed yet
    ASSERT_EQ(reinstall.code, 0) << reinstall.err;
    EXPECT_FALSE(Contains(reinstall.out, "Made the log folder")) << reinstall.out;
    EXPECT_EQ(FolderMode(LogFolder()), 0711);
    EXPECT_EQ(FolderMode(SettingsFolder()), 0750);
    ASSERT_EQ(Run(p.path, "uninstall").code, 0);
  }
}

// The unit gives the service no set-id rights: install says so when the
// local mail program that the environment file names needs them, and says
// nothing of a plain one.
TEST_F(FreshInstall, InstallNamesALocalMailProgramThatNeedsSetIdRights) {
  const std::string environment = root_ + "/environment";
  ::setenv("QUORIN_ENVIRONMENT_FILE", environment.c_str(), 1);
  const struct {
    mode_t mode;
    bool named;
  } cases[] = {{02755, true}, {04755, true}, {0755, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    if (!c.named && ::access("/usr/sbin/postdrop", F_OK) == 0) continue;  // postfix's: every program needs them
    const std::string program = root_ + "/sendmail";
    std::ofstream(program) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(program.c_str(), c.mode), 0);
    std::ofstream(environment) << "QUORIN_SENDMAIL=" << program << "\n";
    const Result install = Run(COURIVEX_PATH, "reinstall");
    ASSERT_EQ(install.code, 0) << install.err;
    EXPECT_EQ(Contains(install.out, "Note: the local mail program " + program + " needs set-id rights"), c.named)
        << install.out;
  }
  ::unsetenv("QUORIN_ENVIRONMENT_FILE");
}

TEST_F(FreshInstall, AFolderThatCannotBeMadeFailsTheInstall) {
  // A file stands where the folders' parent should be. The install writes no
  // unit; the reinstall leaves the unit installed before in place.
  std::ofstream(root_ + "/var") << "not a folder";
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.serviceName);
    for (const char* verb : {"install", "reinstall"}) {
      const bool reinstall = std::string(verb) == "reinstall";
      const std::string before = "[Unit]\nDescription=installed before\n";
      if (reinstall) std::ofstream(UnitPath(p)) << before;
      const Result r = Run(p.path, verb);
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_TRUE(Contains(r.err, std::string("cannot install ") + p.serviceName + ": cannot make the log folder " +
                                      LogFolder() + ": "))
          << r.err;
      EXPECT_EQ(ReadFile(UnitPath(p)), reinstall ? before : "") << verb;
      std::remove(UnitPath(p).c_str());
    }
  }
}

TEST_F(FreshInstall, SettingsThatCannotBeReadInstallNothing) {
  // Without its settings a service would log into a folder nobody made: the
  // install and the reinstall stop before they write a unit or make a folder,
  // and the reinstall leaves the unit installed before in place.
  std::ofstream(root_ + "/a-file") << "not a folder";
  // A misspelt key would silently give the default folder.
  std::ofstream(root_ + "/misspelt.conf") << "engine = SQL\nconnection = x\nlog_foldr = " << LogFolder() << "\n";
  const struct {
    std::string path, reason;
  } cases[] = {
      {root_ + "/missing.conf", "No such file or directory"},
      {root_ + "/units", "not a regular file"},
      {root_ + "/a-file/kestrow.conf", "Not a directory"},
      {root_ + "/misspelt.conf", root_ + "/misspelt.conf:3: unknown key \"log_foldr\" (the keys are engine, "
                                 "connection, language, log_folder, settings_folder, key_file)"},
  };
  for (const auto& c : cases) {
    ::setenv("KESTROW_CONFIG", c.path.c_str(), 1);
    for (const Program& p : kPrograms) {
      for (const char* verb : {"install", "reinstall"}) {
        SCOPED_TRACE(c.path + ": " + p.serviceName + " " + verb);
        const bool reinstall = std::string(verb) == "reinstall";
        const std::string before = "[Unit]\nDescription=installed before\n";
        if (reinstall) std::ofstream(UnitPath(p)) << before;
        const Result r = Run(p.path, verb);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(r.err, std::string("error: cannot install ") + p.serviceName + ": cannot read the settings " +
                             c.path + ": " + c.reason + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFile(UnitPath(p)), reinstall ? before : "");
        EXPECT_EQ(FolderMode(root_ + "/var"), -1) << "a folder was made";
        std::remove(UnitPath(p).c_str());
      }
    }
  }
}

TEST_F(FreshInstall, NoTextOfAMalformedSettingsFileShowsThePassword) {
  // Whatever the line ends: install, check and kestrow-tool name the fault
  // and its line, never a piece of the connection's value.
  const std::string pw = "Pw7s3cretZ";
  const std::string conn = "User ID=u;Password=" + pw + ";Data Source=h,1433";
  const struct {
    std::string text, reason;
  } cases[] = {
      {"engine = MS\rconnection = Password=" + pw + "\r", ":1: engine must be SQL or ORACLE, not \"MS\""},
      {"engine = SQL\nconnection = User ID=u;Password=Pw7s3\rcretZ=1\n", ":2: a carriage return inside the line"},
      {"engine = SQL\r\nconnection = " + conn + "\r\nconnection = " + conn + "\r\n", ":3: connection is given twice"},
      {"engine = SQL\nconection = " + conn + "\n", ":2: unknown key \"conection\""},
      {"\xEF\xBB\xBF" "engine = SQL\nconnection = " + conn + "\n", ":1: the file starts with a UTF-8 byte order mark"},
  };
  const std::string path = root_ + "/kestrow.conf";
  ::setenv("KESTROW_CONFIG", path.c_str(), 1);
  // check reads the settings the unit names (the environment file), not the shell's.
  std::ofstream(root_ + "/environment") << "KESTROW_CONFIG=" << path << "\n";
  ::setenv("QUORIN_ENVIRONMENT_FILE", (root_ + "/environment").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::ofstream(path, std::ios::trunc | std::ios::binary) << c.text;
    for (const auto& [program, args] : std::vector<std::pair<std::string, std::string>>{
             {COURIVEX_PATH, "install"}, {VAULTREN_PATH, "reinstall"}, {COURIVEX_PATH, "check"},
             {KESTROW_TOOL_PATH, "encrypt"}}) {
      SCOPED_TRACE(program + " " + args);
      const Result r = Run(program, args);
      EXPECT_NE(r.code, 0);
      EXPECT_TRUE(Contains(r.out + r.err, path + c.reason)) << r.out << r.err;
      EXPECT_FALSE(Contains(r.out + r.err, "s3cret")) << r.out << r.err;
      EXPECT_FALSE(Contains(r.out + r.err, "cretZ")) << r.out << r.err;
    }
  }
  ::unsetenv("QUORIN_ENVIRONMENT_FILE");
}

}  // namespace
