// Protocol 0: the local mail system, with msmtp as the sendmail program
// relaying to a real SMTP server on loopback.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>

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

// The local mail program's message has the same headers: within 78
// characters a line (76 with an encoded word), read back as they stand by
// both readers.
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
    for (const auto& s : EncodedWordNames()) cases.push_back({s.what, s.subject, "one@example.test", {"one@example.test"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LocalMail m;
        m.mail.SetSubject(c.subject);
        m.mail.SetReceiver(c.receiver);
        const std::size_t before = server.Mails().size();
        EXPECT_TRUE(MailsCatalogue()->SendMail(m.mail));
        const auto mails = server.Mails();
        if (mails.size() != before + 1) {
            ADD_FAILURE() << "the mail did not arrive";
            continue;
        }
        EXPECT_EQ(mails.back().Rcpt, c.to);
        ExpectReadBackAsSent(mails.back().Data, c.subject, c.to, c.what);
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

namespace {

// A mail program of the test's own in a fresh folder: a script for the
// interpreter, which finds the folder in its environment as MAILPROG_DIR and
// msmtp for the given relay as MAILPROG_RELAY.
struct ScriptedMailProgram {
    std::string dir = MakeTempDir("quorin-mailprog");

    ScriptedMailProgram(const std::string& interpreter, const std::string& script, const std::string& relay)
    {
        const std::string path = dir + "/sendmail";
        std::ofstream(path) << "#!" << interpreter << "\n" << script;
        ::chmod(path.c_str(), 0700);
        ::setenv("QUORIN_SENDMAIL", path.c_str(), 1);
        ::setenv("MAILPROG_DIR", dir.c_str(), 1);
        ::setenv("MAILPROG_RELAY", relay.c_str(), 1);
    }
    ~ScriptedMailProgram()
    {
        ::unsetenv("QUORIN_SENDMAIL");
        ::unsetenv("MAILPROG_DIR");
        ::unsetenv("MAILPROG_RELAY");
        RemoveTree(dir);
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Which of the signals are in a signal set field of /proc/<pid>/status
// ("SigBlk", "SigIgn") in a copy of that file, as the field's bits.
unsigned long SignalsIn(const std::string& status, const std::string& field, std::initializer_list<int> signals)
{
    unsigned long wanted = 0;
    for (int s : signals) wanted |= 1ul << (s - 1);
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1), nullptr, 16) & wanted;
    return wanted;
}

bool ProcessGone(const std::string& pidText)
{
    const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// The service's thread blocks the control signals and the process ignores
// SIGPIPE: the mail program must not inherit either, or it could not be
// stopped.
TEST(MapiSend, TheMailProgramStartsWithNoSignalBlockedOrIgnored)
{
    SmtpServer server;
    MsmtpRelay relay(server.Host(), server.Port());
    // Perl, unlike the shell, keeps the signal mask it was started with.
    ScriptedMailProgram program("/usr/bin/perl",
                                "open(my $in, '<', '/proc/self/status');\n"
                                "open(my $out, '>', \"$ENV{MAILPROG_DIR}/status\");\n"
                                "print {$out} <$in>;\nclose($out);\n"
                                "exec($ENV{MAILPROG_RELAY}, @ARGV);\n",
                                relay.Program());

    sigset_t control, previous;
    sigemptyset(&control);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&control, s);
    ::pthread_sigmask(SIG_BLOCK, &control, &previous);
    const auto pipeBefore = std::signal(SIGPIPE, SIG_IGN);
    LocalMail m;
    const bool sent = MailsCatalogue()->SendMail(m.mail);
    std::signal(SIGPIPE, pipeBefore);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    EXPECT_TRUE(sent);
    EXPECT_EQ(server.Mails().size(), 1u);
    const std::string status = program.Read("status");
    // (Perl ignores SIGFPE for itself: only the service's own are looked at.)
    EXPECT_EQ(SignalsIn(status, "SigBlk", {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE}), 0ul);
    EXPECT_EQ(SignalsIn(status, "SigIgn", {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE}), 0ul);
}

// A mail program that does not end is killed, with what it started, once the
// time-out has passed, and the mail counts as not sent: one that never reads
// a long message, and one that reads it and then waits on a helper.
TEST(MapiSend, AMailProgramThatDoesNotEndIsKilledAndTheMailIsNotSent)
{
    SetMailProgramTimeout(std::chrono::milliseconds(500));
    const struct {
        const char* name;
        const char* script;
        std::size_t bodySize;
    } cases[] = {
        {"never reads", "echo $$ > $MAILPROG_DIR/pid\nexec sleep 600\n", 4u << 20},
        {"hangs after reading",
         "echo $$ > $MAILPROG_DIR/pid\ncat > /dev/null\nsleep 600 &\necho $! > $MAILPROG_DIR/helper\nwait\n", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMailProgram program("/bin/sh", c.script, "/bin/false");
        LocalMail m;
        m.body.SetText(std::string(c.bodySize, 'x'));
        EXPECT_FALSE(MailsCatalogue()->SendMail(m.mail));
        EXPECT_EQ(m.mail.GetErrorText(), "");
        EXPECT_TRUE(ProcessGone(program.Read("pid")));
        const std::string helper = program.Read("helper");
        if (!helper.empty()) {
            // The group was killed at once; its orphaned helper is reaped by init.
            for (int i = 0; i < 500 && !ProcessGone(helper); ++i) ::usleep(10000);
            EXPECT_TRUE(ProcessGone(helper));
        }
    }
    SetMailProgramTimeout(std::chrono::minutes(2));
}
