#pragma once
// One SMTP conversation over Poco sockets: our own connect with a time-out,
// a bounded wait for every answer, EHLO with HELO fallback, STARTTLS checked
// against the machine's CAs and the server's name, AUTH LOGIN, the mail
// transaction and a QUIT whose answer is checked.
//
// Every answer (the TLS handshake counting as one) must come whole within one
// deadline of the answer wait, however the server spreads it over time, and
// may hold no more than 64 KiB; either failure breaks the connection.
//
// The socket is non-blocking from its creation: a send goes out at once and
// only waits (plain poll) when the socket cannot take it.
//
// Where EHLO's answer lists PIPELINING (RFC 2920), RSET, MAIL FROM and the
// RCPT TO commands go out together and their answers are read in order; the
// outcome, the error texts and the order of the commands are those of the
// one-by-one dialogue, which is used with every other server.
//
// Failures raise Poco exceptions (Poco::Net::SMTPException for refused
// commands, with the server's answer in the text and the status as code).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

// Connect time-out (10 s), the wait for each answer (60 s) and the most an
// answer may hold.
Poco::Timespan SmtpConnectTimeout();
Poco::Timespan SmtpAnswerTimeout();
constexpr std::size_t SmtpMaxAnswerBytes = 64 * 1024;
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
    bool OffersPipelining() const;
    void AuthLogin(const std::string& user, const std::string& password);
    // RSET; any answer is accepted. With PIPELINING it goes out with the
    // next SendMail's first commands (or before any other command).
    void Reset();
    // MAIL FROM, RCPT TO per recipient, DATA, the text (dot-stuffed, CR LF
    // lines) and the final dot. An error after MAIL FROM is followed by RSET.
    // With PIPELINING the envelope goes in groups (EnvelopeGrouped).
    void SendMail(const std::string& from, const std::vector<std::string>& recipients,
                  const std::string& crlfMessage);
    // QUIT, which must be answered 221; the connection is closed either way.
    void Quit();
    // Open and not broken by a network failure or a time-out.
    bool Connected() const { return open_ && !broken_; }
    void Close();

private:
    using Deadline = std::chrono::steady_clock::time_point;

    int Command(const std::string& line, std::string& answer);
    // A RSET that Reset left for later, sent on its own now.
    void SendPendingReset();
    // The RSET that follows an error after MAIL FROM, while the connection
    // lasts; its own failure is of no account.
    void ResetAfterError() noexcept;
    // MAIL FROM and RCPT TO one by one: the first refusal raises.
    void EnvelopeOneByOne(const std::string& from, const std::vector<std::string>& recipients);
    // The same in groups of commands, each group's answers read in order: the
    // first refusal decides as it would have one by one, and after a refused
    // recipient no further group is sent.
    void EnvelopeGrouped(const std::string& from, const std::vector<std::string>& recipients);
    int Answer(std::string& answer);
    // One line of the answer without its line end; false when the server
    // closed the connection first. answerBytes counts the answer's bytes.
    bool ReadLine(std::string& line, Deadline deadline, std::size_t& answerBytes);
    // More bytes into input_; false when the server closed the connection.
    bool Receive(Deadline deadline);
    // Waits until the socket can be read (or written); a time-out past the deadline.
    void WaitReady(bool write, Deadline deadline);
    void SendRaw(const std::string& data);
    void ParseExtensions(const std::string& answer);

    // Non-blocking: every wait is ours, bounded by a deadline.
    Poco::Net::StreamSocket socket_;
    std::string input_;   // received, not yet taken as answer lines
    bool open_ = false;
    bool broken_ = false;
    bool tls_ = false;
    bool resetPending_ = false;
    std::vector<std::string> extensions_;   // keyword lines, upper case
    std::vector<std::string> authMechanisms_;
};
