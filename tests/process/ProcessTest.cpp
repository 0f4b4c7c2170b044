// The programs the services start, and how the services' programs end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/process/ChildWait.h"
#include "platform/process/ProgramEnd.h"
#include "platform/process/SpawnAttributes.h"

extern char** environ;

namespace {

std::string ReadAll(int fd)
{
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// The field ("SigBlk", "SigIgn") of a /proc/<pid>/status text, as a number.
unsigned long long SignalField(const std::string& status, const std::string& field)
{
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return ~0ull;
}

// An object whose destructor writes to the descriptor: a static one shows
// whether static destructors ran.
struct Witness {
    int fd = -1;
    ~Witness()
    {
        if (fd >= 0 && ::write(fd, "destructor\n", 11) < 0) {
        }
    }
};

}  // namespace

// The standard signals the starting thread blocks or the process ignores do
// not reach the child (cat keeps what it was started with).
TEST(CleanSpawn, TheChildStartsWithNoSignalBlockedOrIgnored)
{
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&blocked, s);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const auto pipeBefore = std::signal(SIGPIPE, SIG_IGN);
    const auto quitBefore = std::signal(SIGQUIT, SIG_IGN);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    const TCleanSpawnAttributes attr;
    char cat[] = "/bin/cat", path[] = "/proc/self/status";
    char* argv[] = {cat, path, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, cat, &files, attr.Get(), argv, environ);
    posix_spawn_file_actions_destroy(&files);
    std::signal(SIGQUIT, quitBefore);
    std::signal(SIGPIPE, pipeBefore);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(out[1]);
    ASSERT_EQ(rc, 0);
    const std::string status = ReadAll(out[0]);
    ::close(out[0]);
    int wait = 0;
    ::waitpid(pid, &wait, 0);

    // Signals 1 to 31; the C library keeps real-time signals of its own.
    EXPECT_EQ(SignalField(status, "SigBlk") & 0x7FFFFFFFull, 0ull) << status;
    EXPECT_EQ(SignalField(status, "SigIgn") & 0x7FFFFFFFull, 0ull) << status;
}

TEST(ChildWait, AnEndedChildIsReapedAndARunningOneOutlivesTheDeadline)
{
    const auto now = std::chrono::steady_clock::now;
    pid_t quick = ::fork();
    if (quick == 0) ::_exit(3);
    int status = 0;
    ASSERT_TRUE(WaitChildUntil(quick, status, now() + std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    pid_t slow = ::fork();
    if (slow == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_FALSE(WaitChildUntil(slow, status, now() + std::chrono::milliseconds(100)));
    EXPECT_EQ(::kill(slow, 0), 0) << "still there";
    ::kill(slow, SIGKILL);
    ASSERT_TRUE(WaitChildUntil(slow, status, now() + std::chrono::seconds(30)));
    EXPECT_TRUE(WIFSIGNALED(status));
}

// The end of a program: what it wrote is out, the exit code is kept, and no
// static destructor or exit handler runs.
TEST(ProgramEnd, FlushesAndEndsWithoutStaticDestructors)
{
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        static Witness witness;
        witness.fd = out[1];
        std::atexit([] { std::fputs("exit handler\n", stdout); });
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        std::fputs("buffered\n", stdout);
        EndProgram(7);
    }
    ::close(out[1]);
    const std::string text = ReadAll(out[0]);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(text, "buffered\n");
}
