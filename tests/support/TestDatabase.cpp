#include "tests/support/TestDatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <pugixml.hpp>

extern char** environ;

namespace {

const char* const kUser = "quorin_test";
const char* const kPassword = "quorin-test-pw";

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string SourceDir() {
#ifdef QUORIN_SOURCE_DIR_DEFAULT
  return EnvOr("QUORIN_SOURCE_DIR", QUORIN_SOURCE_DIR_DEFAULT);
#else
  return EnvOr("QUORIN_SOURCE_DIR", ".");
#endif
}

std::string BinaryDir() {
#ifdef QUORIN_BINARY_DIR_DEFAULT
  return EnvOr("QUORIN_BINARY_DIR", QUORIN_BINARY_DIR_DEFAULT);
#else
  return EnvOr("QUORIN_BINARY_DIR", "/tmp");
#endif
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RunResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Runs a program with the given stdin text; captures stdout and stderr.
RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              const std::vector<std::string>& extraEnv = {}) {
  // stderr goes to a file instead of a second pipe. Only stdout is drained while the child runs,
  // so a child that writes much to stderr cannot block on a full pipe.
  char inPath[] = "/tmp/qdb-in-XXXXXX";
  char errPath[] = "/tmp/qdb-err-XXXXXX";
  int inFd = mkstemp(inPath);
  int errFd = mkstemp(errPath);
  if (inFd < 0 || errFd < 0) throw std::runtime_error("TestDatabase: cannot make temporary files");
  if (!input.empty() && write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("TestDatabase: cannot write temporary file");
  // The child's descriptor shares this file offset, so rewinding lets it read the input from the
  // start.
  lseek(inFd, 0, SEEK_SET);
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("TestDatabase: pipe failed");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : extraEnv) envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks argv[0] up in PATH, so "mariadb" and "rm" are found by name. The
  // environment is this process's, with extraEnv appended.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(inFd);
  // The child holds its own duplicate of the input descriptor, so the file stays readable after
  // the unlink.
  unlink(inPath);
  RunResult r;
  if (rc != 0) {
    close(outPipe[0]);
    close(errFd);
    unlink(errPath);
    throw std::runtime_error("TestDatabase: cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  char buf[65536];
  // Reads until end-of-file, that is, until every holder of the write end has closed it.
  for (;;) {
    ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n > 0) r.Out.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  close(outPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1.
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  close(errFd);
  r.Err = ReadFile(errPath);
  unlink(errPath);
  return r;
}

// Doubles quotes and backslashes: O'Brien becomes 'O''Brien' and a\b becomes 'a\\b'. nullopt
// becomes an unquoted NULL.
std::string SqlLiteral(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char c : *v) {
    if (c == '\'') out += "''";
    else if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out + "'";
}

std::string SqlInt(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("NULL"); }

// Sorting by name fixes the load order. A missing folder or one with no .sql files throws.
std::vector<std::string> SqlFiles() {
  std::vector<std::string> files;
  const std::string dir = SourceDir() + "/db";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sql") == 0) files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error("TestDatabase: no SQL files in " + dir);
  return files;
}

// Waits until a process is gone (it is not our child).
void WaitGone(int pid) {
  // pidfd_open gives a descriptor that polls readable when the process ends, even for a process
  // that is not a child. Waits at most 10 s, and returns at once when pidfd_open fails.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    close(fd);
  }
}

// Keeps database names unique within this process.
std::atomic<int> gCounter{0};

}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::Create() {
  const std::string socket = EnvOr("QUORIN_TEST_MYSQL_SOCKET", "");
  const std::string port = EnvOr("QUORIN_TEST_MYSQL_PORT", "");
  // Without both variables set, a private server is started instead.
  if (socket.empty() || port.empty()) return Private();
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->FSocket = socket;
  db->FPort = std::atoi(port.c_str());
  db->CreateDatabase();
  return db;
}

std::unique_ptr<TestDatabase> TestDatabase::Private() {
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->FPrivate = true;
  char dir[] = "/tmp/qdb-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("TestDatabase: mkdtemp failed");
  db->FDir = dir;
  db->StartServer();
  db->CreateDatabase();
  return db;
}

void TestDatabase::StartServer() {
  RunResult r = Run({SourceDir() + "/scripts/testdb", "start", FDir, "--owner", std::to_string(getpid())}, "",
                    {"QUORIN_TESTDB_TEMPLATE=" + BinaryDir() + "/testdb-template"});
  if (r.Status != 0) throw std::runtime_error("TestDatabase: scripts/testdb start failed: " + r.Err);
  std::istringstream lines(r.Out);
  std::string line;
  // Takes the socket and port from the "export NAME=value" lines on stdout and ignores all other
  // lines. The pid comes from server.pid, and all three must be set.
  while (std::getline(lines, line)) {
    const std::string s = "export QUORIN_TEST_MYSQL_SOCKET=", p = "export QUORIN_TEST_MYSQL_PORT=";
    if (line.compare(0, s.size(), s) == 0) FSocket = line.substr(s.size());
    if (line.compare(0, p.size(), p) == 0) FPort = std::atoi(line.substr(p.size()).c_str());
  }
  FPid = std::atoi(ReadFile(FDir + "/server.pid").c_str());
  if (FSocket.empty() || FPort == 0 || FPid == 0) throw std::runtime_error("TestDatabase: unexpected testdb output");
}

void TestDatabase::CreateDatabase() {
  setenv("QUORIN_ODBC_SQLSERVER_DRIVER", "MariaDB Unicode", 1);
  FUser = kUser;
  FPassword = kPassword;
  std::random_device rd;
  // For example, pid 4242, the second database and a random 37 give "t4242_1_37".
  FDatabase = "t" + std::to_string(getpid()) + "_" + std::to_string(gCounter++) + "_" + std::to_string(rd() % 100000);
  // USE makes the schema files load into the new database.
  std::string script = "CREATE DATABASE `" + FDatabase + "` CHARACTER SET utf8mb4;\nUSE `" + FDatabase + "`;\n";
  for (const auto& f : SqlFiles()) script += ReadFile(f) + "\n";
  RunResult r = Run({"mariadb", "--no-defaults", "--socket=" + FSocket, "-uroot", "--batch"}, script);
  if (r.Status != 0) throw std::runtime_error("TestDatabase: loading the schema failed: " + r.Err);
}

TestDatabase::~TestDatabase() {
  // Run throws on start failures, and the destructor lets nothing escape.
  try {
    if (FPrivate) {
      Run({SourceDir() + "/scripts/testdb", "stop", FDir, "--kill"}, "");
      Run({"rm", "-rf", FDir}, "");
    } else if (!FDatabase.empty()) {
      Run({"mariadb", "--no-defaults", "--socket=" + FSocket, "-uroot", "--batch"},
          "DROP DATABASE IF EXISTS `" + FDatabase + "`;");
    }
  } catch (...) {
  }
}

std::string TestDatabase::ConnectionString() const {
  return "User ID=" + FUser + ";Password=" + FPassword + ";Data Source=127.0.0.1," + std::to_string(FPort) +
         ";Initial Catalog=" + FDatabase;
}

void TestDatabase::Exec(const std::string& Sql) {
  RunResult r = Run({"mariadb", "--no-defaults", "--socket=" + FSocket, "-uroot", "--batch", FDatabase}, Sql);
  if (r.Status != 0) throw std::runtime_error("TestDatabase::Exec: " + r.Err);
}

// Returns one vector per row of the first result set only. A field with xsi:nil="true" becomes
// nullopt.
std::vector<std::vector<std::optional<std::string>>> TestDatabase::Query(const std::string& Sql) {
  RunResult r =
      Run({"mariadb", "--no-defaults", "--socket=" + FSocket, "-uroot", "--xml", FDatabase}, Sql);
  if (r.Status != 0) throw std::runtime_error("TestDatabase::Query: " + r.Err);
  std::vector<std::vector<std::optional<std::string>>> rows;
  pugi::xml_document doc;
  if (!doc.load_buffer(r.Out.data(), r.Out.size())) throw std::runtime_error("TestDatabase::Query: unreadable output");
  for (pugi::xml_node rs : doc.children("resultset")) {
    for (pugi::xml_node row : rs.children("row")) {
      std::vector<std::optional<std::string>> values;
      for (pugi::xml_node field : row.children("field")) {
        if (std::string(field.attribute("xsi:nil").value()) == "true")
          values.emplace_back(std::nullopt);
        else
          values.emplace_back(std::string(field.text().get()));
      }
      rows.push_back(std::move(values));
    }
    break;  // the first result set
  }
  return rows;
}

std::string TestDatabase::Scalar(const std::string& Sql) {
  auto rows = Query(Sql);
  // Returns "" when there is no row or no column, or when the value is NULL.
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return std::string();
  return *rows[0][0];
}

void TestDatabase::SetProcedure(const std::string& ProcName, const ProcedureControl& c) {
  std::ostringstream sql;
  sql << "REPLACE INTO VRT_CONTROL (PROC_NAME, O_STATUS, O_ELAPSED_TIME, O_COMPONENT_ERR, O_ORA_CODE, "
         "O_ORA_MSG, DELAY_SECONDS, FAIL_TEXT, FAIL_WHEN) VALUES ("
      << SqlLiteral(ProcName) << ", " << SqlInt(c.Status) << ", " << SqlInt(c.ElapsedTime) << ", "
      << SqlLiteral(c.ComponentErr) << ", " << SqlInt(c.OraCode) << ", " << SqlLiteral(c.OraMsg) << ", "
      << c.DelaySeconds << ", " << SqlLiteral(c.FailText) << ", "
      << (c.FailWhen.empty() ? std::string("NULL") : SqlLiteral(c.FailWhen)) << ");";
  Exec(sql.str());
}

std::vector<std::vector<std::optional<std::string>>> TestDatabase::Calls(const std::string& ProcName) {
  return Query("SELECT ARG1, ARG2, ARG3 FROM CALL_LOG WHERE PROC_NAME = " + SqlLiteral(ProcName) +
               " ORDER BY ID;");
}

void TestDatabase::Kill() {
  if (!FPrivate) throw std::runtime_error("TestDatabase::Kill needs a private server");
  ::kill(FPid, SIGKILL);
  // Waits until the process is gone, so that Restart can start on the same folder.
  WaitGone(FPid);
}

void TestDatabase::Restart() {
  if (!FPrivate) throw std::runtime_error("TestDatabase::Restart needs a private server");
  // Reruns StartServer on the same folder, which refreshes FSocket, FPort and FPid. FDatabase is
  // kept.
  StartServer();
}
