// The SMTP dialogue with and without PIPELINING offered: the same answer,
// the same error text and the same commands in the same order (the grouped
// envelope may carry recipients that the one-by-one dialogue would not have
// sent; the RSET after the refusal then ends the transaction). Against the
// real aiosmtpd test server on loopback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Mail/Class/UCatalogueMails_72.h"
#include "tests/mail/SmtpTestMail.h"
#include "tests/support/SmtpServer.h"

namespace {

using Names = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct DialogueCase {
    const char* what;
    const char* receiver;
    void (*arrange)(SmtpServerOptions&);
    bool sent;
    const char* text;   // a part of the error text ("" for none at all)
    Names oneByOne;     // the commands the server sees
    Names grouped;      // the same with PIPELINING; empty: as oneByOne
    std::size_t mails;  // mails the server took
};

struct Outcome {
    bool sent = false;
    std::string text;
    std::vector<SmtpCommand> commands;
    std::size_t mails = 0;
};

Outcome Send(const DialogueCase& c, bool pipelining)
{
    SmtpServerOptions o;
    o.Pipelining = pipelining;
    if (c.arrange) c.arrange(o);
    SmtpServer server(o);
    const int ssl = o.Tls ? 1 : 0;
    if (o.Tls) ::setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
    TestMail t(o.Tls ? "localhost" : server.Host(), server.Port(), ssl);
    t.mail.SetReceiver(c.receiver);
    if (o.Auth) {
        t.mail.SetUserAccount("mailer");
        t.mail.SetUserPassword("pw");
    }
    Outcome out;
    out.sent = MailsCatalogue()->SendMail(t.mail);
    out.text = t.mail.GetErrorText();
    out.commands = server.Commands();
    out.mails = server.Mails().size();
    ::unsetenv("SSL_CERT_FILE");
    return out;
}

Names NamesOf(const std::vector<SmtpCommand>& commands)
{
    Names n;
    for (const auto& c : commands) n.push_back(c.Cmd);
    return n;
}

}  // namespace

TEST(SmtpDialogue, SameOutcomeTextAndCommandsWithAndWithoutPipelining)
{
    const char* two = "first@example.test;second@example.test";
    const DialogueCase cases[] = {
        {"accepted", two, nullptr, true, "", {"EHLO", "RSET", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"}, {}, 1},
        {"first recipient refused", two, [](SmtpServerOptions& o) { o.RefuseRcpt = {"first@example.test"}; },
         false, "Recipient rejected: <first@example.test>: 550 5.1.1",
         {"EHLO", "RSET", "MAIL", "RCPT", "RSET", "QUIT"},
         {"EHLO", "RSET", "MAIL", "RCPT", "RCPT", "RSET", "QUIT"}, 0},
        {"second recipient refused", two, [](SmtpServerOptions& o) { o.RefuseRcpt = {"second@example.test"}; },
         false, "Recipient rejected: <second@example.test>: 550 5.1.1",
         {"EHLO", "RSET", "MAIL", "RCPT", "RCPT", "RSET", "QUIT"}, {}, 0},
        {"MAIL FROM refused", two, [](SmtpServerOptions& o) { o.RefuseMail = true; }, false,
         "550 5.7.1 Sender refused", {"EHLO", "RSET", "MAIL", "QUIT"}, {"EHLO", "RSET", "MAIL", "RCPT", "RCPT", "QUIT"},
         0},
        {"DATA refused", "rcpt@example.test", [](SmtpServerOptions& o) { o.RefuseData = true; }, false,
         "554 5.5.1", {"EHLO", "RSET", "MAIL", "RCPT", "DATA", "RSET", "QUIT"}, {}, 0},
        {"final dot refused", "rcpt@example.test", [](SmtpServerOptions& o) { o.RefuseMessage = true; }, false,
         "554 5.6.0 Message refused", {"EHLO", "RSET", "MAIL", "RCPT", "DATA", "RSET", "QUIT"}, {}, 0},
        {"answers in pieces", two, [](SmtpServerOptions& o) { o.SplitAnswers = true; }, true, "",
         {"EHLO", "RSET", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"}, {}, 1},
        {"STARTTLS and login", "rcpt@example.test",
         [](SmtpServerOptions& o) {
             o.Tls = true;
             o.Auth = true;
         },
         true, "", {"EHLO", "STARTTLS", "EHLO", "AUTH", "RSET", "MAIL", "RCPT", "DATA", "QUIT"}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome one = Send(c, false);
        const Outcome grouped = Send(c, true);
        for (const Outcome* o : {&one, &grouped}) {
            const bool pipelined = o == &grouped;
            SCOPED_TRACE(pipelined ? "PIPELINING offered" : "no PIPELINING");
            EXPECT_EQ(o->sent, c.sent) << o->text;
            if (*c.text) {
                EXPECT_EQ(o->text.rfind("Send:", 0), 0u) << o->text;
                EXPECT_TRUE(Contains(o->text, c.text)) << o->text;
            } else {
                EXPECT_EQ(o->text, "");
            }
            EXPECT_EQ(NamesOf(o->commands), pipelined && !c.grouped.empty() ? c.grouped : c.oneByOne);
            EXPECT_EQ(o->mails, c.mails);
            // Grouped: RSET and MAIL FROM came with the commands after them
            // in one write. One by one: no command ever came with another.
            for (std::size_t i = 0; i < o->commands.size(); ++i) {
                const auto& cmd = o->commands[i];
                const bool grouped = cmd.Cmd == "MAIL" || (cmd.Cmd == "RSET" && i + 1 < o->commands.size() &&
                                                           o->commands[i + 1].Cmd == "MAIL");
                if (grouped) {
                    EXPECT_EQ(cmd.Queued, pipelined) << cmd.Cmd;
                } else if (cmd.Cmd != "RCPT" || !pipelined) {
                    EXPECT_FALSE(cmd.Queued) << cmd.Cmd;
                }
            }
        }
        EXPECT_EQ(one.text, grouped.text);
    }
}
