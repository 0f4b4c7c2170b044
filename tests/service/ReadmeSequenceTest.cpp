// README.md's "Running as services", typed as an operator types it on a fresh
// host: the fenced blocks of that section are read from README.md when the
// test runs and run in order, as root, in a private mount namespace in which
// /usr/local, /var/log, /var/lib and /run are fresh and /etc is a copy. The
// build of this test suite stands in for step 1. The end of the road is a
// queued mail sent on the operator's dispatch-now request, by services that
// run as their own user, whose channels a member of its group can watch.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/mailer/MailerTestUtil.h"
#include "tests/support/ReadFile.h"
#include "tests/support/SmtpServer.h"
#include "tests/support/TestDatabase.h"

extern char** environ;

namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// One numbered step of the section: its number, and the commands of its
// fenced blocks, a line ending in "\" joined with the next.
struct Step {
  int Number = 0;
  std::vector<std::string> Commands;
  std::string Script() const {
    std::string s;
    for (const auto& c : Commands) s += c + "\n";
    return s;
  }
};

// The steps of README.md's "Running as services". The text of a heredoc is
// kept with the command that opens it.
std::vector<Step> ReadmeSteps(const std::string& readme) {
  std::istringstream in(readme);
  std::vector<Step> steps;
  bool inSection = false, inBlock = false;
  std::string indent, pending, heredocEnd;
  for (std::string line; std::getline(in, line);) {
    if (StartsWith(line, "## ")) {
      inSection = line == "## Running as services";
      continue;
    }
    if (!inSection) continue;
    const size_t text = line.find_first_not_of(' ');
    if (!inBlock && text == 0 && std::isdigit(static_cast<unsigned char>(line[0]))) {
      const size_t dot = line.find(". ");
      if (dot != std::string::npos && line.find_first_not_of("0123456789") == dot) {
        steps.push_back({std::atoi(line.c_str()), {}});
        continue;
      }
    }
    if (text != std::string::npos && line.compare(text, 3, "```") == 0) {
      inBlock = !inBlock;
      indent = line.substr(0, text);
      continue;
    }
    if (!inBlock || steps.empty()) continue;
    const std::string body = StartsWith(line, indent) ? line.substr(indent.size()) : line;
    auto& commands = steps.back().Commands;
    if (!heredocEnd.empty()) {
      commands.back() += "\n" + body;
      if (body == heredocEnd) heredocEnd.clear();
      continue;
    }
    if (!body.empty() && body.back() == '\\') {
      pending += body + "\n";
      continue;
    }
    commands.push_back(pending + body);
    pending.clear();
    const size_t here = body.find("<<");
    if (here != std::string::npos) {
      std::string word = body.substr(here + 2);
      word.erase(0, word.find_first_not_of(" -'\""));
      word = word.substr(0, word.find_first_of(" '\""));
      heredocEnd = word;
    }
  }
  return steps;
}

// A private mount namespace held by a child process: every mount made is
// private to it, /usr/local, /var/log, /var/lib and /run are fresh tmpfs, and
// the given copy of /etc stands over /etc. Commands run inside it; its files
// are reached from outside through /proc/<holder>/root.
class PrivateHost {
 public:
  explicit PrivateHost(const std::string& etcCopy) {
    int status[2], hold[2];
    if (::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      failed_ = "pipe";
      return;
    }
    // Everything the child needs is made before the fork: it makes system
    // calls only.
    const char* fresh[] = {"/usr/local", "/var/log", "/var/lib", "/run"};
    const char* local[] = {"/usr/local/bin", "/usr/local/sbin", "/usr/local/lib", "/usr/local/include",
                           "/usr/local/share", "/usr/local/src", "/usr/local/etc", "/usr/local/games"};
    const std::string etc = etcCopy;
    holder_ = ::fork();
    if (holder_ == 0) {
      ::close(status[0]);
      ::close(hold[1]);
      auto fail = [&](const char* step, const char* what) {
        const int err = errno;
        char text[512];
        const int n = std::snprintf(text, sizeof text, "%s%s: %s", step, what, std::strerror(err));
        if (::write(status[1], text, static_cast<size_t>(n)) < 0) {
        }
        ::_exit(1);
      };
      if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)", "");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making the mounts private", "");
      for (const char* dir : fresh)
        if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail("mounting tmpfs on ", dir);
      for (const char* dir : local)
        if (::mkdir(dir, 0755) != 0) fail("making ", dir);
      if (::mount(etc.c_str(), "/etc", nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("binding the copy over ", "/etc");
      if (::write(status[1], "", 0) < 0) {
      }
      ::close(status[1]);
      char c;
      while (::read(hold[0], &c, 1) > 0 || errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(status[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (holder_ < 0) {
      failed_ = "fork";
      ::close(status[0]);
      return;
    }
    char text[512];
    ssize_t n;
    while ((n = ::read(status[0], text, sizeof text)) < 0 && errno == EINTR) {
    }
    ::close(status[0]);
    if (n > 0) failed_.assign(text, static_cast<size_t>(n));
  }

  ~PrivateHost() {
    if (hold_ >= 0) ::close(hold_);
    if (holder_ > 0) ::waitpid(holder_, nullptr, 0);
  }

  // The step that failed to make the namespace; empty when it stands.
  const std::string& Failed() const { return failed_; }

  // A path inside, as reached from outside.
  std::string Inside(const std::string& path) const { return "/proc/" + std::to_string(holder_) + "/root" + path; }

  struct Result {
    int Code = -1;
    std::string Out, Err;
  };

  // Runs a script with bash -e -o pipefail inside, in the folder dir, with
  // that environment and standard input; its output goes to <base>.out/.err.
  Result Run(const std::string& script, const std::string& dir, const std::vector<std::string>& env,
             const std::string& input, const std::string& base) const {
    {
      std::ofstream(base + ".in") << input;
    }
    const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/mnt";
    const std::string in = base + ".in", out = base + ".out", err = base + ".err";
    std::vector<char*> argv{const_cast<char*>("bash"), const_cast<char*>("-e"), const_cast<char*>("-o"),
                            const_cast<char*>("pipefail"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                            nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int nsfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNS) != 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
      const int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(121);
      ::execve("/bin/bash", argv.data(), envp.data());
      ::_exit(127);
    }
    Result r;
    if (pid < 0) return r;
    int status = 0;
    // A guard against a step that never ends, not a measure of its speed.
    for (int i = 0; i < 3000; ++i) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (r.Code < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    r.Out = ReadFile(out);
    r.Err = ReadFile(err);
    return r;
  }

  // Ends, with SIGKILL, a service still holding its lock file inside (after a
  // failed test), so that the namespace goes with the holder.
  void KillLockHolder(const std::string& lockFile) const {
    const int pid = std::atoi(ReadFile(Inside(lockFile)).c_str());
    if (pid > 1) ::kill(pid, SIGKILL);
  }

 private:
  pid_t holder_ = -1;
  int hold_ = -1;
  std::string failed_;
};

// The value of "key = value" in a settings file.
std::string SettingOf(const std::string& settings, const std::string& key) {
  std::istringstream in(settings);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    k.erase(k.find_last_not_of(" \t") + 1);
    if (k != key) continue;
    const size_t v = line.find_first_not_of(" \t", eq + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

// The connection string with its user, server and database replaced, the
// password (encrypted as the README wrote it) kept.
std::string PointedAt(const std::string& connection, const TestDatabase& db) {
  const std::map<std::string, std::string> replace = {
      {"User ID", db.User()},
      {"Data Source", "127.0.0.1," + std::to_string(db.Port())},
      {"Initial Catalog", db.Database()}};
  std::string out;
  std::istringstream entries(connection);
  for (std::string entry; std::getline(entries, entry, ';');) {
    const size_t eq = entry.find('=');
    const auto it = eq == std::string::npos ? replace.end() : replace.find(entry.substr(0, eq));
    out += (out.empty() ? "" : ";") + (it == replace.end() ? entry : it->first + "=" + it->second);
  }
  return out;
}

void ReplaceSetting(const std::string& path, const std::string& key, const std::string& value) {
  std::istringstream in(ReadFile(path));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    std::string k = eq == std::string::npos ? "" : line.substr(0, eq);
    k.erase(k.find_last_not_of(" \t") + 1);
    text += (k == key ? key + " = " + value : line) + "\n";
  }
  std::ofstream(path, std::ios::trunc) << text;
}

// Whether quorin-pipe printed a message of either channel in its readable
// form: "HH:MM:SS <action number> <name>...".
bool HasReadableMessage(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    int h, m, s, id;
    char name;
    if (std::sscanf(line.c_str(), "%2d:%2d:%2d %7d %c", &h, &m, &s, &id, &name) == 5 &&
        ((id >= 1100000 && id <= 1100006) || (id >= 1200000 && id <= 1200004)) && name >= 'a' && name <= 'z')
      return true;
  }
  return false;
}

TEST(ReadmeSequence, AFreshHostFollowingTheReadmeSendsAQueuedMail) {
  if (::geteuid() != 0) GTEST_SKIP() << "the README's steps run as root; this test runs as uid " << ::geteuid();
  const std::string source = EnvOr("QUORIN_SOURCE_DIR", QUORIN_SOURCE_DIR_DEFAULT);
  const std::string build = EnvOr("QUORIN_BINARY_DIR", QUORIN_BINARY_DIR_DEFAULT);
  const std::vector<Step> steps = ReadmeSteps(ReadFile(source + "/README.md"));
  ASSERT_GE(steps.size(), 2u) << "no numbered steps under \"## Running as services\" in README.md";
  ASSERT_EQ(steps.front().Number, 1);

  // The host: a copy of /etc without what an earlier install left, and the
  // folder the operator types in, whose build/ is this suite's build.
  const std::string work = MakeTempDir("quorin-readme");
  struct Cleanup {
    std::string dir;
    ~Cleanup() { RemoveTree(dir); }
  } cleanup{work};
  const std::string etc = work + "/etc";
  ASSERT_EQ(std::system(("cp -a /etc '" + etc + "'").c_str()), 0);
  RemoveTree(etc + "/quorin");
  for (const char* unit : {"MailerQuorin.service", "DBManagerQuorin.service"})
    std::remove((etc + "/systemd/system/" + unit).c_str());
  const std::string typing = work + "/source";
  ASSERT_EQ(::mkdir(typing.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(build.c_str(), (typing + "/build").c_str()), 0);

  PrivateHost host(etc);
  if (!host.Failed().empty()) GTEST_SKIP() << "no private mount namespace: " << host.Failed();

  auto db = TestDatabase::Create();
  SmtpServer smtp;
  // A root shell's environment. The ODBC driver that stands in for SQL
  // Server's (MariaDB's, as everywhere in the tests) is named in the services'
  // environment file, as the README tells.
  const std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                        "HOME=/root"};
  const std::string password = db->Password();
  // Where the services read their settings.
  const std::string settingsPath = host.Inside("/etc/quorin/kestrow.conf");

  int serial = 0;
  auto check = [](const std::string& what, const std::string& script, const PrivateHost::Result& r) {
    EXPECT_EQ(r.Code, 0) << what << " failed:\n" << script << "\nstdout:\n" << r.Out << "stderr:\n" << r.Err;
    return r.Code == 0;
  };
  auto run = [&](const std::string& what, const std::string& script) {
    return check(what, script, host.Run(script, typing, env, password + "\n", work + "/step" + std::to_string(++serial)));
  };
  // A step of monitoring commands: the operator runs each in a terminal of
  // its own, so they run side by side, the watchers attached before the
  // request goes out. Each ends by its own --count or --timeout, and each has
  // printed what the service sent it.
  auto watch = [&](const Step& step) {
    std::vector<PrivateHost::Result> results(step.Commands.size());
    std::vector<std::thread> terminals;
    for (size_t i = 0; i < step.Commands.size(); ++i) {
      const std::string base = work + "/step" + std::to_string(++serial);
      if (step.Commands[i].find("--send") != std::string::npos)
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the watchers attach first
      terminals.emplace_back([&, i, base] { results[i] = host.Run(step.Commands[i], typing, env, "", base); });
    }
    for (auto& t : terminals) t.join();
    bool ok = true;
    for (size_t i = 0; i < results.size(); ++i) {
      const std::string what = "step " + std::to_string(step.Number) + ", command " + std::to_string(i + 1);
      ok = check(what, step.Commands[i], results[i]) && ok;
      EXPECT_TRUE(HasReadableMessage(results[i].Out)) << what << " printed no readable message:\n" << results[i].Out;
    }
    return ok;
  };

  std::vector<std::string> started;  // the programs the start step starts
  bool allRan = true, pointed = false;
  for (const Step& step : steps) {
    if (step.Number == 1) continue;  // installing and building: done by the suite
    Step typed{step.Number, {}};
    bool reaches = false, watches = !step.Commands.empty();
    for (const std::string& command : step.Commands) {
      watches = watches && StartsWith(command, "quorin-pipe ");
      if (EndsWith(command, " start")) started.push_back(command.substr(0, command.size() - 6));
      reaches = reaches || EndsWith(command, " start") || EndsWith(command, " check");
      typed.Commands.push_back(command);
    }
    if (reaches && !pointed) {
      // Before the first step that reaches the database (the check, the
      // start): the written settings reach the test database.
      pointed = true;
      const std::string settings = ReadFile(settingsPath);
      const std::string connection = SettingOf(settings, "connection");
      EXPECT_NE(connection.find("Password=ENC:"), std::string::npos) << settings;
      EXPECT_EQ(connection.find("Password=ENC:;"), std::string::npos) << "no encrypted value: " << settings;
      EXPECT_EQ(settings.find(password), std::string::npos) << "the password stands in the clear: " << settings;
      ReplaceSetting(settingsPath, "connection", PointedAt(connection, *db));
      // The services' environment file names the ODBC driver and the local
      // mail system: msmtp relaying to the test's SMTP server, with settings
      // that user quorin reads.
      std::ofstream(host.Inside("/etc/quorin/environment"))
          << "QUORIN_ODBC_SQLSERVER_DRIVER=MariaDB Unicode\nQUORIN_SENDMAIL=/usr/local/sbin/quorin-sendmail\n";
      std::ofstream(host.Inside("/usr/local/etc/msmtprc"))
          << "account default\nhost " << smtp.Host() << "\nport " << smtp.Port()
          << "\nauth off\ntls off\nfrom quorin@localhost\n";
      std::ofstream(host.Inside("/usr/local/sbin/quorin-sendmail"))
          << "#!/bin/sh\nexec /usr/bin/msmtp -C /usr/local/etc/msmtprc \"$@\"\n";
      ::chmod(host.Inside("/usr/local/sbin/quorin-sendmail").c_str(), 0755);
      // Vaultren's designated host is this one, by name.
      char name[256] = {};
      ::gethostname(name, sizeof name - 1);
      db->Exec(std::string("UPDATE CONFIGURACION SET SETVALUE = '") + name + "', AUX = '0' WHERE SETID = 2108");
      // Two mails wait: one for SMTP, one for the local mail system.
      mailertest::MailRow smtpRow, localRow;
      smtpRow.Port = std::to_string(smtp.Port());
      localRow.Protocol = 0;
      mailertest::AddMails(*db, {smtpRow, localRow});
    }
    if (!(watches ? watch(typed) : run("step " + std::to_string(step.Number), typed.Script()))) {
      allRan = false;
      break;
    }
  }
  if (allRan) {
    // The services run as user and group quorin, and only root and the
    // members of group quorin reach their channels.
    const std::string passwd = ReadFile(host.Inside("/etc/passwd"));
    const size_t entry = passwd.find("\nquorin:");
    ASSERT_NE(entry, std::string::npos) << "no user quorin";
    std::istringstream fields(passwd.substr(entry + 1));
    std::string name, x, uid, gid;
    std::getline(fields, name, ':');
    std::getline(fields, x, ':');
    std::getline(fields, uid, ':');
    std::getline(fields, gid, ':');
    for (const char* lock : {"/run/quorin/Courivex.lock", "/run/quorin/Vaultren.lock"}) {
      const std::string pid = std::to_string(std::atoi(ReadFile(host.Inside(lock)).c_str()));
      const std::string status = ReadFile("/proc/" + pid + "/status");
      EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos)
          << lock << ":\n" << status;
      EXPECT_NE(status.find("\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"), std::string::npos)
          << lock << ":\n" << status;
    }
    run("users for the channel test",
        "useradd --no-create-home --shell /usr/sbin/nologin --groups quorin quorin-watcher\n"
        "useradd --no-create-home --shell /usr/sbin/nologin quorin-outsider\n");
    const std::string watch = "quorin-pipe Quorin.Mailer.Service --count 1 --timeout 30";
    const auto member = host.Run("setpriv --reuid=quorin-watcher --regid=quorin-watcher --init-groups " + watch,
                                 "/", env, "", work + "/member");
    EXPECT_EQ(member.Code, 0) << member.Err;
    EXPECT_FALSE(member.Out.empty()) << "a member of group quorin read nothing";
    // The member sets a period through Vaultren's channel, which the service
    // writes to its periods file as quorin.
    const auto period = host.Run(
        "setpriv --reuid=quorin-watcher --regid=quorin-watcher --init-groups quorin-pipe Quorin.VRT.Service --count 1 "
        "--timeout 30 --send '<Message><Header><Source>1000</Source><Destination>1200</Destination></Header>"
        "<Data><Action ID=\"1200003\"><Application>13</Application><Time>61</Time></Action></Data></Message>'",
        "/", env, "", work + "/period");
    EXPECT_EQ(period.Code, 0) << period.Err;
    const std::string periods = host.Inside("/var/lib/quorin/rhusettings.ini");
    for (int i = 0; i < 100 && ReadFile(periods).find("TimerKVTR=61") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a guard, not a measure
    EXPECT_NE(ReadFile(periods).find("TimerKVTR=61"), std::string::npos) << ReadFile(periods);
    const auto outsider = host.Run("setpriv --reuid=quorin-outsider --regid=quorin-outsider --init-groups " + watch,
                                   "/", env, "", work + "/outsider");
    EXPECT_NE(outsider.Code, 0) << "a user outside group quorin reached the channel:\n" << outsider.Out;
    EXPECT_EQ(outsider.Out, "");
    EXPECT_NE(outsider.Err.find("Permission denied"), std::string::npos) << outsider.Err;
  }
  // Both mails are out before the stop (a guard against a hang, not a measure).
  const auto allOut = [&] {
    for (int i = 0; allRan && i < 600 && mailertest::Statuses(*db).find('1') != std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  allOut();
  if (allRan) {
    // The settings written anew on the running host as "Where to look when
    // something fails" tells: step 4's commands with its install line
    // replaced, then the move. Mail goes on without a restart.
    std::string prose;
    for (const char c : ReadFile(source + "/README.md")) prose += c == '\n' ? ' ' : c;
    while (prose.find("  ") != std::string::npos) prose.replace(prose.find("  "), 2, " ");
    const std::string written = "install -m 0600 /dev/stdin /etc/quorin/kestrow.conf";
    const std::string beside = "install -m 0640 -g quorin /dev/stdin /etc/quorin/kestrow.conf.new";
    const std::string move = "mv /etc/quorin/kestrow.conf.new /etc/quorin/kestrow.conf";
    for (const std::string& command : {written, beside, move})
      ASSERT_NE(prose.find("`" + command + "`"), std::string::npos) << command;
    std::string script;
    for (const Step& step : steps)
      if (step.Number == 4) script = step.Script();
    ASSERT_NE(script.find(written), std::string::npos) << script;
    script.replace(script.find(written), written.size(), beside);
    run("the settings written anew", script + move + "\n");
    EXPECT_EQ(Mode(settingsPath), 0640);
    // The new file reaches the test database as the first one did, with the
    // password as it was encrypted anew.
    ReplaceSetting(settingsPath, "connection", PointedAt(SettingOf(ReadFile(settingsPath), "connection"), *db));
    mailertest::MailRow again;
    again.Port = std::to_string(smtp.Port());
    mailertest::AddMails(*db, {again});
    for (const Step& step : steps)
      for (const std::string& command : step.Commands)
        if (StartsWith(command, "quorin-pipe ") && command.find("--send") != std::string::npos)
          run("a dispatch now after the new settings", command + "\n");
    allOut();
  }
  // The README's stop, for each program started.
  for (const std::string& program : started) run(program + " stop", program + " stop\n");
  host.KillLockHolder("/run/quorin/Courivex.lock");
  host.KillLockHolder("/run/quorin/Vaultren.lock");
  if (!allRan) return;
  ASSERT_FALSE(started.empty()) << "no step starts a service";

  const std::string settings = ReadFile(settingsPath);
  const std::string keyFile = SettingOf(settings, "key_file");
  EXPECT_EQ(Mode(host.Inside(keyFile)), 0640) << keyFile;
  const std::string logFolder = SettingOf(settings, "log_folder");
  EXPECT_EQ(Mode(host.Inside(logFolder)), 0750) << logFolder;
  // Vaultren reached the database too, read its designated host (this one;
  // "vaultren check" read it before) and logged no failure.
  EXPECT_EQ(db->Calls("PRC_KVTR_SUMARY").size(), 2u);
  EXPECT_EQ(ReadFile(host.Inside(logFolder + "/ExceptionVaultren.dny")), "");
  EXPECT_NE(ReadFile(host.Inside(logFolder + "/ExceptionCourivex.dny")).find("ServiceStart"), std::string::npos);
  // The dispatch-now request sent the queued mails, over SMTP and through
  // the local mail system; their rows are read once the service has stopped.
  ASSERT_EQ(smtp.Mails().size(), 3u);
  EXPECT_EQ(mailertest::Statuses(*db), "222");
}

}  // namespace
