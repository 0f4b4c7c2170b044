// SMTP sending against a real aiosmtpd server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "Mail/Class/SmtpSession.h"
#include "Mail/Class/UCatalogueMails_72.h"
#include "tests/mail/HeaderReadBack.h"
#include "tests/mail/LongHeaderCases.h"
#include "tests/mail/SmtpTestMail.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/SmtpServer.h"

namespace {

// Takes part as a plain substring, so a check passes wherever in the text it appears, including a
// body or an encoded header.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts exact matches only: an entry must equal x whole, so "AUTH" does not count "EHLO" or a
// command that merely holds those letters.
std::size_t CountOf(const std::vector<std::string>& v, const std::string& x)
{
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), x));
}

// Keeps the header block up to and including the CRLF that ends its last line, so checks on it
// cannot match the body; if the data holds no blank line, npos + 2 wraps round to 1 and only the
// first character comes back.
std::string Headers(const std::string& data) { return data.substr(0, data.find("\r\n\r\n") + 2); }

class SmtpSend : public ::testing::Test {
protected:
    // The third argument 1 lets each call replace the CA file an earlier test or case put there,
    // since the variable is not cleared between tests.
    void TrustCa(const SmtpServer& s) { ::setenv("SSL_CERT_FILE", s.CaFile().c_str(), 1); }
};

}  // namespace

// The quoted display name holds a comma, and receivers are split on semicolons, so the envelope
// must get exactly two bare addresses. The body's lone "." and ".hidden" lines would end or
// shorten DATA if sent unstuffed; the server hands them back unstuffed, so they must arrive as
// written.
TEST_F(SmtpSend, PlainMailArrivesWithEnvelopeHeadersAndBody)
{
    SmtpServer server;
    TestMail t(server.Host(), server.Port());
    t.mail.SetReceiver("\"Doe, John\" <jd@example.test>; other@example.test");
    t.body.SetText("Hello,\n.\n.hidden\nlast");

    EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail));
    EXPECT_EQ(t.mail.GetErrorText(), "");

    const auto mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].From, "sender@quorin.test");
    EXPECT_EQ(mails[0].Rcpt, (std::vector<std::string>{"jd@example.test", "other@example.test"}));
    EXPECT_FALSE(mails[0].Tls);
    // Header checks run on this block alone, so a match inside the body or a MIME part cannot pass
    // them.
    const std::string h = Headers(mails[0].Data);
    EXPECT_TRUE(Contains(h, "From: \"Quorin Sender\" <sender@quorin.test>\r\n")) << h;
    EXPECT_TRUE(Contains(h, "Reply-To: \"Quorin Sender\" <sender@quorin.test>\r\n")) << h;
    EXPECT_TRUE(Contains(h, "To: jd@example.test, other@example.test\r\n")) << h;
    EXPECT_TRUE(Contains(h, "Subject: Test subject\r\n")) << h;
    // Only the Message-ID's domain and closing bracket are pinned; the rest of the ID is left
    // unchecked.
    EXPECT_TRUE(Contains(h, "@quorin.test>\r\n")) << h;   // Message-ID
    EXPECT_TRUE(Contains(h, "Content-Type: multipart/alternative; boundary=")) << h;
    // Looked for in the whole data, not in h, because this Content-Type belongs to the text part
    // below the top headers.
    EXPECT_TRUE(Contains(mails[0].Data, "Content-Type: text/plain; charset=us-ascii\r\n"));
    // The LF line ends have become CRLF, the dot lines survive unchanged, and the text is followed
    // directly by the next boundary line, which starts with "--".
    EXPECT_TRUE(Contains(mails[0].Data, "\r\n\r\nHello,\r\n.\r\n.hidden\r\nlast\r\n--")) << mails[0].Data;

    const auto names = server.CommandNames();
    // RSET always comes before MAIL, even on a fresh connection.
    EXPECT_EQ(names, (std::vector<std::string>{"EHLO", "RSET", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"}));
}

TEST_F(SmtpSend, StartTlsMailWithLoginArrivesEncrypted)
{
    SmtpServerOptions o;
    o.Tls = true;
    o.Auth = true;
    o.User = "mailer";
    o.Password = "s3cret pw";
    SmtpServer server(o);
    TrustCa(server);
    // Connects by the name "localhost" rather than server.Host(), so the name can be checked
    // against the server's certificate.
    TestMail t("localhost", server.Port(), 1);
    t.mail.SetUserAccount("mailer");
    t.mail.SetUserPassword("s3cret pw");
    // Format 1 is the one whose part goes out as text/html in quoted-printable, as the checks
    // below require.
    t.mail.SetFormat(1);
    t.mail.SetSubject("Caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9");
    // Split into two literals because "\x9Fe" would be read as a single hex escape; the bytes are
    // UTF-8 for u-umlaut and sharp s.
    t.body.SetText("<p>Gr\xC3\xBC\xC3\x9F" "e</p>");

    EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail)) << t.mail.GetErrorText();
    EXPECT_EQ(t.mail.GetErrorText(), "");

    const auto mails = server.Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].Tls);
    EXPECT_EQ(mails[0].Login, "mailer");
    EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"rcpt@example.test"});
    EXPECT_TRUE(Contains(mails[0].Data, "Subject: =?UTF-8?B?")) << mails[0].Data;
    EXPECT_TRUE(Contains(mails[0].Data, "Content-Type: text/html; charset=UTF-8\r\n"));
    EXPECT_TRUE(Contains(mails[0].Data, "Content-Transfer-Encoding: quoted-printable\r\n"));
    // Worked example: u-umlaut is bytes C3 BC and sharp s is C3 9F, so each byte becomes =XX and
    // "Grüße" becomes Gr=C3=BC=C3=9Fe.
    EXPECT_TRUE(Contains(mails[0].Data, "<p>Gr=C3=BC=C3=9Fe</p>"));

    const auto logins = server.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].Mechanism, "LOGIN");
    EXPECT_TRUE(logins[0].Ok && logins[0].Tls);
    EXPECT_EQ(server.CommandNames(),
              (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO", "AUTH", "RSET", "MAIL", "RCPT", "DATA", "QUIT"}));
    // Only the first EHLO and STARTTLS itself go in clear; every later command, including the
    // second EHLO and AUTH, must have come over TLS.
    for (const auto& c : server.Commands()) {
        if (c.Cmd != "EHLO" && c.Cmd != "STARTTLS") {
            EXPECT_TRUE(c.Tls) << c.Cmd;
        }
    }
}

// Port 0 or negative gives 25; 465 gives 25 for the STARTTLS sender only.
// Servers on those ports need a network of the test's own when it does not
// run as root (in the namespaces it is root).
TEST_F(SmtpSend, PortRules)
{
    // Returns one line per failing case, empty when all pass; when the ports cannot be bound it
    // returns a single line, which fails the final check.
    const auto cases = [] {
        if (!SmtpServer::CanBindPrivilegedPorts()) return std::string("cannot listen on ports 25, 465 and 587");
        struct Case {
            int ssl;
            int port;
            int expected;
        } cases[] = {{1, 587, 587}, {1, 465, 25}, {0, 465, 465}, {0, 0, 25}, {2, -3, 25}};
        std::string out;
        for (const auto& c : cases) {
            SmtpServerOptions o;
            // Each case gets a fresh loopback address, and the certificate is issued for that
            // address, so the STARTTLS sender's name check passes when it connects by it.
            o.Bind = SmtpServer::RandomLoopbackAddress();
            // The server listens only on the expected port, so a mail arrives only when the sender
            // chose that port.
            o.Port = c.expected;
            o.Tls = c.ssl == 1;
            o.CertName = o.Bind;
            SmtpServer server(o);
            if (o.Tls) ::setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
            TestMail t(o.Bind, c.port, c.ssl);
            const std::string which = "ssl " + std::to_string(c.ssl) + " port " + std::to_string(c.port) + ": ";
            if (!MailsCatalogue()->SendMail(t.mail)) out += which + "not sent: " + t.mail.GetErrorText() + "\n";
            const auto mails = server.Mails();
            // Counts other than one mean the sender reached no server or sent twice; a single mail
            // is then checked for its port and for TLS matching ssl 1.
            if (mails.size() != 1u)
                out += which + std::to_string(mails.size()) + " mails\n";
            else if (mails[0].Port != c.expected || mails[0].Tls != (c.ssl == 1))
                out += which + "arrived on " + std::to_string(mails[0].Port) + (mails[0].Tls ? " with" : " without")
                       + " TLS\n";
        }
        return out;
    };
    // Runs the cases in a network of their own first; an empty result there means no such network
    // could be made.
    auto failures = RunInOwnNetwork(cases);
    if (!failures) {
        if (!SmtpServer::CanBindPrivilegedPorts())
            GTEST_SKIP() << "needs to listen on ports 25, 465 and 587: neither root nor namespaces";
        // Without that network the cases run here, which only works when this process can bind
        // ports below 1024 itself.
        failures = cases();
    }
    EXPECT_EQ(*failures, "");
}

TEST_F(SmtpSend, StartTlsFailuresStopBeforeLoginAndMail)
{
    struct Case {
        const char* what;
        bool tls;
        const char* certName;
        bool untrusted;
        const char* reason;
    } cases[] = {
        {"no STARTTLS offered", false, "localhost", false, "does not offer STARTTLS"},
        {"certificate for another name", true, "other.example.test", false, "mismatch"},
        {"certificate from an unknown CA", true, "localhost", true, "local issuer"},
    };
    for (const auto& c : cases) {
        SmtpServerOptions o;
        o.Tls = c.tls;
        o.CertName = c.certName;
        o.Untrusted = c.untrusted;
        o.Auth = true;
        SmtpServer server(o);
        TrustCa(server);   // with no STARTTLS there is no CA file: nothing can be trusted then
        TestMail t("localhost", server.Port(), 1);
        t.mail.SetUserAccount("mailer");
        t.mail.SetUserPassword("pw");
        EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail)) << c.what;
        // Each reason is a fragment of the TLS library's or the sender's text, matched anywhere in
        // the error.
        EXPECT_TRUE(Contains(t.mail.GetErrorText(), c.reason)) << c.what << ": " << t.mail.GetErrorText();
        // The plain sender's failures start with "Send:"; the STARTTLS sender's must not.
        EXPECT_NE(t.mail.GetErrorText().rfind("Send:", 0), 0u) << "the STARTTLS sender adds no prefix";
        const auto names = server.CommandNames();
        // Neither credentials nor envelope may reach a server whose STARTTLS step failed, so AUTH,
        // MAIL and RCPT must be absent, not just refused.
        EXPECT_EQ(CountOf(names, "AUTH") + CountOf(names, "MAIL") + CountOf(names, "RCPT"), 0u) << c.what;
        EXPECT_TRUE(server.Mails().empty());
        EXPECT_TRUE(server.Logins().empty());
    }
}

TEST_F(SmtpSend, NoAuthWithoutPasswordAccountOrLoginMechanism)
{
    struct Case {
        const char* account;
        const char* password;
        bool plainOnly;
    } cases[] = {{"mailer", "", false}, {"", "pw", false}, {"mailer", "pw", true}};
    for (const auto& c : cases) {
        SmtpServerOptions o;
        // The third case turns off the LOGIN offer, so only the PLAIN-only advertisement remains.
        o.Auth = !c.plainOnly;
        o.PlainOnly = c.plainOnly;
        SmtpServer server(o);
        TestMail t(server.Host(), server.Port());
        t.mail.SetUserAccount(c.account);
        t.mail.SetUserPassword(c.password);
        EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail)) << t.mail.GetErrorText();
        EXPECT_EQ(CountOf(server.CommandNames(), "AUTH"), 0u) << c.account << "/" << c.password;
        EXPECT_EQ(server.Mails().size(), 1u);
    }
}

TEST_F(SmtpSend, RefusedLoginFailsBeforeTheMail)
{
    SmtpServerOptions o;
    o.Auth = true;
    o.User = "mailer";
    o.Password = "right";
    SmtpServer server(o);
    TestMail t(server.Host(), server.Port());
    t.mail.SetUserAccount("mailer");
    t.mail.SetUserPassword("wrong");
    EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail));
    EXPECT_EQ(t.mail.GetErrorText().rfind("Send:", 0), 0u) << t.mail.GetErrorText();
    EXPECT_TRUE(Contains(t.mail.GetErrorText(), "535")) << t.mail.GetErrorText();
    // The refused password must not be echoed into the error text.
    EXPECT_FALSE(Contains(t.mail.GetErrorText(), "wrong"));
    // The failed AUTH ends the dialogue: no RSET, MAIL or RCPT follow, only QUIT.
    EXPECT_EQ(server.CommandNames(), (std::vector<std::string>{"EHLO", "AUTH", "QUIT"}));
}

TEST_F(SmtpSend, RefusedSenderWithoutLoginFailsWithSendPrefix)
{
    SmtpServerOptions o;
    // The server offers only PLAIN, so the set credentials lead to no AUTH, and the first refusal
    // comes at MAIL FROM.
    o.PlainOnly = true;
    o.RefuseMail = true;
    SmtpServer server(o);
    TestMail t(server.Host(), server.Port());
    t.mail.SetUserAccount("mailer");
    t.mail.SetUserPassword("pw");
    EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail));
    EXPECT_EQ(t.mail.GetErrorText().rfind("Send:", 0), 0u) << t.mail.GetErrorText();
    EXPECT_TRUE(Contains(t.mail.GetErrorText(), "550 5.7.1 Sender refused")) << t.mail.GetErrorText();
    EXPECT_EQ(CountOf(server.CommandNames(), "AUTH"), 0u);
}

TEST_F(SmtpSend, RefusedSecondRecipientFailsTheMail)
{
    SmtpServerOptions o;
    o.RefuseRcpt = {"second@example.test"};
    SmtpServer server(o);
    TestMail t(server.Host(), server.Port());
    t.mail.SetReceiver("first@example.test;second@example.test");
    EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail));
    EXPECT_EQ(t.mail.GetErrorText().rfind("Send:", 0), 0u) << t.mail.GetErrorText();
    EXPECT_TRUE(Contains(t.mail.GetErrorText(), "second@example.test")) << t.mail.GetErrorText();
    EXPECT_TRUE(Contains(t.mail.GetErrorText(), "550 5.1.1")) << t.mail.GetErrorText();
    EXPECT_TRUE(server.Mails().empty());
    // The first recipient was accepted, yet no mail arrives; RSET ends the transaction before
    // QUIT.
    EXPECT_EQ(server.CommandNames(),
              (std::vector<std::string>{"EHLO", "RSET", "MAIL", "RCPT", "RCPT", "RSET", "QUIT"}));
}

TEST_F(SmtpSend, RefusedQuitAfterAFailureKeepsTheFirstText)
{
    SmtpServerOptions o;
    o.RefuseRcpt = {"rcpt@example.test"};
    // QUIT answered with 421 after an earlier failure must not replace the RCPT refusal's 550 in
    // the error text.
    o.QuitCode = 421;
    SmtpServer server(o);
    TestMail t(server.Host(), server.Port());
    EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail));
    EXPECT_EQ(t.mail.GetErrorText().rfind("Send:", 0), 0u) << t.mail.GetErrorText();
    EXPECT_TRUE(Contains(t.mail.GetErrorText(), "550")) << t.mail.GetErrorText();
    EXPECT_EQ(server.CommandNames().back(), "QUIT");
}

TEST_F(SmtpSend, RefusedQuitAfterAcceptedMailAnswersTrueWithBodyPrefix)
{
    SmtpServerOptions o;
    o.QuitCode = 421;
    SmtpServer server(o);
    TestMail t(server.Host(), server.Port());
    // The mail was already taken when QUIT was refused, so SendMail still answers true, but the
    // text records the 421 under the "Body:" prefix.
    EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail));
    EXPECT_EQ(t.mail.GetErrorText().rfind("Body:", 0), 0u) << t.mail.GetErrorText();
    EXPECT_TRUE(Contains(t.mail.GetErrorText(), "421")) << t.mail.GetErrorText();
    EXPECT_EQ(server.Mails().size(), 1u);
}

TEST_F(SmtpSend, RefusedConnectionAndSilentServerFailInTime)
{
    {
        // A closed port refuses at once, so the failure must come well within 10 s.
        TestMail t("127.0.0.1", SmtpServer::ClosedPort());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(t.mail.GetErrorText().rfind("Send:", 0), 0u) << t.mail.GetErrorText();
    }
    // The default wait for an answer is 60 s; it is cut to 1 s so the silent server fails quickly,
    // and set back to 60 s at the end. No ASSERT stands between, so the reset always runs.
    EXPECT_EQ(SmtpAnswerTimeout().totalSeconds(), 60);
    SetSmtpAnswerTimeout(Poco::Timespan(1, 0));
    SmtpServerOptions o;
    o.Silent = true;
    SmtpServer server(o);
    TestMail t(server.Host(), server.Port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(t.mail.GetErrorText().rfind("Send:", 0), 0u) << t.mail.GetErrorText();
    // "imeout" matches both "Timeout" and "timeout".
    EXPECT_TRUE(Contains(t.mail.GetErrorText(), "imeout")) << t.mail.GetErrorText();
    SetSmtpAnswerTimeout(Poco::Timespan(60, 0));
}

TEST_F(SmtpSend, OtherFormatSendsThePartWithoutContentTypeUnlessTheTextIsNotAscii)
{
    struct Case {
        const char* body;
        // An empty partType expects one Content-Type in all, the top multipart header; a non-empty
        // one expects two.
        const char* partType;   // "" for none: a part without one is read as US-ASCII
    } cases[] = {
        {"Hello,\nsecond line\n", ""},
        {"Gr\xC3\xBC\xC3\x9F" "e\n", "Content-Type: text/plain; charset=UTF-8\r\n"},
    };
    for (const auto& c : cases) {
        SmtpServer server;
        TestMail t(server.Host(), server.Port());
        t.mail.SetFormat(2);
        t.body.SetText(c.body);
        EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail)) << t.mail.GetErrorText();
        const auto mails = server.Mails();
        ASSERT_EQ(mails.size(), 1u);
        const std::string& d = mails[0].Data;
        std::size_t count = 0;
        for (std::size_t p = d.find("Content-Type:"); p != std::string::npos; p = d.find("Content-Type:", p + 1))
            ++count;
        EXPECT_EQ(count, *c.partType ? 2u : 1u) << d;
        EXPECT_TRUE(Contains(d, "Content-Type: multipart/alternative"));
        // The part starts after the first CRLF before "--", so part begins with the boundary line;
        // the line after it must start with partType.
        const std::string part = d.substr(d.find("\r\n--") + 2);
        // With an empty partType, zero characters are compared and the check always holds; the
        // count above carries that case.
        EXPECT_EQ(part.substr(part.find("\r\n") + 2, std::string(c.partType).size()), c.partType) << part;
    }
    // The default two-line body sent in format 2 must reach the server with CRLF line ends and no
    // header between the part's blank line and its text.
    SmtpServer server;
    TestMail t(server.Host(), server.Port());
    t.mail.SetFormat(2);
    EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail));
    ASSERT_EQ(server.Mails().size(), 1u);
    EXPECT_TRUE(Contains(server.Mails()[0].Data, "\r\n\r\nHello,\r\nsecond line\r\n"));
}

// Whatever the subject and the sender's name hold, the mail is taken, no
// header line passes 78 characters (76 with an encoded word), and two mail
// readers read them back as they stand, every encoded word decoding on its
// own.
TEST_F(SmtpSend, LongHeaderLinesAreFoldedAndReadBackWhole)
{
    using namespace longheaders;
    const std::string sender = "Quorin Sender <sender@quorin.test>";
    std::vector<std::string> many;
    const std::string manyReceivers = ManyReceivers(40, many);
    struct Case {
        std::string what;
        std::string subject;
        std::string sender;     // as in the row
        std::string read;       // the sender as readers read it back
        std::string receiver;
        std::vector<std::string> to;
        // When false, the From header is compared through WordsFrom instead of Python's parsed
        // From and Reply-To.
        bool pythonReadsName;   // else Python's name is checked by RFC 2047's rules only
    };
    // The first case stresses the To header with 40 recipients; the next three groups vary the
    // subject, then the sender's display name, then a name made of encoded-word text.
    std::vector<Case> all{{"40 recipients", "s", sender, sender, manyReceivers, many, true}};
    for (const auto& s : Subjects())
        all.push_back({s.what, s.subject, sender, sender, "rcpt@example.test", {"rcpt@example.test"}, true});
    for (const auto& n : DisplayNames())
        all.push_back({n.what, "s", n.row + " <ar@quorin.test>", n.name + " <ar@quorin.test>", "rcpt@example.test",
                       {"rcpt@example.test"}, true});
    for (const auto& n : EncodedWordNames())
        all.push_back({n.what, n.subject, n.subject + " <ew@quorin.test>", n.subject + " <ew@quorin.test>",
                       "rcpt@example.test", {"rcpt@example.test"}, false});

    // All cases share one server, so the mail count taken before sending identifies the new mail.
    SmtpServer server;
    for (const auto& c : all) {
        SCOPED_TRACE(c.what);
        TestMail t(server.Host(), server.Port());
        t.mail.SetSubject(c.subject);
        t.mail.SetSender(c.sender);
        t.mail.SetReceiver(c.receiver);
        const std::size_t before = server.Mails().size();
        EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail)) << t.mail.GetErrorText();
        const auto mails = server.Mails();
        // Without the new mail, mails.back() would be an earlier case's mail, so the read-back is
        // skipped.
        if (mails.size() != before + 1) {
            ADD_FAILURE() << "the mail did not arrive";
            continue;
        }
        const SmtpReceivedMail& m = mails.back();
        EXPECT_EQ(m.Rcpt, c.to);
        const readback::Headers h = ExpectReadBackAsSent(m.Data, c.subject, c.to, c.what);
        EXPECT_EQ(h.PerlFrom, std::vector<std::string>{c.read});
        EXPECT_EQ(h.PerlReplyTo, std::vector<std::string>{c.read});
        if (c.pythonReadsName) {
            EXPECT_EQ(h.From, std::vector<std::string>{c.read});
            EXPECT_EQ(h.ReplyTo, std::vector<std::string>{c.read});
        } else {
            EXPECT_EQ(h.WordsFrom, " " + c.read);
        }
    }
}

TEST_F(SmtpSend, AddressesWithoutDomainOrInOtherScriptsAreTheServersToJudge)
{
    SmtpServer server;
    {
        TestMail t(server.Host(), server.Port());
        // Neither sender nor receiver carries a domain; the sender passes them on and the server
        // accepts them.
        t.mail.SetSender("Post Master <postmaster>");
        t.mail.SetReceiver("postmaster");
        EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail)) << t.mail.GetErrorText();
        EXPECT_EQ(t.mail.GetErrorText(), "");
        const auto mails = server.Mails();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].From, "postmaster");
        EXPECT_EQ(mails[0].Rcpt, std::vector<std::string>{"postmaster"});
        EXPECT_EQ(mails[0].HeaderFrom, std::vector<std::string>{"Post Master <postmaster>"});
    }
    // This server takes ASCII only: its refusal is the failure's text.
    TestMail t(server.Host(), server.Port());
    // The domain holds a UTF-8 u-umlaut; the server refuses it, and the count stays at the one
    // mail from the first block.
    t.mail.SetReceiver("user@m\xC3\xBCller.test");
    EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail));
    EXPECT_EQ(t.mail.GetErrorText().rfind("Send:", 0), 0u) << t.mail.GetErrorText();
    EXPECT_TRUE(Contains(t.mail.GetErrorText(), "500 Error: strict ASCII mode")) << t.mail.GetErrorText();
    EXPECT_EQ(server.Mails().size(), 1u);
}

TEST_F(SmtpSend, HeloFallbackWhenEhloIsRefused)
{
    SmtpServerOptions o;
    // The server refuses EHLO, so the sender must retry with HELO and still deliver the mail.
    o.NoEhlo = true;
    SmtpServer server(o);
    TestMail t(server.Host(), server.Port());
    EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail)) << t.mail.GetErrorText();
    const auto names = server.CommandNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "EHLO");
    EXPECT_EQ(names[1], "HELO");
    EXPECT_EQ(server.Mails().size(), 1u);
}

TEST_F(SmtpSend, ProtocolChoiceWithoutSender)
{
    SmtpServer server;
    struct Case {
        int protocol;
        int ssl;
    } cases[] = {{2, 0}, {-1, 0}, {1, 3}, {1, -1}};
    for (const auto& c : cases) {
        TestMail t(server.Host(), server.Port(), c.ssl);
        t.mail.SetProtocol(c.protocol);
        EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail)) << c.protocol << "/" << c.ssl;
        EXPECT_EQ(t.mail.GetErrorText(), "");
    }
    EXPECT_TRUE(server.Commands().empty());
    // SSL 2 reaches the server and sends in clear, like SSL 0.
    TestMail t(server.Host(), server.Port(), 2);   // SSL 2 is plain SMTP
    EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail));
    ASSERT_EQ(server.Mails().size(), 1u);
    EXPECT_FALSE(server.Mails()[0].Tls);
}

TEST_F(SmtpSend, InvalidMailsAreRefusedBeforeConnecting)
{
    SmtpServer server;
    struct Case {
        const char* sender;
        const char* receiver;
        int portOffset;   // added to the server's port
    } cases[] = {
        {"sender@quorin.test", "a@example.test\r\nRCPT TO:<evil@example.test>", 0},
        {"sender@quorin.test>\r\nBcc: evil@example.test", "a@example.test", 0},
        {"sender@quorin.test", "a@example.test> NOTIFY=NEVER", 0},
        {"sender@quorin.test", "", 0},
        {"sender@quorin.test", "a@example.test", 65536},   // would wrap round to the server's port
    };
    // Each case is refused before connecting: CR/LF in either address, a ">" followed by
    // parameters, an empty receiver, or a port out of range. The text starts with "Body:" and
    // carries no CR or LF.
    for (const auto& c : cases) {
        TestMail t(server.Host(), server.Port() + c.portOffset);
        t.mail.SetSender(c.sender);
        t.mail.SetReceiver(c.receiver);
        EXPECT_FALSE(MailsCatalogue()->SendMail(t.mail));
        EXPECT_EQ(t.mail.GetErrorText().rfind("Body:", 0), 0u) << t.mail.GetErrorText();
        EXPECT_EQ(t.mail.GetErrorText().find_first_of("\r\n"), std::string::npos);
    }
    EXPECT_TRUE(server.Commands().empty());

    TestMail t(server.Host(), server.Port());
    // A CR/LF in the subject is not refused: each of CR and LF becomes a space, so "Hi\r\nBcc"
    // arrives as "Hi  Bcc" on one line, and no Bcc recipient is added to the envelope.
    t.mail.SetSubject("Hi\r\nBcc: evil@example.test");
    EXPECT_TRUE(MailsCatalogue()->SendMail(t.mail));
    ASSERT_EQ(server.Mails().size(), 1u);
    EXPECT_TRUE(Contains(server.Mails()[0].Data, "Subject: Hi  Bcc: evil@example.test\r\n"));
    EXPECT_EQ(server.Mails()[0].Rcpt, std::vector<std::string>{"rcpt@example.test"});
}
