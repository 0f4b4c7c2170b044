// What the two SMTP senders leave in ErrorText, side by side, and the old
// form of the AUTH extension.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Mail/Class/UCatalogueMails_72.h"
#include "tests/mail/SmtpTestMail.h"
#include "tests/support/SmtpServer.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Sent {
    bool answer = false;
    std::string text;
};

// One mail over the plain (ssl 0) or the STARTTLS (ssl 1) sender.
Sent Send(const SmtpServer& server, int ssl, const std::string& receiver)
{
    TestMail t("localhost", server.Port(), ssl);
    t.mail.SetReceiver(receiver);
    Sent s;
    s.answer = MailsCatalogue()->SendMail(t.mail);
    s.text = t.mail.GetErrorText();
    return s;
}

}  // namespace

// Where the plain sender writes "Body:" the STARTTLS sender leaves the bare
// text: a mail refused before connecting, and a QUIT refused after the mail
// was accepted (which still answers True).
TEST(SmtpSenderText, TheStartTlsSenderLeavesTheBareTextWherePlainWritesBody)
{
    SmtpServerOptions o;
    o.Tls = true;
    o.QuitCode = 421;
    SmtpServer server(o);
    ::setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
    const struct {
        const char* what;
        const char* receiver;
        bool answer;
    } cases[] = {
        {"refused before connecting", "a@example.test\r\nRCPT TO:<evil@example.test>", false},
        {"QUIT refused after the mail", "rcpt@example.test", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Sent plain = Send(server, 0, c.receiver);
        const Sent tls = Send(server, 1, c.receiver);
        EXPECT_EQ(plain.answer, c.answer);
        EXPECT_EQ(tls.answer, c.answer);
        ASSERT_EQ(plain.text.rfind("Body:", 0), 0u) << plain.text;
        EXPECT_EQ(tls.text, plain.text.substr(5));
    }
    EXPECT_TRUE(Contains(Send(server, 1, "rcpt@example.test").text, "421"));
    ::unsetenv("SSL_CERT_FILE");
}

// "250-AUTH=LOGIN", the form of the extension older servers send, offers
// LOGIN as well.
TEST(SmtpSenderText, AServerListingAuthEqualsLoginGetsTheLogin)
{
    SmtpServerOptions o;
    o.Auth = true;
    o.AuthEquals = true;
    o.User = "mailer";
    o.Password = "pw";
    SmtpServer server(o);
    TestMail t(server.Host(), server.Port());
    t.mail.SetUserAccount("mailer");
    t.mail.SetUserPassword("pw");
    EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail)) << t.mail.GetErrorText();
    const auto logins = server.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].Mechanism, "LOGIN");
    EXPECT_TRUE(logins[0].Ok);
    ASSERT_EQ(server.Mails().size(), 1u);
    EXPECT_EQ(server.Mails()[0].Login, "mailer");
}
