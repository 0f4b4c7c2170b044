#include "Mail/Class/UCatalogueMails_72.h"

#include <exception>
#include <memory>

#include <Poco/Exception.h>

#include "Mail/Class/SmtpSession.h"
#include "Mail/Class/UClassSendMailMAPI_72.h"
#include "platform/mail/MailAddress.h"
#include "platform/mail/MimeMessage.h"

TMailsCatalogue* MailsCatalogue()
{
    static TMailsCatalogue* instance = new TMailsCatalogue();   // lives until the process ends
    return instance;
}

bool TMailsCatalogue::SendMail(TStandartMail& Mail)
{
    try {
        switch (Mail.GetProtocol()) {
        case 0:
            return SendMailByMAPI(Mail);
        case 1:
            switch (Mail.GetSSL()) {
            case 0:
            case 2:
                return SendMailBySMTP(Mail);
            case 1:
                return SendMailBySMTPSSL(Mail);
            default:
                return false;
            }
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

bool TMailsCatalogue::SendMailByMAPI(TStandartMail& Mail)
{
    try {
        auto sender = std::make_unique<TSendMailMAPI>();
        sender->SetMail(&Mail);
        return sender->Send();
    } catch (...) {
        // Failures of the local mail system show only as the answer.
        return false;
    }
}

namespace {

std::string DescribeException(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const Poco::Exception& p) {
        return p.displayText();
    } catch (const std::exception& s) {
        return s.what();
    } catch (...) {
        return "Unknown exception";
    }
}

class TAddressError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TPreparedMail {
    std::string Host;
    int Port = 25;
    std::string EnvelopeFrom;
    std::vector<std::string> EnvelopeTo;
    std::string Text;
    bool Login = false;
};

// Steps 2 to 6: the message, the addresses, the server and the login. An
// address is refused only when it could add a header line or an SMTP command;
// whether it exists is the server's to answer.
TPreparedMail PrepareMail(const TStandartMail& Mail, bool startTls)
{
    TPreparedMail p;
    TMimeMessage message;
    if (!Mail.GetSender().empty()) {
        TMailbox from;
        if (!ParseMailbox(Mail.GetSender(), from))
            throw TAddressError("Invalid sender address: " + PrintableForMessage(Mail.GetSender()));
        p.EnvelopeFrom = from.Address;
        message.From = {from};
        message.ReplyTo = {from};
    }
    for (const std::string& piece : SplitAddressList(Mail.GetReceiver(), ",;")) {
        TMailbox to;
        if (!ParseMailbox(piece, to))
            throw TAddressError("Invalid recipient address: " + PrintableForMessage(piece));
        p.EnvelopeTo.push_back(to.Address);
        message.To.push_back(TMailbox{"", to.Address});
    }
    if (p.EnvelopeTo.empty()) throw TAddressError("No recipients");

    message.Subject = Mail.GetSubject();
    message.MessageId = true;
    message.Alternative = true;
    message.BodyType = Mail.GetFormat() == 0   ? TMimeBodyType::Plain
                       : Mail.GetFormat() == 1 ? TMimeBodyType::Html
                                               : TMimeBodyType::Untyped;
    message.Body = Mail.GetBody() ? Mail.GetBody()->GetText() : std::string();
    p.Text = WriteMime(message);

    p.Host = Mail.GetServer();
    p.Port = Mail.GetPort() > 0 ? Mail.GetPort() : 25;
    if (p.Port > 65535) throw Poco::InvalidArgumentException("Invalid port", std::to_string(p.Port));
    if (startTls && p.Port == 465) p.Port = 25;   // never implicit TLS
    p.Login = !Mail.GetUserPassword().empty() && !Mail.GetUserAccount().empty();
    return p;
}

// One SMTP sending. Plain sender: "Send:" for the connection and the
// transaction, "Body:" for preparing the mail and the closing QUIT,
// "SendMailBySMTP:" for anything else; the STARTTLS sender leaves the bare
// message. The first failure's text is kept.
bool SendBySmtp(TStandartMail& Mail, bool startTls)
{
    const std::string sendPrefix = startTls ? "" : "Send:";
    const std::string bodyPrefix = startTls ? "" : "Body:";
    const std::string outerPrefix = startTls ? "" : "SendMailBySMTP:";
    bool answer = false;
    bool failed = false;
    try {
        auto client = std::make_unique<TSmtpSession>();
        try {
            const TPreparedMail p = PrepareMail(Mail, startTls);
            try {
                client->Connect(p.Host, p.Port);
                client->Hello();
                if (startTls) client->StartTls(p.Host);
                if (p.Login && client->OffersAuthLogin())
                    client->AuthLogin(Mail.GetUserAccount(), Mail.GetUserPassword());
                client->Reset();
                client->SendMail(p.EnvelopeFrom, p.EnvelopeTo, p.Text);
                answer = true;
            } catch (...) {
                Mail.SetErrorText(sendPrefix + DescribeException(std::current_exception()));
                failed = true;
            }
            // QUIT only on a connection still in order: not after a network
            // failure or a time-out.
            if (client->Connected()) client->Quit();
            client->Close();
        } catch (...) {
            if (!failed) Mail.SetErrorText(bodyPrefix + DescribeException(std::current_exception()));
            failed = true;
        }
    } catch (...) {
        if (!failed) Mail.SetErrorText(outerPrefix + DescribeException(std::current_exception()));
    }
    return answer;
}

}  // namespace

bool TMailsCatalogue::SendMailBySMTP(TStandartMail& Mail) { return SendBySmtp(Mail, false); }

bool TMailsCatalogue::SendMailBySMTPSSL(TStandartMail& Mail) { return SendBySmtp(Mail, true); }
