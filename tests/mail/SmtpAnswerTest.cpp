// Servers that answer without end or too slowly: every answer, the TLS
// handshake included, must come whole within one deadline and hold at most
// 64 KiB, or the sending fails and the connection is dropped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Mail/Class/SmtpSession.h"
#include "Mail/Class/UCatalogueMails_72.h"
#include "tests/mail/SmtpTestMail.h"
#include "tests/support/SmtpServer.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SmtpAnswer : public ::testing::Test {
protected:
    // A short answer wait, so that a slow server is given up quickly.
    void SetUp() override { SetSmtpAnswerTimeout(Poco::Timespan(1, 0)); }
    void TearDown() override { SetSmtpAnswerTimeout(Poco::Timespan(60, 0)); }

    // One mail to the server; the answer is False and the text is returned.
    std::string FailedSending(const SmtpServer& server, int ssl)
    {
        TestMail t(ssl == 1 ? "localhost" : server.Host(), server.Port(), ssl);
        EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail));
        return t.mail.GetErrorText();
    }
};

}  // namespace

// 64 MiB of "220-" lines: the greeting is given up past 64 KiB.
TEST_F(SmtpAnswer, AnAnswerOver64KiBFailsTheSending)
{
    SmtpServerOptions o;
    o.Misbehave = "endless-greeting";
    SmtpServer server(o);
    const std::string text = FailedSending(server, 0);
    EXPECT_EQ(text.rfind("Send:", 0), 0u) << text;
    EXPECT_TRUE(Contains(text, "over 65536 bytes")) << text;
}

// A piece every 0.2 s, each well within the 1 s wait, 100 of them: one
// deadline for the whole answer gives up after a handful; a wait per piece
// would take them all.
TEST_F(SmtpAnswer, ASlowHandshakeOrTlsAnswerHasOneDeadline)
{
    for (const char* script : {"slow-handshake", "slow-tls-answer"}) {
        SCOPED_TRACE(script);
        SmtpServerOptions o;
        o.Misbehave = script;
        SmtpServer server(o);
        if (std::string(script) == "slow-tls-answer") ::setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
        const std::string text = FailedSending(server, 1);
        EXPECT_TRUE(Contains(text, "Timeout")) << text;
        EXPECT_LT(server.MisbehaveUnits(), 50);
        ::unsetenv("SSL_CERT_FILE");
    }
}
