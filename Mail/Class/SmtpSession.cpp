#include "Mail/Class/SmtpSession.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <sstream>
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

#include "platform/mail/Base64.h"

using Poco::Net::SMTPException;

namespace {

std::atomic<long long> gAnswerMicros{60LL * 1000 * 1000};

std::string LocalHostName()
{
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

int RecordVerifyResult(int ok, X509_STORE_CTX* store)
{
    if (!ok && tVerifyError.empty())
        tVerifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    return ok;
}

void InitSsl()
{
    static std::once_flag once;
    std::call_once(once, [] { Poco::Net::initializeSSL(); });
}

}  // namespace

Poco::Timespan SmtpConnectTimeout() { return Poco::Timespan(10, 0); }
Poco::Timespan SmtpAnswerTimeout() { return Poco::Timespan(gAnswerMicros.load()); }
void SetSmtpAnswerTimeout(Poco::Timespan value) { gAnswerMicros.store(value.totalMicroseconds()); }

TSmtpSession::~TSmtpSession() { Close(); }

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

void TSmtpSession::SendRaw(const std::string& data)
{
    try {
        std::size_t off = 0;
        while (off < data.size()) {
            const int n = socket_.sendBytes(data.data() + off, static_cast<int>(data.size() - off));
            if (n <= 0) throw Poco::Net::NetException("Connection closed while sending");
            off += static_cast<std::size_t>(n);
        }
    } catch (...) {
        broken_ = true;
        throw;
    }
}

int TSmtpSession::Answer(std::string& answer)
{
    int status = 0;
    try {
        status = socket_.receiveStatusMessage(answer);
    } catch (...) {
        broken_ = true;
        throw;
    }
    if (status == 0) {
        broken_ = true;
        if (answer.empty()) throw SMTPException("Connection closed by the server");
        throw SMTPException("Invalid answer from the server", answer);
    }
    return status;
}

int TSmtpSession::Command(const std::string& line, std::string& answer)
{
    SendRaw(line + "\r\n");
    return Answer(answer);
}

void TSmtpSession::Connect(const std::string& host, int port)
{
    Poco::Net::StreamSocket s;
    const Poco::Net::SocketAddress address(host, static_cast<Poco::UInt16>(port));
    s.connect(address, SmtpConnectTimeout());
    socket_ = Poco::Net::DialogSocket(s);
    open_ = true;
    broken_ = false;
    socket_.setReceiveTimeout(SmtpAnswerTimeout());
    socket_.setSendTimeout(SmtpAnswerTimeout());
    std::string answer;
    const int status = Answer(answer);
    if (status != 220) throw SMTPException("Connection refused by the server", answer, status);
}

void TSmtpSession::ParseExtensions(const std::string& answer)
{
    extensions_.clear();
    authMechanisms_.clear();
    std::size_t start = 0;
    bool first = true;
    while (start <= answer.size()) {
        std::size_t end = answer.find('\n', start);
        if (end == std::string::npos) end = answer.size();
        std::string line = answer.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 4 && !first) {
            const std::string text = Upper(line.substr(4));
            extensions_.push_back(text);
            std::istringstream words(text);
            std::string keyword;
            words >> keyword;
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
    if (Poco::Net::IPAddress::tryParse(serverName, ip))
        X509_VERIFY_PARAM_set1_ip_asc(vp, serverName.c_str());
    else
        X509_VERIFY_PARAM_set1_host(vp, serverName.c_str(), serverName.size());

    SSL_CTX_set_verify(context->sslContext(), SSL_VERIFY_PEER, RecordVerifyResult);
    tVerifyError.clear();

    try {
        Poco::Net::SecureStreamSocket secure =
            Poco::Net::SecureStreamSocket::attach(Poco::Net::StreamSocket(socket_), serverName, context);
        socket_ = secure;
        socket_.setReceiveTimeout(SmtpAnswerTimeout());
        socket_.setSendTimeout(SmtpAnswerTimeout());
    } catch (const Poco::Exception& e) {
        broken_ = true;
        if (tVerifyError.empty()) throw;
        throw Poco::Net::SSLException(e.message(), tVerifyError, e.code());
    } catch (...) {
        broken_ = true;
        throw;
    }
    tls_ = true;
    Hello();
}

void TSmtpSession::AuthLogin(const std::string& user, const std::string& password)
{
    std::string answer;
    int status = Command("AUTH LOGIN", answer);
    if (status == 334) status = Command(Base64Encode(user), answer);
    if (status == 334) status = Command(Base64Encode(password), answer);
    if (status != 235) throw SMTPException("Login using LOGIN method failed", answer, status);
}

void TSmtpSession::Reset()
{
    std::string answer;
    Command("RSET", answer);
}

void TSmtpSession::SendMail(const std::string& from, const std::vector<std::string>& recipients,
                            const std::string& crlfMessage)
{
    std::string answer;
    int status = Command("MAIL FROM:<" + from + ">", answer);
    if (status != 250) throw SMTPException("Cannot send message", answer, status);
    try {
        for (const std::string& r : recipients) {
            status = Command("RCPT TO:<" + r + ">", answer);
            if (status != 250 && status != 251)
                throw SMTPException("Recipient rejected: <" + r + ">", answer, status);
        }
        status = Command("DATA", answer);
        if (status != 354) throw SMTPException("Cannot send message", answer, status);
        std::string data;
        data.reserve(crlfMessage.size() + 64);
        std::size_t pos = 0;
        while (pos < crlfMessage.size()) {
            std::size_t end = crlfMessage.find("\r\n", pos);
            const std::size_t next = end == std::string::npos ? crlfMessage.size() : end + 2;
            if (crlfMessage[pos] == '.') data += '.';
            data.append(crlfMessage, pos, next - pos);
            pos = next;
        }
        if (!data.empty() && (data.size() < 2 || data.compare(data.size() - 2, 2, "\r\n") != 0)) data += "\r\n";
        data += ".\r\n";
        SendRaw(data);
        status = Answer(answer);
        if (status != 250) throw SMTPException("The server rejected the message", answer, status);
    } catch (const SMTPException&) {
        if (Connected()) {
            try {
                Reset();
            } catch (...) {
            }
        }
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
        Close();
        throw;
    }
    Close();
    if (status != 221) throw SMTPException("QUIT refused by the server", answer, status);
}
