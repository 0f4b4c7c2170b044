// A service whose settings library cannot serve it: the settings are missing,
// or the connection's password does not decrypt with the key. The service
// logs into the default log folder (never into its working folder or /), and
// the library says why in the system log, once, under the program's name.
//
// Each run has a mount namespace of its own: /var/log is a folder of the
// test's, and /dev/log the stand-in of SyslogSink.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/service/ServiceExitStatus.h"
#include "tests/support/KestrowFixture.h"
#include "tests/support/SmtpServer.h"
#include "tests/support/ReadFile.h"
#include "tests/support/SyslogSink.h"

namespace {

struct Program {
  const char* Path;
  const char* Tag;
  const char* ServiceName;
  const char* LogFile;
};
const Program kPrograms[] = {
    {COURIVEX_PATH, "courivex", "MailerQuorin", "/ExceptionCourivex.dny"},
    {VAULTREN_PATH, "vaultren", "DBManagerQuorin", "/ExceptionVaultren.dny"},
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class SettingsFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the mount namespaces need root";
    base_ = MakeTempDir("quorin-settings-faults");
    ::mkdir((base_ + "/varlog").c_str(), 0755);
    ::mkdir((base_ + "/varlog/quorin").c_str(), 0755);
    ::mkdir((base_ + "/work").c_str(), 0755);
  }
  void TearDown() override {
    if (!base_.empty()) RemoveTree(base_);
  }

  // Runs the program as its service, from the working folder base/work,
  // until its log in the default folder holds a line, then stops it, or until
  // it ends by itself (a refused start). Answers that log; exitStatus gets
  // the run's exit status.
  std::string RunService(const Program& p, const std::string& config, int* exitStatus = nullptr) {
    const std::string log = base_ + "/varlog/quorin" + p.LogFile;
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "KESTROW_CONFIG=" + config,
                                          "QUORIN_RUNTIME_DIR=" + base_ + "/run"};
    const std::string arg = std::string("/startedbyscm:0123ABCD-89ABCDEF-") + p.ServiceName;
    const std::string varlog = base_ + "/varlog", work = base_ + "/work";
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(p.Path), const_cast<char*>(arg.c_str()), nullptr};
    const SyslogSink::DevLogMount devLog = sink_.PrepareDevLog();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(varlog.c_str(), "/var/log", nullptr, MS_BIND, nullptr) != 0 || devLog.Apply() != nullptr ||
          ::chdir(work.c_str()) != 0)
        ::_exit(120);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execve(p.Path, argv, envp.data());
      ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    // A guard against a hang, not a measure of speed.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && ReadFile(log).find("\r\n") == std::string::npos; ++i) {
      if ((ended = ::waitpid(pid, &status, WNOHANG) == pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
    }
    if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ReadFile(log);
  }

  std::string base_;
  SyslogSink sink_;
};

// Without settings the start is refused (see the last test), so the log
// file's lines are only those of the start; none lands in the working folder
// or in /.
TEST_F(SettingsFaults, WithoutSettingsNoLogLandsOutsideTheDefaultFolderAndTheReasonGoesToTheSystemLog) {
  const std::string config = base_ + "/absent.conf";
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.Tag);
    int status = 0;
    RunService(p, config, &status);
    EXPECT_EQ(status, ExitSettingsFault);
    EXPECT_FALSE(Exists(base_ + "/work" + p.LogFile)) << "logged into the working folder";
    if (Exists(std::string(p.LogFile))) {
      ADD_FAILURE() << "logged into /";
      std::remove(p.LogFile);
    }
    const std::string reason = "cannot read the settings " + config + ": No such file or directory";
    ASSERT_TRUE(sink_.WaitFor(p.Tag, reason));
    int times = 0;
    for (const std::string& text : sink_.TextsOf(p.Tag)) times += text == reason;
    EXPECT_EQ(times, 1) << "once per process, however often the service asks";
  }
}

TEST_F(SettingsFaults, APasswordThatDoesNotDecryptIsNamedWithItsKey) {
  KestrowFixture k;
  ::chmod(k.Dir().c_str(), 0755);
  k.SetLogFolder("/var/log/quorin");
  k.SetConnectionString("User ID=u;Password=" + k.EncryptedValue("pw") + ";Data Source=127.0.0.1,1");
  // A key made again: the value was encrypted with the old one.
  std::ofstream(k.KeyPath(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.Tag);
    RunService(p, k.ConfigPath());
    EXPECT_TRUE(sink_.WaitFor(p.Tag, "cannot decrypt the password of the connection (" + k.ConfigPath() +
                                         ":2) with the key " + k.KeyPath() + ": the key does not match the value"));
  }
}

// A start that cannot serve, run as "start" without systemd by a user that is
// not root (nobody, so that a root-only file is unreadable as for the service
// user): the start fails with the status the service manager does not retry,
// prints the library's own line, and leaves no process behind.
TEST_F(SettingsFaults, AStartThatCannotServeFailsForGoodWithTheLibrarysOwnLine) {
  KestrowFixture k;
  ::chmod(k.Dir().c_str(), 0755);
  const std::string run = base_ + "/run", units = base_ + "/units";
  ::mkdir(run.c_str(), 0777);
  ::chmod(run.c_str(), 0777);
  ::mkdir(units.c_str(), 0755);
  ::chmod(base_.c_str(), 0755);
  const std::string config = k.ConfigPath();
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string reason;
  } cases[] = {
      {"missing", [&] { ::rename(config.c_str(), (config + ".away").c_str()); },
       "cannot read the settings " + config + ": No such file or directory"},
      {"unreadable by the service's user", [&] { ::chmod(config.c_str(), 0600); },
       "cannot read the settings " + config + ": Permission denied"},
      {"invalid", [&] { k.Set("conection", "x"); }, "cannot read the settings " + config + ":"},
      {"a password the key does not decrypt",
       [&] {
         k.SetConnectionString("User ID=u;Password=" + k.EncryptedValue("pw") + ";Data Source=127.0.0.1,1");
         std::ofstream(k.KeyPath(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
         ::chmod(k.KeyPath().c_str(), 0644);
       },
       "cannot decrypt the password of the connection (" + config + ":2) with the key " + k.KeyPath()},
  };
  const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "KESTROW_CONFIG=" + config,
                                        "QUORIN_RUNTIME_DIR=" + run, "QUORIN_UNIT_DIR=" + units,
                                        "QUORIN_ENVIRONMENT_FILE=" + base_ + "/no-environment"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    for (const Program& p : kPrograms) {
      SCOPED_TRACE(p.Tag);
      SyslogSink sink;
      const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      std::vector<std::string> start = asNobody;
      start.insert(start.end(), {p.Path, "start"});
      const auto r = sink.Run(start, env);
      EXPECT_EQ(r.Code, 1) << r.Err;
      EXPECT_NE(r.Err.find(std::string(p.ServiceName) + " did not start (exit status " +
                           std::to_string(ExitSettingsFault) + ")"),
                std::string::npos)
          << r.Err;
      EXPECT_NE(r.Err.find(std::string(p.Tag) + ": " + c.reason), std::string::npos) << r.Err;
      EXPECT_EQ(r.Err.find("Can't connect"), std::string::npos) << r.Err;
      EXPECT_EQ(r.Err.find("not found"), std::string::npos) << r.Err;
      std::vector<std::string> stop = asNobody;
      stop.insert(stop.end(), {p.Path, "stop"});
      const auto s = sink.Run(stop, env);
      EXPECT_NE(s.Err.find("is not running"), std::string::npos) << "a process was left: " << s.Err;
    }
    // Each fault on its own.
    ::rename((config + ".away").c_str(), config.c_str());
    ::chmod(config.c_str(), 0644);
    k.Remove("conection");
  }
}

}  // namespace
