/*
 * Runs a function in a forked child that has its own user and network namespaces and hands its
 * result back through a pipe. The child maps the caller's uid and gid to root and brings the
 * loopback interface up. It then runs the work and writes the returned text, or an exception's
 * message, before exiting. The parent reads to end of file and reaps the child. Exit code 2 marks
 * a namespace setup failure and yields std::nullopt.
 */
#include "tests/support/OwnNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

namespace {

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// In the child: the namespaces, this user as their root, loopback up.
bool EnterOwnNetwork()
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // Without privilege, the kernel accepts a gid_map only after setgroups is denied. The result
    // of this write is not checked.
    WriteFile("/proc/self/setgroups", "deny");
    // For uid 1000 this maps id 0 inside to id 1000 outside, a range of one id.
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return false;
    if (!WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // This keeps the flags read above and adds up and running.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return up;
}

}  // namespace

std::optional<std::string> RunInOwnNetwork(const std::function<std::string()>& work)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    // stdio is flushed first so buffered output is not written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(out[0]);
        // _exit skips the parent's atexit handlers and static destructors in the child.
        if (!EnterOwnNetwork()) ::_exit(2);
        std::string text;
        try {
            text = work();
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "unknown exception";
        }
        std::size_t off = 0;
        while (off < text.size()) {
            const ssize_t n = ::write(out[1], text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // Exit code 2 from setup, or a child ended by a signal, gives std::nullopt. An exception in
    // work is not told apart from a normal return, because its message comes back as the text.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
    return text;
}
