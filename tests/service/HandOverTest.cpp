// Root's install and reinstall hand folders and files to the service user
// only through what they opened themselves: a link or a second hard link that
// user planted, a key file that is a link, a folder inside the service user's
// own, a system folder: nothing outside what belongs to the service changes
// owner, group or mode, and each refusal names the path and why.
//
// Runs as root in a mount namespace of its own per command: /etc/passwd and
// /etc/group hold the service user and its groups, and the unit folder and
// /var/log are fresh, so the machine's own are never touched.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service/ServiceUser.h"
#include "tests/support/KestrowFixture.h"
#include "tests/support/ReadFile.h"

namespace {

constexpr uid_t kUid = 61026;
constexpr gid_t kGid = 61026;

// /etc/passwd or /etc/group without lines for these names, with the lines given.
std::string WithLines(const std::string& path, const std::vector<std::string>& names, const std::string& lines) {
  std::istringstream in(ReadFile(path));
  std::string out;
  for (std::string l; std::getline(in, l);) {
    bool ours = false;
    for (const std::string& n : names) ours = ours || l.compare(0, n.size() + 1, n + ":") == 0;
    if (!ours) out += l + "\n";
  }
  return out + lines;
}

// Owner, group and mode, "-" when the path is not there.
std::string Stat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777);
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "root's hand-over, in a mount namespace, needs root";
    dir_ = kestrow_.Dir();
    std::ofstream(dir_ + "/passwd") << WithLines(
        "/etc/passwd", {ServiceUserName},
        std::string(ServiceUserName) + ":x:61026:61026:Quorin:/nonexistent:/usr/sbin/nologin\n");
    std::ofstream(dir_ + "/group") << WithLines(
        "/etc/group", {ServiceGroupName, WatcherGroupName},
        std::string(ServiceGroupName) + ":x:61026:\n" + WatcherGroupName + ":x:61027:\n");
    ::unsetenv("QUORIN_UNIT_DIR");  // a system install: root acts for the service user
  }

  // Runs the shell script as root in a namespace of its own; its output.
  std::string Run(const std::string& script) {
    const std::string out = dir_ + "/run.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string passwd = dir_ + "/passwd", group = dir_ + "/group";
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, "mode=0755") != 0 ||
          ::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") != 0)
        ::_exit(120);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (o < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) ::_exit(121);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 120) << status;
    return ReadFile(out);
  }

  KestrowFixture kestrow_;
  std::string dir_;
};

TEST_F(HandOver, RootNeverActsThroughWhatTheServiceUserControls) {
  const std::string t = dir_ + "/t";
  ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
  // What must not change: a root-only folder with a file, root files outside.
  const std::string secret = t + "/secret", outside = t + "/outside", linked = t + "/linked";
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  std::ofstream(secret + "/file") << "root's";
  std::ofstream(outside) << "root's";
  std::ofstream(linked) << "root's";
  ::chmod(outside.c_str(), 0600);
  ::chmod(linked.c_str(), 0600);
  const std::string realKey = t + "/real.key";
  std::ofstream(realKey) << std::string(32, 'k');
  ::chmod(realKey.c_str(), 0600);
  const std::vector<std::string> watched = {secret, secret + "/file", outside, linked, realKey};

  // The service's folders: settings under t, log folder a sibling, both
  // given to quorin by an earlier install.
  const std::string settings = t + "/settings", log = t + "/log";
  for (const std::string& f : {settings, log}) {
    ASSERT_EQ(::mkdir(f.c_str(), 0750), 0);
    ASSERT_EQ(::chown(f.c_str(), kUid, kGid), 0);
  }
  kestrow_.SetSettingsFolder(settings);
  kestrow_.SetLogFolder(log);
  // quorin plants a link to root's file; root once made a second name of another.
  ASSERT_EQ(::symlink(outside.c_str(), (log + "/ExceptionCourivex.dny").c_str()), 0);
  ASSERT_EQ(::link(linked.c_str(), (log + "/old.dny").c_str()), 0);

  const struct {
    const char* layout;
    std::function<void()> make;
    std::string refusal;  // "" when the install goes through
  } cases[] = {
      {"planted links in the log folder", [] {}, ""},
      {"the log folder inside the settings folder, replaced by a link",
       [&] {
         ASSERT_EQ(::symlink(secret.c_str(), (settings + "/log").c_str()), 0);
         kestrow_.SetLogFolder(settings + "/log");
       },
       settings + " belongs to or is writable by quorin, so root does not act on anything under it"},
      {"a key file that is a link",
       [&] {
         ASSERT_EQ(::symlink(realKey.c_str(), (t + "/key-link").c_str()), 0);
         kestrow_.SetKeyFile(t + "/key-link");
       },
       "the key file " + t + "/key-link: is a symbolic link (root does not follow links here); name the file itself"},
      {"/var/log as the log folder", [&] { kestrow_.SetLogFolder("/var/log"); },
       "/var/log: a system folder, which is never given to quorin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    c.make();
    std::vector<std::string> before;
    for (const std::string& p : watched) before.push_back(Stat(p));
    const std::string program = COURIVEX_PATH;
    const std::string out = Run("stat -c '%u:%g %a' /var/log; " + program + " reinstall; echo \"exit $?\"; stat -c '%u:%g %a' /var/log");
    std::istringstream lines(out);
    std::string first, last, line;
    std::getline(lines, first);
    while (std::getline(lines, line)) last = line;
    EXPECT_EQ(first, last) << "/var/log changed:\n" << out;
    for (size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(Stat(watched[i]), before[i]) << watched[i] << "\n" << out;
    if (c.refusal.empty()) {
      EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("exit 1"), std::string::npos) << out;
      EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
    }
    kestrow_.SetLogFolder(log);
    kestrow_.SetKeyFile(kestrow_.KeyPath());
  }
}

}  // namespace
