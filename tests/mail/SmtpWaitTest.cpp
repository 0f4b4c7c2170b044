// How the SMTP session waits: a command goes out at once (no wait for a
// socket that can take it), and a wait is one poll call, with no poller made
// and closed each time. Seen by watching this program's calls of poll and
// epoll_create while one mail is sent to the real test server.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/epoll.h>

#include <atomic>

#include "Mail/Class/UCatalogueMails_72.h"
#include "tests/mail/SmtpTestMail.h"
#include "tests/support/SmtpServer.h"

namespace {

std::atomic<bool> gWatching{false};
std::atomic<int> gWritableWaits{0}, gReadableWaits{0}, gPollersMade{0};

template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// This program's own definitions come first for every library it loads;
// each passes the call on to the next one.
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    static const auto next = Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    if (gWatching) {
        for (nfds_t i = 0; i < count; ++i) ++((fds[i].events & POLLOUT) ? gWritableWaits : gReadableWaits);
    }
    return next(fds, count, timeout);
}

extern "C" int epoll_create(int size)
{
    static const auto next = Next<int (*)(int)>("epoll_create");
    if (gWatching) ++gPollersMade;
    return next(size);
}

extern "C" int epoll_create1(int flags)
{
    static const auto next = Next<int (*)(int)>("epoll_create1");
    if (gWatching) ++gPollersMade;
    return next(flags);
}

TEST(SmtpWaits, CommandsGoOutWithoutWaitingAndEachWaitIsOnePoll)
{
    SmtpServer server;
    TestMail t(server.Host(), server.Port());
    t.mail.SetReceiver("first@example.test;second@example.test");
    gWatching = true;
    const bool sent = MailsCatalogue()->SendMail(t.mail);
    gWatching = false;
    EXPECT_TRUE(sent) << t.mail.GetErrorText();
    EXPECT_EQ(gPollersMade, 0);
    // The connect's wait alone: every command was taken at once.
    EXPECT_LE(gWritableWaits, 1);
    // The answers were waited for: greeting, EHLO, RSET, MAIL, two RCPT,
    // DATA, the message and QUIT.
    EXPECT_GE(gReadableWaits, 9);
}
