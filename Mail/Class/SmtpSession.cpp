/*
 * Runs one SMTP client dialogue over a socket made non-blocking at creation, where every wait is a
 * poll bounded by a deadline. Bytes go out through SendRaw, and incoming bytes collect in input_
 * through Receive, which ReadLine splits into lines and Answer joins into one reply with its
 * status. Command sends any RSET left pending by Reset, then its own line, then reads the answer.
 * Any failure sets broken_, which makes Connected false so that no QUIT follows. The expected
 * order is Connect, Hello, optionally StartTls (which repeats Hello), AuthLogin, Reset, SendMail
 * and Quit, with extensions_ from EHLO deciding about STARTTLS, AUTH LOGIN and grouped commands.
 */
#include "Mail/Class/SmtpSession.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <exception>
#include <mutex>
#include <sstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>

#include "platform/mail/Base64.h"

using Poco::Net::SMTPException;

namespace {

// The answer wait in microseconds, 60 s at start. It is read each time a deadline is computed, so
// a change only affects waits that begin later.
std::atomic<long long> gAnswerMicros{60LL * 1000 * 1000};

// Gives the name sent with EHLO or HELO. It falls back to "localhost" when gethostname fails,
// returns an empty name, or yields any character other than a letter, digit, '-' or '.', so
// "my_host" becomes "localhost".
std::string LocalHostName()
{
    // Passing one byte less than the buffer keeps a terminating zero even when the name is
    // truncated.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    std::string h = buf;
    for (char c : h)
        if (!(std::isalnum((unsigned char)c) || c == '-' || c == '.')) return "localhost";
    return h;
}

std::string Upper(std::string s)
{
    for (char& c : s) c = (char)std::toupper((unsigned char)c);
    return s;
}

// Why OpenSSL refused the server's certificate, for the error text.
thread_local std::string tVerifyError;

// Verify callback that keeps the text of the first refusal on this thread and returns ok
// unchanged, so OpenSSL's decision stands.
int RecordVerifyResult(int ok, X509_STORE_CTX* store)
{
    if (!ok && tVerifyError.empty())
        tVerifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    return ok;
}

// A stream socket made non-blocking at its creation. Poco's timed connect
// would switch the blocking mode twice and make a poller of its own.
class TSmtpSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    explicit TSmtpSocketImpl(poco_socket_t fd) : StreamSocketImpl(fd) {}
    // Poco's exceptions for a system error, as its own calls raise them.
    using Poco::Net::SocketImpl::error;
};

// Waits with poll until fd can be read (or written); false at the deadline.
// Readiness may also be an error, which the next send or receive reports.
bool PollReady(int fd, bool write, std::chrono::steady_clock::time_point deadline)
{
    pollfd p{};
    p.fd = fd;
    p.events = write ? POLLOUT : POLLIN;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        // Also reached after a poll that ran out (rc 0), since the remaining time is then zero or
        // less.
        if (left <= 0) return false;
        // Rounds the remaining microseconds up to whole milliseconds, so poll never gets 0 and
        // spins before the deadline: 1500 µs gives 2 ms. The value is capped at INT_MAX for poll's
        // int argument.
        const long long ms = std::min<long long>((left + 999) / 1000, INT_MAX);
        const int rc = ::poll(&p, 1, static_cast<int>(ms));
        if (rc > 0) return true;
        // EINTR just loops with a freshly computed remaining time; any other error is thrown as
        // Poco's exception for that errno.
        if (rc < 0 && errno != EINTR) TSmtpSocketImpl::error(errno);
    }
}

void InitSsl()
{
    static std::once_flag once;
    // Initialises Poco's SSL once per process, even when sessions on several threads start TLS.
    std::call_once(once, [] { Poco::Net::initializeSSL(); });
}

}  // namespace

Poco::Timespan SmtpConnectTimeout() { return Poco::Timespan(10, 0); }
Poco::Timespan SmtpAnswerTimeout() { return Poco::Timespan(gAnswerMicros.load()); }
// Sessions already running pick the new value up at their next deadline.
void SetSmtpAnswerTimeout(Poco::Timespan value) { gAnswerMicros.store(value.totalMicroseconds()); }

TSmtpSession::~TSmtpSession() { Close(); }

// Can be called repeatedly; a failing close is ignored and the session ends up closed either way.
void TSmtpSession::Close()
{
    if (open_) {
        try {
            socket_.close();
        } catch (...) {
        }
    }
    open_ = false;
}

void TSmtpSession::WaitReady(bool write, Deadline deadline)
{
    // The timeout is thrown to callers whose catch blocks set broken_.
    if (!PollReady(socket_.impl()->sockfd(), write, deadline)) throw Poco::TimeoutException();
}

void TSmtpSession::SendRaw(const std::string& data)
{
    try {
        std::size_t off = 0;
        while (off < data.size()) {
            const int n = socket_.sendBytes(data.data() + off, static_cast<int>(data.size() - off));
            // A partial send moves the offset on and tries again at once.
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) throw Poco::Net::NetException("Connection closed while sending");
            // The socket cannot take more now (TLS may have to read first): as
            // long as the server takes some of it within the answer wait.
            const bool tlsWantsRead = tls_ && n == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ;
            // Each stall gets a fresh full answer wait, so only a single stall is bounded, not the
            // whole send. With TLS wanting to read, the wait is for readability; otherwise it is
            // for writability.
            WaitReady(!tlsWantsRead, std::chrono::steady_clock::now() + std::chrono::microseconds(gAnswerMicros.load()));
        }
    } catch (...) {
        // Any failure makes the connection unusable, so Connected turns false and no QUIT is
        // attempted.
        broken_ = true;
        throw;
    }
}

bool TSmtpSession::Receive(Deadline deadline)
{
    char buffer[4096];
    // A plain socket has nothing before it is readable; TLS may hold
    // decrypted bytes that the socket no longer shows, so it reads first.
    if (!tls_) WaitReady(false, deadline);
    for (;;) {
        // Takes at most 4096 bytes and returns after the first data, so ReadLine looks for a line
        // end again.
        const int n = socket_.receiveBytes(buffer, sizeof buffer);
        if (n > 0) {
            input_.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        // A zero read is the server's orderly close.
        if (n == 0) return false;
        // Nothing whole yet; TLS may need to write first.
        WaitReady(tls_ && n == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE, deadline);
    }
}

bool TSmtpSession::ReadLine(std::string& line, Deadline deadline, std::size_t& answerBytes)
{
    for (;;) {
        const std::size_t end = input_.find('\n');
        const std::size_t size = end == std::string::npos ? input_.size() : end + 1;
        // Counts the buffered bytes before waiting for more, so an endless line without LF also
        // stops. For example, 65000 bytes already taken plus 600 buffered without LF gives 65600 >
        // 65536, and the call throws.
        if (answerBytes + size > SmtpMaxAnswerBytes)
            throw SMTPException("The server's answer is over " + std::to_string(SmtpMaxAnswerBytes) + " bytes");
        if (end != std::string::npos) {
            answerBytes += size;
            // Bytes after this line stay in input_ for the next answer, which grouped commands
            // need.
            line.assign(input_, 0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            input_.erase(0, size);
            return true;
        }
        if (!Receive(deadline)) return false;
    }
}

// A reply: one line "NNN text", or lines "NNN-text" up to the line "NNN text"
// of the same code (other lines between are kept). The answer is its lines
// joined by LF; 0 when the first line has no code.
int TSmtpSession::Answer(std::string& answer)
{
    answer.clear();
    // All lines of one reply share this deadline, so a server dripping lines slowly still times
    // out.
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(gAnswerMicros.load());
    std::size_t answerBytes = 0;
    auto codeOf = [](const std::string& line) {
        if (line.size() < 3 || !std::isdigit((unsigned char)line[0]) || !std::isdigit((unsigned char)line[1])
            || !std::isdigit((unsigned char)line[2]))
            return 0;
        // Only the three leading digits are parsed, so "250-x" gives 250.
        return std::stoi(line.substr(0, 3));
    };
    auto continued = [](const std::string& line) { return line.size() > 3 && line[3] == '-'; };
    try {
        std::string line;
        bool closed = !ReadLine(line, deadline, answerBytes);
        answer = line;
        const int status = codeOf(line);
        // Continuation is followed only when the first line carries a code and a '-'.
        if (!closed && status != 0 && continued(line)) {
            for (;;) {
                if (!ReadLine(line, deadline, answerBytes)) {
                    closed = true;
                    break;
                }
                answer += "\n" + line;
                // Lines with another code, or with a dash, are kept and reading goes on. "250-a",
                // "999 b", "250 c" gives status 250 and all three lines.
                if (codeOf(line) == status && !continued(line)) break;
            }
        }
        // A close mid-reply reports the partial text; a close before any line reports the close
        // itself.
        if (closed) {
            broken_ = true;
            if (answer.empty()) throw SMTPException("Connection closed by the server");
            throw SMTPException("Invalid answer from the server", answer);
        }
        if (status == 0) {
            broken_ = true;
            throw SMTPException("Invalid answer from the server", answer);
        }
        return status;
    } catch (...) {
        broken_ = true;
        throw;
    }
}

// A pending RSET goes first and its answer is read and dropped, so the order on the wire follows
// the order of the calls.
int TSmtpSession::Command(const std::string& line, std::string& answer)
{
    SendPendingReset();
    SendRaw(line + "\r\n");
    return Answer(answer);
}

void TSmtpSession::SendPendingReset()
{
    if (!resetPending_) return;
    // Cleared before the call because Command calls back into this method, which then returns at
    // once.
    resetPending_ = false;
    std::string answer;
    Command("RSET", answer);
}

void TSmtpSession::Connect(const std::string& host, int port)
{
    // The host is resolved here; a failure throws before any descriptor exists.
    const Poco::Net::SocketAddress address(host, static_cast<Poco::UInt16>(port));
    const int fd = ::socket(address.af(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) TSmtpSocketImpl::error(errno);
    auto* impl = new TSmtpSocketImpl(fd);
    // From here the StreamSocket owns the descriptor, so a later throw in this method closes it.
    Poco::Net::StreamSocket s(impl);   // owns the descriptor from here
    // An immediate connect skips the poll entirely.
    if (::connect(fd, address.addr(), address.length()) != 0) {
        const int err = errno;
        if (err != EINPROGRESS) TSmtpSocketImpl::error(err, address.toString());
        const Deadline deadline =
            std::chrono::steady_clock::now() + std::chrono::microseconds(SmtpConnectTimeout().totalMicroseconds());
        if (!PollReady(fd, true, deadline)) throw Poco::TimeoutException("connect timed out", address.toString());
        // A socket becomes writable on failure too; SO_ERROR tells the two apart.
        if (const int failed = impl->socketError()) TSmtpSocketImpl::error(failed);
    }
    // Poco's own calls must know that the socket does not block.
    impl->setBlocking(false);
    // Replaces any earlier socket. The per-connection flags and leftover input are reset so
    // nothing from an older dialogue carries over.
    socket_ = s;
    input_.clear();
    open_ = true;
    broken_ = false;
    resetPending_ = false;
    std::string answer;
    // The greeting is read with the answer wait, not the connect time-out.
    const int status = Answer(answer);
    if (status != 220) throw SMTPException("Connection refused by the server", answer, status);
}

void TSmtpSession::ParseExtensions(const std::string& answer)
{
    extensions_.clear();
    authMechanisms_.clear();
    std::size_t start = 0;
    bool first = true;
    // The "<=" bound also handles the last segment after a final LF; start then passes the size
    // and the loop ends.
    while (start <= answer.size()) {
        std::size_t end = answer.find('\n', start);
        if (end == std::string::npos) end = answer.size();
        std::string line = answer.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first line is EHLO's greeting, not a keyword. The next lines drop their
        // four-character "250-" or "250 " prefix.
        if (line.size() > 4 && !first) {
            const std::string text = Upper(line.substr(4));
            extensions_.push_back(text);
            std::istringstream words(text);
            std::string keyword;
            words >> keyword;
            // "AUTH LOGIN PLAIN" gives LOGIN and PLAIN, and "AUTH=LOGIN" gives LOGIN.
            if (keyword == "AUTH" || keyword.rfind("AUTH=", 0) == 0) {
                if (keyword != "AUTH") authMechanisms_.push_back(keyword.substr(5));
                std::string m;
                while (words >> m) authMechanisms_.push_back(m);
            }
        }
        first = false;
        start = end + 1;
    }
}

void TSmtpSession::Hello()
{
    const std::string me = LocalHostName();
    std::string answer;
    int status = Command("EHLO " + me, answer);
    if (status == 250) {
        ParseExtensions(answer);
        return;
    }
    // Clears the lists so nothing learned from an earlier EHLO survives a HELO fallback.
    extensions_.clear();
    authMechanisms_.clear();
    status = Command("HELO " + me, answer);
    if (status != 250) throw SMTPException("Login failed", answer, status);
}

bool TSmtpSession::OffersStartTls() const
{
    for (const auto& e : extensions_)
        if (e == "STARTTLS" || e.rfind("STARTTLS ", 0) == 0) return true;
    return false;
}

bool TSmtpSession::OffersPipelining() const
{
    for (const auto& e : extensions_)
        if (e == "PIPELINING") return true;
    return false;
}

bool TSmtpSession::OffersAuthLogin() const
{
    for (const auto& m : authMechanisms_)
        if (m == "LOGIN") return true;
    return false;
}

void TSmtpSession::StartTls(const std::string& serverName)
{
    if (!OffersStartTls())
        throw Poco::Net::SSLException("The server does not offer STARTTLS");
    std::string answer;
    const int status = Command("STARTTLS", answer);
    if (status != 220) throw Poco::Net::SSLException("STARTTLS refused by the server", answer, status);

    InitSsl();
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.loadDefaultCAs = true;
    params.cipherList = "DEFAULT";
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    // Let the handshake itself check the name, whatever Poco does for loopback names.
    X509_VERIFY_PARAM* vp = SSL_CTX_get0_param(context->sslContext());
    Poco::Net::IPAddress ip;
    // An IP literal is checked against the certificate's IP entries; anything else is checked as a
    // host name.
    if (Poco::Net::IPAddress::tryParse(serverName, ip))
        X509_VERIFY_PARAM_set1_ip_asc(vp, serverName.c_str());
    else
        X509_VERIFY_PARAM_set1_host(vp, serverName.c_str(), serverName.size());

    // SSL_VERIFY_PEER with the recording callback, so a refused chain both fails the handshake and
    // leaves its reason.
    SSL_CTX_set_verify(context->sslContext(), SSL_VERIFY_PEER, RecordVerifyResult);
    // Drops any reason left by an earlier handshake on this thread.
    tVerifyError.clear();

    try {
        // Whatever the server sent after its 220 came before the TLS layer
        // and counts for nothing.
        input_.clear();
        // The handshake is one answer: one deadline, however it is spread.
        const Deadline deadline =
            std::chrono::steady_clock::now() + std::chrono::microseconds(gAnswerMicros.load());
        Poco::Net::SecureStreamSocket secure =
            Poco::Net::SecureStreamSocket::attach(socket_, serverName, context);
        // Assigned before the handshake so that WaitReady polls this connection's descriptor.
        socket_ = secure;
        for (;;) {
            const int rc = secure.completeHandshake();
            // rc 1 means the handshake is done and 0 means the peer closed; any other value is a
            // want-read or want-write to poll for.
            if (rc == 1) break;
            if (rc == 0) throw Poco::Net::SSLConnectionUnexpectedlyClosedException();
            WaitReady(rc == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE, deadline);
        }
        secure.verifyPeerCertificate();
    } catch (const Poco::Exception& e) {
        broken_ = true;
        if (tVerifyError.empty()) throw;
        // Adds OpenSSL's recorded reason to Poco's message and keeps its code.
        throw Poco::Net::SSLException(e.message(), tVerifyError, e.code());
    } catch (...) {
        broken_ = true;
        throw;
    }
    // Set only after success; from now on Receive reads before polling.
    tls_ = true;
    // The extensions must be learned again over TLS, as the earlier list is from before
    // encryption.
    Hello();
}

void TSmtpSession::AuthLogin(const std::string& user, const std::string& password)
{
    std::string answer;
    int status = Command("AUTH LOGIN", answer);
    // Each step runs only after a 334. Any other status falls through to the final check: a 535
    // after the user name throws with that answer.
    if (status == 334) status = Command(Base64Encode(user), answer);
    if (status == 334) status = Command(Base64Encode(password), answer);
    if (status != 235) throw SMTPException("Login using LOGIN method failed", answer, status);
}

void TSmtpSession::Reset()
{
    if (OffersPipelining()) {
        // A RSET still pending is sent now, so two Reset calls never merge into one.
        SendPendingReset();   // an earlier one keeps its place
        resetPending_ = true;
        return;
    }
    std::string answer;
    Command("RSET", answer);
}

void TSmtpSession::ResetAfterError() noexcept
{
    // A broken or closed connection gets no RSET; any failure of the RSET itself is swallowed.
    if (!Connected()) return;
    try {
        std::string answer;
        Command("RSET", answer);
    } catch (...) {
    }
}

void TSmtpSession::EnvelopeOneByOne(const std::string& from, const std::vector<std::string>& recipients)
{
    std::string answer;
    int status = Command("MAIL FROM:<" + from + ">", answer);
    // A refused MAIL FROM opens no transaction, so no RSET follows.
    if (status != 250) throw SMTPException("Cannot send message", answer, status);
    try {
        for (const std::string& r : recipients) {
            status = Command("RCPT TO:<" + r + ">", answer);
            // 251 (user not local, will forward) counts as accepted.
            if (status != 250 && status != 251)
                throw SMTPException("Recipient rejected: <" + r + ">", answer, status);
        }
    } catch (const SMTPException&) {
        ResetAfterError();
        throw;
    }
}

namespace {

// Most commands in one write: their answers stay far below what the
// socket buffers hold, so the server never waits for us to read while we
// wait for it to read.
constexpr std::size_t GroupCommands = 32;

}  // namespace

void TSmtpSession::EnvelopeGrouped(const std::string& from, const std::vector<std::string>& recipients)
{
    // Command i: a pending RSET first, then MAIL FROM, then the recipients.
    const std::size_t resets = resetPending_ ? 1 : 0;
    resetPending_ = false;
    const std::size_t total = resets + 1 + recipients.size();
    auto line = [&](std::size_t i) {
        if (i < resets) return std::string("RSET");
        if (i == resets) return "MAIL FROM:<" + from + ">";
        return "RCPT TO:<" + recipients[i - resets - 1] + ">";
    };

    std::exception_ptr failure;
    bool mailAccepted = false;
    // Once something has failed, no further group is started.
    for (std::size_t start = 0; start < total && !failure; start += GroupCommands) {
        const std::size_t end = std::min(total, start + GroupCommands);
        std::string group;
        for (std::size_t i = start; i < end; ++i) group += line(i) + "\r\n";
        SendRaw(group);
        for (std::size_t i = start; i < end; ++i) {
            std::string answer;
            int status = 0;
            try {
                status = Answer(answer);
            } catch (...) {
                // A broken connection: after an earlier refusal, that
                // refusal is what the one-by-one dialogue would have met.
                if (!failure) failure = std::current_exception();
                // After a read failure the connection is broken, so the remaining answers of the
                // group are not read.
                break;
            }
            // After a failure the remaining answers are still read, keeping input_ in step with
            // the commands, but they change nothing.
            if (failure || i < resets) continue;   // RSET: any answer
            if (i == resets) {
                if (status == 250)
                    mailAccepted = true;
                else
                    failure = std::make_exception_ptr(SMTPException("Cannot send message", answer, status));
            } else if (status != 250 && status != 251) {
                failure = std::make_exception_ptr(
                    SMTPException("Recipient rejected: <" + recipients[i - resets - 1] + ">", answer, status));
            }
        }
    }
    if (!failure) return;
    // A refused recipient ends the transaction with RSET, which also undoes
    // any recipient of the group that the one-by-one dialogue would not have
    // sent.
    if (mailAccepted) ResetAfterError();
    std::rethrow_exception(failure);
}

void TSmtpSession::SendMail(const std::string& from, const std::vector<std::string>& recipients,
                            const std::string& crlfMessage)
{
    if (OffersPipelining())
        EnvelopeGrouped(from, recipients);
    else
        EnvelopeOneByOne(from, recipients);
    std::string answer;
    try {
        // The grouped path has already used up any pending RSET, so DATA goes alone.
        int status = Command("DATA", answer);
        if (status != 354) throw SMTPException("Cannot send message", answer, status);
        std::string data;
        data.reserve(crlfMessage.size() + 64);
        std::size_t pos = 0;
        while (pos < crlfMessage.size()) {
            std::size_t end = crlfMessage.find("\r\n", pos);
            const std::size_t next = end == std::string::npos ? crlfMessage.size() : end + 2;
            // Dot-stuffing: a line starting with '.' gets another one, so ".x\r\n" is sent as
            // "..x\r\n".
            if (crlfMessage[pos] == '.') data += '.';
            data.append(crlfMessage, pos, next - pos);
            pos = next;
        }
        // The last line ends with CRLF before the terminating dot. "abc" becomes "abc\r\n.\r\n",
        // and an empty message becomes just ".\r\n".
        if (!data.empty() && (data.size() < 2 || data.compare(data.size() - 2, 2, "\r\n") != 0)) data += "\r\n";
        data += ".\r\n";
        // The whole text goes out in one send, bounded per stall by SendRaw.
        SendRaw(data);
        status = Answer(answer);
        if (status != 250) throw SMTPException("The server rejected the message", answer, status);
    } catch (const SMTPException&) {
        ResetAfterError();
        throw;
    }
}

void TSmtpSession::Quit()
{
    std::string answer;
    int status = 0;
    try {
        status = Command("QUIT", answer);
    } catch (...) {
        // The socket is closed whether QUIT failed to go out or was answered.
        Close();
        throw;
    }
    Close();
    // A wrong status is thrown only after the close, so the session never stays open.
    if (status != 221) throw SMTPException("QUIT refused by the server", answer, status);
}
