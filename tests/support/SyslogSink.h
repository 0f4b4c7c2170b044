#pragma once
// A stand-in for the system log: a Unix datagram socket that takes the place
// of /dev/log for the programs a test runs, and collects the lines they send.
//
//   SyslogSink sink;
//   auto r = sink.Run({"/path/to/courivex", "start"}, env);   // waits for it
//   EXPECT_TRUE(sink.WaitFor("courivex", "ServiceStart"));
//   for (const auto& line : sink.Lines()) ...                 // line.Tag, line.Text
//
// The socket is placed at /dev/log only inside a mount namespace of the
// child's own: /dev there is a fresh tmpfs holding the host's entries again
// (each bound back in) and a "log" bound to the sink's socket. The host's
// /dev is never touched, so any number of tests run side by side and nothing
// is left behind. Making the namespace needs root (CAP_SYS_ADMIN).
//
// A test that makes its own mount namespace (in a forked child) places the
// sink there itself: PrepareDevLog() before the fork, Apply() in the child
// after unshare(CLONE_NEWNS) and making "/" private.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SyslogSink {
 public:
  // One line the system log received.
  struct Line {
    int Priority = -1;  // facility | severity, as sent
    std::string Tag;    // the ident (syslog's program name), "" when none
    pid_t Pid = 0;      // from "tag[pid]:", 0 when absent
    std::string Text;   // the message
    std::string Raw;    // the datagram as received
  };

  // What a child needs to put the sink at /dev/log: made before the fork
  // (it allocates), applied in the child (system calls only).
  class DevLogMount {
   public:
    // In a process with a mount namespace of its own whose mounts are
    // private: makes /dev a tmpfs with the host's entries and the sink as
    // "log". Answers nullptr, or the step that failed (errno tells why).
    const char* Apply() const noexcept;
    DevLogMount(DevLogMount&&) noexcept;
    ~DevLogMount();

   private:
    friend class SyslogSink;
    DevLogMount() = default;
    struct Entry;
    int devFd_ = -1;  // the host's /dev, open before /dev is covered
    std::string socket_;
    std::vector<Entry> entries_;
  };

  // Binds the socket in a fresh temporary folder and starts collecting.
  // Throws std::runtime_error when it cannot.
  SyslogSink();
  ~SyslogSink();
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  // The socket's own path (reachable by every user: a service that runs as
  // its own user logs too).
  const std::string& SocketPath() const { return socketPath_; }

  DevLogMount PrepareDevLog() const;

  struct Result {
    int Code = -1;  // exit code; 128+N for signal N; -1 when it could not run
    std::string Out, Err;
  };

  // Runs argv (argv[0] an absolute path, or a name looked up in PATH) in a
  // mount namespace of its own with the sink as /dev/log, with env as its
  // whole environment and input on its standard input, and waits for it.
  // Programs it starts in turn (a service started by "start") stay in that
  // namespace and keep logging here.
  Result Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& input = "");

  // All lines so far, in the order received.
  std::vector<Line> Lines() const;
  // The texts of the lines of one tag.
  std::vector<std::string> TextsOf(const std::string& tag) const;
  // Waits until a line of that tag holds text; false when none came within
  // the guard (a guard against a hang, not a measure of speed).
  bool WaitFor(const std::string& tag, const std::string& text,
               std::chrono::milliseconds guard = std::chrono::seconds(60)) const;
  // Forgets the lines received so far.
  void Clear();

  // A line as the system log receives it from glibc's syslog():
  // "<PRI>Mmm dd hh:mm:ss tag[pid]: text". Exposed for tests of the parser.
  static Line Parse(const std::string& datagram);

 private:
  void Collect();

  std::string dir_;
  std::string socketPath_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Line> lines_;
  std::thread reader_;
};
