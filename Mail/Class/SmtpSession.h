#pragma once
// One SMTP conversation over Poco sockets: our own connect with a time-out,
// a bounded wait for every answer, EHLO with HELO fallback, STARTTLS checked
// against the machine's CAs and the server's name, AUTH LOGIN, the mail
// transaction and a QUIT whose answer is checked.
//
// Failures raise Poco exceptions (Poco::Net::SMTPException for refused
// commands, with the server's answer in the text and the status as code).

#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/DialogSocket.h>
#include <Poco/Timespan.h>

// Connect time-out (10 s) and the wait for each answer (60 s).
Poco::Timespan SmtpConnectTimeout();
Poco::Timespan SmtpAnswerTimeout();
// For tests: shortens the answer wait of later sessions.
void SetSmtpAnswerTimeout(Poco::Timespan value);

class TSmtpSession {
public:
    TSmtpSession() = default;
    ~TSmtpSession();
    TSmtpSession(const TSmtpSession&) = delete;
    TSmtpSession& operator=(const TSmtpSession&) = delete;

    // TCP connection within the connect time-out; the greeting must be 220.
    void Connect(const std::string& host, int port);
    // EHLO; when refused, HELO (250 required).
    void Hello();
    // STARTTLS must be offered and answered 220; then the handshake (chain
    // against the machine's CAs, certificate issued for serverName) and EHLO.
    void StartTls(const std::string& serverName);
    bool OffersAuthLogin() const;
    bool OffersStartTls() const;
    void AuthLogin(const std::string& user, const std::string& password);
    // RSET; any answer is accepted.
    void Reset();
    // MAIL FROM, RCPT TO per recipient, DATA, the text (dot-stuffed, CR LF
    // lines) and the final dot. An error after MAIL FROM is followed by RSET.
    void SendMail(const std::string& from, const std::vector<std::string>& recipients,
                  const std::string& crlfMessage);
    // QUIT, which must be answered 221; the connection is closed either way.
    void Quit();
    // Open and not broken by a network failure or a time-out.
    bool Connected() const { return open_ && !broken_; }
    void Close();

private:
    int Command(const std::string& line, std::string& answer);
    int Answer(std::string& answer);
    void SendRaw(const std::string& data);
    void ParseExtensions(const std::string& answer);

    Poco::Net::DialogSocket socket_;
    bool open_ = false;
    bool broken_ = false;
    bool tls_ = false;
    std::vector<std::string> extensions_;   // keyword lines, upper case
    std::vector<std::string> authMechanisms_;
};
