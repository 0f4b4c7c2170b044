/*
 * Runs a Python SMTP server for tests as a child process in a fresh temporary folder and reads
 * back what it logged there. The constructor turns each set option into a command-line flag,
 * spawns the script, and waits on a pipe until the script prints its port. Commands, Logins, Mails
 * and MisbehaveUnits parse the tab-separated files the script leaves in that folder, so they only
 * work while the object lives. The destructor stops the child, first with SIGTERM and then with
 * SIGKILL, and removes the folder. MsmtpRelay writes an msmtp configuration and a logging wrapper
 * script into a folder of its own, and exports the wrapper through QUORIN_SENDMAIL until it is
 * destroyed.
 */
#include "tests/support/SmtpServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QUORIN_SOURCE_DIR_DEFAULT
#define QUORIN_SOURCE_DIR_DEFAULT "."
#endif

extern char** environ;

namespace {

// A non-empty QUORIN_SOURCE_DIR wins over the compile-time default.
std::string SourceDir()
{
    const char* s = std::getenv("QUORIN_SOURCE_DIR");
    return s && *s ? s : QUORIN_SOURCE_DIR_DEFAULT;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Splits at every tab and keeps empty fields, so the result is never empty. For example, "a\t\tb"
// gives "a", "", "b", and a line with no tab gives itself as the only field.
std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t t = line.find('\t', start);
        out.push_back(line.substr(start, t == std::string::npos ? std::string::npos : t - start));
        if (t == std::string::npos) break;
        start = t + 1;
    }
    return out;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// mkdtemp fills in the six X's and creates the folder. The copy into a vector gives it the
// writable, NUL-terminated buffer it needs. Throws when the folder cannot be made.
std::string MakeTempDir(const std::string& prefix)
{
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

// FTW_DEPTH removes each folder's contents before the folder itself. FTW_PHYS removes symbolic
// links instead of following them. The first nonzero result from remove stops the walk.
void RemoveTree(const std::string& path)
{
    if (path.empty()) return;
    ::nftw(path.c_str(),
           [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

// Each octet is drawn from 1..254. Servers bound to different random addresses can share one fixed
// port.
std::string SmtpServer::RandomLoopbackAddress()
{
    std::random_device rd;
    std::uniform_int_distribution<int> d(1, 254);
    return "127." + std::to_string(d(rd)) + "." + std::to_string(d(rd)) + "." + std::to_string(d(rd));
}

bool SmtpServer::CanBindPrivilegedPorts() { return ::geteuid() == 0; }

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back before the
// socket is closed.
int SmtpServer::ClosedPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);   // bound, never listened: the port now refuses connections
    return ntohs(a.sin_port);
}

SmtpServer::SmtpServer(const SmtpServerOptions& options) : options_(options)
{
    // The folder is passed with --dir. The readers below look in it for commands.log, auth.log,
    // units, ca.pem and the mail-N files.
    dir_ = MakeTempDir("quorin-smtp-");
    std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/support/smtp_server.py",
                                      "--dir", dir_, "--bind", options_.Bind,
                                      "--port", std::to_string(options_.Port)};
    if (options_.Tls) args.insert(args.end(), {"--tls", "--cert-name", options_.CertName});
    if (options_.Untrusted) args.push_back("--untrusted");
    if (options_.Auth) args.push_back("--auth");
    if (options_.PlainOnly) args.push_back("--plain-only");
    if (options_.AuthEquals) args.push_back("--auth-equals");
    if (!options_.User.empty()) args.insert(args.end(), {"--user", options_.User});
    if (!options_.Password.empty()) args.insert(args.end(), {"--password", options_.Password});
    for (const auto& r : options_.RefuseRcpt) args.insert(args.end(), {"--refuse-rcpt", r});
    if (options_.RefuseMail) args.push_back("--refuse-mail");
    if (options_.RefuseData) args.push_back("--refuse-data");
    if (options_.RefuseMessage) args.push_back("--refuse-message");
    if (options_.Pipelining) args.push_back("--pipelining");
    if (options_.SplitAnswers) args.push_back("--split-answers");
    // A QuitCode of 0 passes no flag, so the server gives its default answer.
    if (options_.QuitCode) args.insert(args.end(), {"--quit-code", std::to_string(options_.QuitCode)});
    if (options_.NoEhlo) args.push_back("--no-ehlo");
    if (options_.Silent) args.push_back("--silent");
    if (!options_.Misbehave.empty()) args.insert(args.end(), {"--misbehave", options_.Misbehave});

    int fds[2];
    // Only the write end is duped onto the child's descriptor 1. O_CLOEXEC keeps both original
    // ends out of the child. Closing fds[1] in the parent afterwards lets read() see end-of-file
    // when the child exits without printing anything.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] is the interpreter's absolute path. The child
    // inherits this process's environment.
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        RemoveTree(dir_);
        throw std::runtime_error("cannot start the SMTP test server");
    }
    // Wait for "PORT n" (the script makes its certificates first).
    std::string out;
    // The 30 seconds cover the whole wait, and each poll waits only for the time that is left. The
    // loop ends at the first newline, at end-of-file, on a read error, or at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll loops again, and the recomputed time left ends the loop
        // once the deadline has passed.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[128];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // atoi stops at the first non-digit, so "PORT 2525\n" gives 2525. Any other first line leaves
    // port_ at 0, which counts as a failure.
    if (out.rfind("PORT ", 0) == 0) port_ = std::atoi(out.c_str() + 5);
    // The destructor does not run after a constructor throws, so the child is killed and reaped
    // and the folder removed here.
    if (port_ <= 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        RemoveTree(dir_);
        throw std::runtime_error("the SMTP test server did not start on " + options_.Bind + ":"
                                 + std::to_string(options_.Port));
    }
}

SmtpServer::~SmtpServer()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool gone = false;
        // Polls up to 500 times, 10 ms apart (about 5 s), for the child to exit on SIGTERM. A
        // waitpid error also ends the wait.
        for (int i = 0; i < 500 && !gone; ++i) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || r < 0) gone = true;
            else ::usleep(10000);
        }
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    RemoveTree(dir_);
}

std::vector<SmtpCommand> SmtpServer::Commands() const
{
    std::vector<SmtpCommand> out;
    for (const auto& line : ReadLines(dir_ + "/commands.log")) {
        const auto f = SplitTabs(line);
        if (f.size() < 4) continue;
        // The fields are command, TLS flag, port, argument and an optional queued flag. For
        // example, "MAIL\t1\t2525\tFROM:<a@b>\t1" gives Cmd "MAIL", Arg "FROM:<a@b>", Tls true,
        // Port 2525 and Queued true. Lines with fewer than four fields are skipped.
        out.push_back({f[0], f[3], f[1] == "1", std::atoi(f[2].c_str()), f.size() > 4 && f[4] == "1"});
    }
    return out;
}

std::vector<std::string> SmtpServer::CommandNames() const
{
    std::vector<std::string> out;
    for (const auto& c : Commands()) out.push_back(c.Cmd);
    return out;
}

std::vector<SmtpLogin> SmtpServer::Logins() const
{
    std::vector<SmtpLogin> out;
    for (const auto& line : ReadLines(dir_ + "/auth.log")) {
        const auto f = SplitTabs(line);
        if (f.size() < 4) continue;
        // The fields are mechanism, login, success flag and TLS flag. A flag is true only when it
        // is "1".
        out.push_back({f[0], f[1], f[2] == "1", f[3] == "1"});
    }
    return out;
}

// A missing file reads as "", and atoi turns that into 0.
int SmtpServer::MisbehaveUnits() const { return std::atoi(ReadFile(dir_ + "/units").c_str()); }

std::vector<SmtpReceivedMail> SmtpServer::Mails() const
{
    std::vector<SmtpReceivedMail> out;
    // Mails are numbered from 1. The first missing or unreadable mail-N.meta ends the list.
    for (int i = 1;; ++i) {
        const std::string base = dir_ + "/mail-" + std::to_string(i);
        if (::access((base + ".meta").c_str(), R_OK) != 0) break;
        SmtpReceivedMail m;
        // Each line is "key\tvalue". The rcpt and header-* keys may repeat and keep their order, a
        // repeated single-valued key keeps its last value, and unknown keys are ignored.
        for (const auto& line : ReadLines(base + ".meta")) {
            const auto f = SplitTabs(line);
            if (f.size() < 2) continue;
            if (f[0] == "from") m.From = f[1];
            else if (f[0] == "rcpt") m.Rcpt.push_back(f[1]);
            else if (f[0] == "tls") m.Tls = f[1] == "1";
            else if (f[0] == "login") m.Login = f[1];
            else if (f[0] == "port") m.Port = std::atoi(f[1].c_str());
            else if (f[0] == "subject") m.Subject = f[1];
            else if (f[0] == "header-from") m.HeaderFrom.push_back(f[1]);
            else if (f[0] == "header-reply-to") m.HeaderReplyTo.push_back(f[1]);
            else if (f[0] == "header-to") m.HeaderTo.push_back(f[1]);
        }
        m.Data = ReadFile(base + ".eml");
        out.push_back(m);
    }
    return out;
}

MsmtpRelay::MsmtpRelay(const std::string& host, int port)
{
    dir_ = MakeTempDir("quorin-msmtp-");
    // Each inner block closes its stream, so the file is complete before chmod and before the
    // script can be run.
    const std::string conf = dir_ + "/msmtprc";
    {
        std::ofstream c(conf);
        c << "defaults\n"
          << "timeout 20\n"
          << "account default\n"
          << "host " << host << "\n"
          << "port " << port << "\n"
          << "auth off\n"
          << "tls off\n"
          << "from quorin@localhost\n"
          << "logfile " << dir_ << "/msmtp.log\n";
    }
    ::chmod(conf.c_str(), 0600);
    program_ = dir_ + "/sendmail";
    {
        std::ofstream w(program_);
        // The wrapper appends its arguments, joined by blanks, as one line to invocations. It then
        // execs msmtp with this configuration and the unchanged arguments.
        w << "#!/bin/sh\n"
          << "printf '%s\\n' \"$*\" >> '" << dir_ << "/invocations'\n"
          << "exec /usr/bin/msmtp -C '" << conf << "' \"$@\"\n";
    }
    ::chmod(program_.c_str(), 0700);
    ::setenv("QUORIN_SENDMAIL", program_.c_str(), 1);
}

// Unsets the variable whatever it holds at this point.
MsmtpRelay::~MsmtpRelay()
{
    ::unsetenv("QUORIN_SENDMAIL");
    RemoveTree(dir_);
}

// A wrapper that never ran leaves no invocations file, which reads as an empty list.
std::vector<std::string> MsmtpRelay::Invocations() const { return ReadLines(dir_ + "/invocations"); }
