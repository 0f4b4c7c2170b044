/*
 * Stands in for the system log: a Unix datagram socket in a temporary folder collects what child
 * programs send to /dev/log inside a mount namespace of their own. The constructor binds the
 * socket and starts a reader thread that parses each datagram with Parse and appends it under
 * mutex_. The same thread wakes WaitFor through arrived_. Run builds a DevLogMount in the parent,
 * forks, and in the child unshares the mounts, makes them private, applies the mount, redirects
 * the standard streams to files and execs the program. A step that fails in the child sends its
 * text back through a close-on-exec pipe. The destructor stops the reader through a self-pipe
 * before closing the socket and removing the folder.
 */
#include "tests/support/SyslogSink.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/ReadFile.h"
#include "tests/support/SmtpServer.h"

// Apply recreates Folder entries as empty folders and Node entries as empty files, then
// bind-mounts the host's entry over each. Link entries are recreated as symbolic links with the
// same target.
struct SyslogSink::DevLogMount::Entry {
  enum Kind { Folder, Link, Node } What;
  std::string Path;    // /dev/<name>
  std::string Source;  // the host's entry, through the open /dev; a link's target
};

// The moved-from object gets -1, so only one destructor closes the descriptor.
SyslogSink::DevLogMount::DevLogMount(DevLogMount&& o) noexcept
    : devFd_(o.devFd_), socket_(std::move(o.socket_)), entries_(std::move(o.entries_)) {
  o.devFd_ = -1;
}

SyslogSink::DevLogMount::~DevLogMount() {
  if (devFd_ >= 0) ::close(devFd_);
}

// The tmpfs hides the host's /dev. After that, the host's entries stay reachable only through
// devFd_, via the /proc/self/fd paths stored in each Source.
const char* SyslogSink::DevLogMount::Apply() const noexcept {
  if (devFd_ < 0) return "opening the host's /dev";
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) return "mounting a tmpfs on /dev";
  for (const Entry& e : entries_) {
    const char* path = e.Path.c_str();
    if (e.What == Entry::Link) {
      if (::symlink(e.Source.c_str(), path) != 0) return "linking an entry of /dev";
      continue;
    }
    if (e.What == Entry::Folder) {
      if (::mkdir(path, 0755) != 0) return "making a folder in /dev";
    } else {
      // Open to every user, as /dev/null is: a program run as another user
      // needs it when the bind below cannot be made.
      const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return "making an entry of /dev";
      ::fchmod(fd, 0666);
      ::close(fd);
    }
    // An entry that cannot be bound (a device the namespace may not reach)
    // is left as an empty stand-in: the programs under test need none of them.
    (void)::mount(e.Source.c_str(), path, nullptr, MS_BIND | MS_REC, nullptr);
  }
  // PrepareDevLog left "log" out of entries_, so O_EXCL succeeds. The empty file is the mount
  // point that the socket is bound onto.
  const int fd = ::open("/dev/log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return "making /dev/log";
  ::close(fd);
  if (::mount(socket_.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) return "binding the sink to /dev/log";
  return nullptr;
}

SyslogSink::SyslogSink() {
  dir_ = MakeTempDir("quorin-syslog-");
  // Every user may reach the socket: services log as their own user.
  ::chmod(dir_.c_str(), 0755);
  socketPath_ = dir_ + "/log";
  // A datagram socket delivers each syslog() call as one recv, which Collect parses as one line.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its NUL, so a path as long as the array or longer is refused.
  if (fd_ < 0 || socketPath_.size() >= sizeof addr.sun_path) {
    RemoveTree(dir_);
    throw std::runtime_error("cannot make the system log's stand-in socket");
  }
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  // Room for bursts: a sender blocks while the queue is full.
  const int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Mode 0666 on the socket file lets processes of any user connect and send.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(socketPath_.c_str(), 0666) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    ::close(fd_);
    RemoveTree(dir_);
    throw std::runtime_error(std::string("cannot bind the system log's stand-in socket: ") + std::strerror(errno));
  }
  // The thread starts last, once every member it reads has been set.
  reader_ = std::thread([this] { Collect(); });
}

SyslogSink::~SyslogSink() {
  (void)!::write(stopPipe_[1], "x", 1);
  reader_.join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::close(fd_);
  RemoveTree(dir_);
}

void SyslogSink::Collect() {
  // recv truncates a datagram longer than 64 KiB to this size.
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // Waits with no timeout. EINTR is retried, and any other poll error ends the thread.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents & POLLIN) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) {
        // Parsing happens outside the lock. Only the append and the wake-up hold the mutex.
        Line line = Parse(std::string(buf.data(), static_cast<size_t>(n)));
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        arrived_.notify_all();
      }
      // The stop is honoured only on a poll where the socket has nothing ready.
      continue;  // drain what came before a stop
    }
    if (p[1].revents) return;
  }
}

// Worked example: "<13>Jan  5 10:00:00 app[42]: hi\n" gives Priority 13, Tag "app", Pid 42 and
// Text "hi". Without a ": " the remainder becomes Text and Tag stays "".
SyslogSink::Line SyslogSink::Parse(const std::string& datagram) {
  Line line;
  line.Raw = datagram;
  std::string s = datagram;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  size_t pos = 0;
  if (!s.empty() && s[0] == '<') {
    const size_t close = s.find('>');
    if (close != std::string::npos) {
      // atoi stops at '>'. Without a '>', Priority stays -1 and the text is parsed from its start.
      line.Priority = std::atoi(s.c_str() + 1);
      pos = close + 1;
    }
  }
  // "Mmm dd hh:mm:ss " (the day padded with a blank).
  if (s.size() >= pos + 16 && s[pos + 3] == ' ' && s[pos + 9] == ':' && s[pos + 12] == ':' && s[pos + 15] == ' ')
    pos += 16;
  // Only the first ": " splits the tag from the text, so a later ": " stays in Text.
  const size_t colon = s.find(": ", pos);
  if (colon == std::string::npos) {
    line.Text = s.substr(pos);
    return line;
  }
  std::string tag = s.substr(pos, colon - pos);
  const size_t bracket = tag.find('[');
  // "[pid]" is cut only from a tag that ends in ']'. atol reads the digits after '['.
  if (bracket != std::string::npos && tag.back() == ']') {
    line.Pid = static_cast<pid_t>(std::atol(tag.c_str() + bracket + 1));
    tag.erase(bracket);
  }
  line.Tag = tag;
  line.Text = s.substr(colon + 2);
  return line;
}

// Runs in the parent before a fork, since it allocates. If /dev cannot be opened, devFd_ stays -1
// and Apply reports that first.
SyslogSink::DevLogMount SyslogSink::PrepareDevLog() const {
  DevLogMount m;
  m.socket_ = socketPath_;
  m.devFd_ = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (m.devFd_ < 0) return m;
  // The child inherits devFd_ across fork, so these paths still reach the host's entries after the
  // tmpfs covers /dev. O_CLOEXEC closes the descriptor at execve, after the mounts are made.
  const std::string through = "/proc/self/fd/" + std::to_string(m.devFd_) + "/";
  DIR* d = ::opendir("/dev");
  if (!d) return m;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "log") continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link show up as a link. An entry that vanishes in the meantime
    // is skipped.
    if (::fstatat(m.devFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DevLogMount::Entry entry{DevLogMount::Entry::Node, "/dev/" + name, through + name};
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlinkat writes no NUL, so only n bytes are taken.
      const ssize_t n = ::readlinkat(m.devFd_, name.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      entry = {DevLogMount::Entry::Link, "/dev/" + name, std::string(target, static_cast<size_t>(n))};
    } else if (S_ISDIR(st.st_mode)) {
      entry.What = DevLogMount::Entry::Folder;
    }
    m.entries_.push_back(std::move(entry));
  }
  ::closedir(d);
  return m;
}

SyslogSink::Result SyslogSink::Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   const std::string& input) {
  Result r;
  if (argv.empty()) return r;
  // The program as the given environment's PATH finds it.
  std::string exe = argv[0];
  // A bare name is looked up in env's PATH (the last PATH= wins), or in the default list when env
  // has none. Empty components are skipped. If nothing matches, exe stays the bare name, execve
  // fails, and the failure is reported through the pipe.
  if (exe.find('/') == std::string::npos) {
    std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (const auto& e : env)
      if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
    size_t start = 0;
    // The "<=" also tries the last component. For example, "/a:/b" tries "/a/exe" and then
    // "/b/exe".
    while (start <= path.size()) {
      const size_t end = std::min(path.find(':', start), path.size());
      const std::string candidate = path.substr(start, end - start) + "/" + exe;
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
        exe = candidate;
        break;
      }
      start = end + 1;
    }
  }
  const std::string base = MakeTempDir("quorin-syslog-run-");
  const std::string in = base + "/in", out = base + "/out", err = base + "/err";
  // Standard input comes from a file, so the parent never has to feed the child while it waits.
  std::ofstream(in, std::ios::binary) << input;
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args[0] = const_cast<char*>(exe.c_str());
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const DevLogMount devLog = PrepareDevLog();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    RemoveTree(base);
    return r;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // System calls only: the parent runs other threads.
    ::close(report[0]);
    // Saves errno before the writes can change it, sends "step: reason" through the report pipe,
    // and exits with 126.
    auto fail = [&](const char* step) {
      const int e = errno;
      (void)!::write(report[1], step, std::strlen(step));
      (void)!::write(report[1], ": ", 2);
      const char* why = std::strerror(e);
      (void)!::write(report[1], why, std::strlen(why));
      ::_exit(126);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    // Recursively private mounts keep the tmpfs and the binds below from propagating back to the
    // host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making the mounts private");
    if (const char* step = devLog.Apply()) fail(step);
    const int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
              e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) fail("redirecting");
    ::execve(args[0], args.data(), envp.data());
    // execve returns only on failure. On success, the close-on-exec report pipe closes and the
    // parent reads end-of-file.
    fail("execve");
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    RemoveTree(base);
    return r;
  }
  char text[512];
  ssize_t n;
  // Blocks until the child reports a failure or the write end closes. At most 512 bytes of the
  // failure text are kept.
  while ((n = ::read(report[0], text, sizeof text)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    r.Err = "cannot run " + exe + " with the system log's stand-in: " + std::string(text, static_cast<size_t>(n));
  } else {
    // Signal N gives 128+N; SIGKILL (9) gives 137. When failure text arrived, Code stays -1.
    r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.Out = ReadFile(out);
    r.Err = ReadFile(err);
  }
  RemoveTree(base);
  return r;
}

// Returns a copy, so callers iterate without holding the lock.
std::vector<SyslogSink::Line> SyslogSink::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> SyslogSink::TextsOf(const std::string& tag) const {
  std::vector<std::string> texts;
  for (const Line& l : Lines())
    if (l.Tag == tag) texts.push_back(l.Text);
  return texts;
}

// The predicate is checked at once against the lines already held, then again on each notify. A
// line matches when its tag is equal and text is a substring of its Text, so an empty text matches
// any line with that tag. Lines dropped by Clear no longer count.
bool SyslogSink::WaitFor(const std::string& tag, const std::string& text, std::chrono::milliseconds guard) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, guard, [&] {
    for (const Line& l : lines_)
      if (l.Tag == tag && l.Text.find(text) != std::string::npos) return true;
    return false;
  });
}

void SyslogSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}
