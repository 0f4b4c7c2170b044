// Protocol 0: the local mail system, with msmtp as the sendmail program
// relaying to a real SMTP server on loopback.

#include <gtest/gtest.h>

#include <cstdlib>

#include "Mail/Class/UCatalogueMails_72.h"
#include "Mail/Class/UClassSendMailMAPI_72.h"
#include "tests/mail/LongHeaderCases.h"
#include "tests/support/SmtpServer.h"

namespace {

struct LocalMail {
    TStringList body;
    TStandartMail mail;

    LocalMail()
    {
        body.SetText("Body line 1\nBody line 2");
        mail.SetBody(&body);
        mail.SetSender("ignored@quorin.test");
        mail.SetReceiver("one@example.test;two@example.test");
        mail.SetSubject("Local subject");
        mail.SetServer("unused.example.test");
        mail.SetProtocol(0);
        mail.SetSSL(3);   // not read on this path
        mail.SetPort(-1);
    }
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(MapiSend, MailReachesTheRelayAndArrives)
{
    SmtpServer server;
    MsmtpRelay relay(server.Host(), server.Port());
    LocalMail m;
    EXPECT_TRUE(MailsCatalogue()->SendMail(m.mail));
    EXPECT_EQ(m.mail.GetErrorText(), "");

    const auto mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Rcpt, (std::vector<std::string>{"one@example.test", "two@example.test"}));
    EXPECT_TRUE(Contains(mails[0].Data, "Subject: Local subject")) << mails[0].Data;
    EXPECT_TRUE(Contains(mails[0].Data, "Content-Type: text/plain")) << mails[0].Data;
    EXPECT_TRUE(Contains(mails[0].Data, "Body line 1\r\nBody line 2\r\n")) << mails[0].Data;
    EXPECT_EQ(relay.Invocations(), std::vector<std::string>{"-t -i"});
}

TEST(MapiSend, HtmlAndOtherFormats)
{
    SmtpServer server;
    MsmtpRelay relay(server.Host(), server.Port());
    LocalMail html;
    html.mail.SetFormat(1);
    html.mail.SetSubject("\xC3\x9C" "ber");
    EXPECT_TRUE(MailsCatalogue()->SendMail(html.mail));
    LocalMail none;
    none.mail.SetFormat(2);
    EXPECT_TRUE(MailsCatalogue()->SendMail(none.mail));

    const auto mails = server.Mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_TRUE(Contains(mails[0].Data, "Content-Type: text/html"));
    EXPECT_TRUE(Contains(mails[0].Data, "Subject: =?UTF-8?B?w5xiZXI=?="));
    EXPECT_TRUE(Contains(mails[1].Data, "Subject: Local subject"));
    EXPECT_FALSE(Contains(mails[1].Data, "Content-Type"));
    EXPECT_FALSE(Contains(mails[1].Data, "Body line"));
    EXPECT_EQ(mails[1].Rcpt.size(), 2u);
}

TEST(MapiSend, LongHeaderLinesAreFoldedAndReadBackWhole)
{
    using namespace longheaders;
    SmtpServer server;
    MsmtpRelay relay(server.Host(), server.Port());
    std::vector<std::string> many;
    const std::string manyReceivers = ManyReceivers(40, many);
    struct Case {
        std::string what;
        std::string subject;
        std::string receiver;
        std::vector<std::string> to;
    };
    std::vector<Case> cases{{"40 recipients", "s", manyReceivers, many}};
    for (const auto& s : Subjects()) cases.push_back({s.what, s.subject, "one@example.test", {"one@example.test"}});
    for (const auto& c : cases) {
        LocalMail m;
        m.mail.SetSubject(c.subject);
        m.mail.SetReceiver(c.receiver);
        const std::size_t before = server.Mails().size();
        EXPECT_TRUE(MailsCatalogue()->SendMail(m.mail)) << c.what;
        const auto mails = server.Mails();
        ASSERT_EQ(mails.size(), before + 1) << c.what;
        EXPECT_EQ(mails.back().Subject, c.subject) << c.what;
        EXPECT_EQ(mails.back().HeaderTo, c.to) << c.what;
        EXPECT_EQ(mails.back().Rcpt, c.to) << c.what;
        ExpectShortLines(mails.back().Data, c.what);
    }
}

TEST(MapiSend, UnresolvableReceiversFailWithoutErrorText)
{
    SmtpServer server;
    MsmtpRelay relay(server.Host(), server.Port());
    for (const char* receiver : {"not an address", "one@example.test, two@example.test",
                                 "one@example.test;bad\nBcc: x@example.test", "<one@example.test", ""}) {
        LocalMail m;
        m.mail.SetReceiver(receiver);
        EXPECT_FALSE(MailsCatalogue()->SendMail(m.mail)) << receiver;
        EXPECT_EQ(m.mail.GetErrorText(), "");
    }
    EXPECT_TRUE(server.Mails().empty());
    EXPECT_TRUE(relay.Invocations().empty());
}

// Receivers reach the mail program in the message's headers only, never as
// its options; whether one exists (one without a domain included) is the
// server's to judge.
TEST(MapiSend, ReceiversAreAddressesNeverOptions)
{
    SmtpServer server;
    MsmtpRelay relay(server.Host(), server.Port());
    const std::vector<std::string> receivers{"-X/tmp/quorin-evil@example.test", "-C/dev/null", "postmaster"};
    for (const std::string& receiver : receivers) {
        LocalMail m;
        m.mail.SetReceiver(receiver);
        const std::size_t before = server.Mails().size();
        EXPECT_TRUE(MailsCatalogue()->SendMail(m.mail)) << receiver;
        const auto mails = server.Mails();
        ASSERT_EQ(mails.size(), before + 1) << receiver;
        EXPECT_EQ(mails.back().Rcpt, std::vector<std::string>{receiver});
    }
    EXPECT_EQ(relay.Invocations(), std::vector<std::string>(receivers.size(), "-t -i"));
}

TEST(MapiSend, FailuresOfTheMailProgramAnswerFalse)
{
    SmtpServerOptions o;
    o.RefuseRcpt = {"two@example.test"};
    SmtpServer server(o);
    {
        MsmtpRelay relay(server.Host(), server.Port());
        LocalMail m;
        EXPECT_FALSE(MailsCatalogue()->SendMail(m.mail));   // msmtp ends with 65
        EXPECT_EQ(m.mail.GetErrorText(), "");
    }
    {
        MsmtpRelay relay("127.0.0.1", SmtpServer::ClosedPort());
        LocalMail m;
        EXPECT_FALSE(MailsCatalogue()->SendMail(m.mail));   // relay down
    }
    ::setenv("QUORIN_SENDMAIL", "/nonexistent/sendmail", 1);
    LocalMail m;
    EXPECT_FALSE(MailsCatalogue()->SendMail(m.mail));
    ::unsetenv("QUORIN_SENDMAIL");
    EXPECT_TRUE(server.Mails().empty());
}

TEST(MapiSend, SenderStepsNeedAMailAndALogon)
{
    ::unsetenv("QUORIN_SENDMAIL");
    EXPECT_EQ(SendmailProgramPath(), "/usr/sbin/sendmail");

    TSendMailMAPI s;
    EXPECT_THROW(s.FillMessage(), std::logic_error);   // no message yet
    EXPECT_THROW(s.Send(), std::exception);            // no mail set
}
