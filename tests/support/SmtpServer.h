#pragma once
// A real SMTP server for tests: tests/support/smtp_server.py (aiosmtpd) run
// with /usr/bin/python3 on a loopback address, in a temporary folder of its
// own. The constructor returns once the server listens; the destructor stops
// it and removes the folder.
//
// MsmtpRelay: a per-test sendmail program (msmtp with its own configuration)
// that relays to such a server; it sets QUORIN_SENDMAIL while it lives.

#include <string>
#include <vector>

#include <sys/types.h>

struct SmtpServerOptions {
    std::string Bind = "127.0.0.1";   // any 127.x.y.z address
    int Port = 0;                     // 0: a free port
    bool Tls = false;                 // offer STARTTLS
    std::string CertName = "localhost";
    bool Untrusted = false;           // certificate from a CA the client is not given
    bool Auth = false;                // offer AUTH LOGIN and PLAIN
    bool PlainOnly = false;           // offer AUTH PLAIN only
    bool AuthEquals = false;          // with Auth: list it only as the old form "AUTH=LOGIN"
    std::string User, Password;       // when set, only these log in
    std::vector<std::string> RefuseRcpt;
    bool RefuseMail = false;
    bool RefuseData = false;          // answer DATA 554
    bool RefuseMessage = false;       // answer the final dot 554
    bool Pipelining = false;          // list PIPELINING in the EHLO answer
    bool SplitAnswers = false;        // every answer in two pieces, 20 ms apart
    int QuitCode = 0;                 // answer to QUIT instead of 221
    bool NoEhlo = false;              // refuse EHLO (clients fall back to HELO)
    bool Silent = false;              // accept connections, never answer
    std::string Misbehave;            // a script of smtp_server.py --misbehave
};

struct SmtpCommand {
    std::string Cmd;
    std::string Arg;
    bool Tls = false;
    int Port = 0;
    bool Queued = false;   // more input had come with it (a pipelined group)
};

struct SmtpLogin {
    std::string Mechanism;
    std::string Login;
    bool Ok = false;
    bool Tls = false;
};

struct SmtpReceivedMail {
    std::string From;
    std::vector<std::string> Rcpt;
    bool Tls = false;
    std::string Login;
    int Port = 0;
    std::string Data;   // as received (CR LF lines, dot-stuffing removed)
    // The headers as a mail reader reads them (unfolded, encoded words
    // decoded); each address "Display <address>" or the address alone.
    std::string Subject;
    std::vector<std::string> HeaderFrom, HeaderReplyTo, HeaderTo;
};

class SmtpServer {
public:
    explicit SmtpServer(const SmtpServerOptions& options = SmtpServerOptions());
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    const std::string& Host() const { return options_.Bind; }
    int Port() const { return port_; }
    const std::string& Dir() const { return dir_; }
    // The test CA (with Tls); point SSL_CERT_FILE at it.
    std::string CaFile() const { return dir_ + "/ca.pem"; }

    std::vector<SmtpCommand> Commands() const;
    std::vector<std::string> CommandNames() const;
    std::vector<SmtpLogin> Logins() const;
    std::vector<SmtpReceivedMail> Mails() const;
    // With Misbehave: the pieces of its script sent so far.
    int MisbehaveUnits() const;

    // A random 127.x.y.z address, for servers that need a fixed port.
    static std::string RandomLoopbackAddress();
    // True when this process may listen on ports below 1024.
    static bool CanBindPrivilegedPorts();
    // A loopback port on which nothing listens (connections are refused).
    static int ClosedPort();

private:
    SmtpServerOptions options_;
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

class MsmtpRelay {
public:
    // Relays to host:port, no TLS, no login. Sets QUORIN_SENDMAIL.
    MsmtpRelay(const std::string& host, int port);
    ~MsmtpRelay();
    MsmtpRelay(const MsmtpRelay&) = delete;
    MsmtpRelay& operator=(const MsmtpRelay&) = delete;

    const std::string& Program() const { return program_; }
    // Each run's command-line arguments, one line per run.
    std::vector<std::string> Invocations() const;

private:
    std::string dir_;
    std::string program_;
};

// Makes a fresh temporary folder (mkdtemp) and removes it with its contents.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);
