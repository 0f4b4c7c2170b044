#include "tests/channel/ChannelFixture.h"
#include "tests/support/ChannelClient.h"

#include "platform/multipipe/FrameReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <set>

namespace {

using std::chrono::milliseconds;
const std::string Name = "Quorin.Test.Service";

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using ChannelTest = ChannelFixture;

// Keeps the loop busy with one waiting task from construction until Release
// (or the end of the scope), so that the channel's work piles up meanwhile.
class LoopHold {
 public:
  explicit LoopHold(EventLoop& loop)
      : busy_([this, &loop] {
          loop.Invoke([this] {
            held_.set_value();
            release_.get_future().wait();
          });
        }) {
    held_.get_future().wait();
  }
  ~LoopHold() { Release(); }
  void Release() {
    if (!busy_.joinable()) return;
    release_.set_value();
    busy_.join();
  }

 private:
  std::promise<void> held_, release_;
  std::thread busy_;
};

TEST_F(ChannelTest, ClientEventsCarryTheirSessionAndTextOnTheLoopThread) {
  TestPipe& pipe = OpenPipe(Name);
  ChannelClient a(Name), b(Name);
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Connect, 2));
  const std::string wide = "Pe\xC3\xB1" "a \xE2\x82\xAC \xF0\x9F\x93\xA7";
  a.Send("<Message>a</Message>");
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Read, 1));  // a's text first, then b's
  b.Send(wide);
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Read, 2));
  a.Close();
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Disconnect, 1));

  const auto events = pipe.Events();
  ASSERT_EQ(events.size(), 5u);
  const std::int32_t idA = events[0].session, idB = events[1].session;
  EXPECT_NE(idA, idB);
  EXPECT_EQ(events[2].kind, PipeEvent::Read);
  EXPECT_EQ(events[2].session, idA);
  EXPECT_EQ(events[2].text, "<Message>a</Message>");
  EXPECT_EQ(events[3].session, idB);
  EXPECT_EQ(events[3].text, wide);  // the exact text, through the wide string
  EXPECT_EQ(events[4].kind, PipeEvent::Disconnect);
  EXPECT_EQ(events[4].session, idA);
  for (const auto& e : events) EXPECT_TRUE(e.onLoopThread);
}

TEST_F(ChannelTest, ATextSentReachesEveryClientInOrder) {
  TestPipe& pipe = OpenPipe(Name);
  std::vector<ChannelClient> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(Name);
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Connect, 3));
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) sent.push_back("<Message n=\"" + std::to_string(i) + "\"/>");
  loop.Invoke([&] {
    for (const auto& text : sent) ASSERT_TRUE(pipe.Send(text));
  });
  for (auto& client : clients) EXPECT_EQ(client.Collect(sent.size()), sent);
}

TEST_F(ChannelTest, IsActiveOnlyWhileOpenAndCloseRaisesNoDisconnect) {
  std::unique_ptr<TestPipe> pipe;
  loop.Invoke([&] {
    pipe = std::make_unique<TestPipe>(loop);
    pipe->SetPipeName(Name);
  });
  EXPECT_EQ(pipe->GetPipeName(), Name);
  EXPECT_FALSE(pipe->IsActive());
  EXPECT_FALSE(pipe->Send("before open"));
  ASSERT_TRUE(pipe->Open());
  EXPECT_TRUE(pipe->IsActive());
  const std::string path = runtimeDir + "/pipes/" + Name;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  ChannelClient client(Name);
  ASSERT_TRUE(pipe->WaitCount(PipeEvent::Connect, 1));
  loop.Invoke([&] { pipe->Raw().Close(); });
  EXPECT_FALSE(pipe->IsActive());
  EXPECT_FALSE(pipe->Send("after close"));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_FALSE(Exists(path));
  // Nothing comes after the close, not even the client's leaving.
  loop.Invoke([] {});
  EXPECT_EQ(pipe->CountOf(PipeEvent::Disconnect), 0u);
  loop.Invoke([&] { pipe.reset(); });
}

TEST_F(ChannelTest, OpenAnswersFalseWithoutRaising) {
  // A runtime folder that cannot be made: its parent is a file.
  const std::string file = runtimeDir + "/plain-file";
  std::ofstream(file) << "x";
  struct Case {
    const char* what;
    std::string runtime;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"folder cannot be made", file + "/run", Name},
      {"empty name", runtimeDir, ""},
      {"name with a slash", runtimeDir, "../escape"},
      {"dot dot", runtimeDir, ".."},
      {"name too long for a socket", runtimeDir, std::string(200, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("QUORIN_RUNTIME_DIR", c.runtime.c_str(), 1);
    bool opened = true;
    TestPipe& pipe = OpenPipe(c.name, &opened);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(pipe.IsActive());
  }
  EXPECT_FALSE(Exists(runtimeDir + "/escape"));
}

TEST_F(ChannelTest, AStaleSocketIsReplacedButALiveChannelIsNotTaken) {
  const std::string dir = runtimeDir + "/pipes";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // A socket file left by a process that ended.
  {
    const std::string path = dir + "/" + Name;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  // Its lock file, left open to others: a client able to open it could
  // flock it and keep the channel from opening.
  const std::string lock = dir + "/" + Name + ".lock";
  ::close(::open(lock.c_str(), O_WRONLY | O_CREAT, 0644));
  ::chmod(lock.c_str(), 0644);
  bool opened = false;
  TestPipe& first = OpenPipe(Name, &opened);
  ASSERT_TRUE(opened);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the channel's lock file is open to others";
  TestPipe& second = OpenPipe(Name, &opened);
  EXPECT_FALSE(opened) << "a live channel is never taken over";
  EXPECT_FALSE(second.IsActive());
  ChannelClient client(Name);
  ASSERT_TRUE(first.WaitCount(PipeEvent::Connect, 1));
  EXPECT_TRUE(first.Send("still mine"));
  EXPECT_EQ(client.WaitText(), "still mine");
}

TEST_F(ChannelTest, NoServerMeansNoEndpoint) {
  ::setenv("QUORIN_MULTIPIPE_SERVER", "none", 1);
  EXPECT_THROW(loop.Invoke([&] { TestPipe pipe(loop); }), MultiPipeError);
  ::unsetenv("QUORIN_MULTIPIPE_SERVER");
  // Attaching again reuses the process's one server object.
  TestPipe& a = OpenPipe("Quorin.A");
  TestPipe& b = OpenPipe("Quorin.B");
  EXPECT_TRUE(TMultiPipeServer::HostRunning());
  EXPECT_TRUE(a.IsActive());
  EXPECT_TRUE(b.IsActive());
}

// A frame over the limit, a garbage length and a frame cut short by the
// client's leaving each close that client only.
TEST_F(ChannelTest, ABrokenStreamClosesOnlyItsClient) {
  auto header = [](std::uint32_t n) {
    return std::string{char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)};
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool clientLeaves;
  };
  const std::vector<Case> cases = {
      {"2 MiB frame", header(2u << 20) + std::string(2u << 20, 'x'), false},
      {"garbage length", "\xFF\xFF\xFF\xFFgarbage", false},
      {"truncated frame", header(100) + "only part of it", true},
  };
  TestPipe& pipe = OpenPipe(Name);
  ChannelClient good(Name);
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Connect, 1));
  std::size_t disconnects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelClient bad(Name);
    bad.Send("fine first");
    try {
      bad.SendRaw(c.bytes);
    } catch (const std::exception&) {
      // The server may close before the whole 2 MiB is written.
    }
    if (c.clientLeaves) ::shutdown(bad.Fd(), SHUT_WR);
    EXPECT_TRUE(bad.WaitClosed());
    ASSERT_TRUE(pipe.WaitCount(PipeEvent::Disconnect, ++disconnects));
    ASSERT_TRUE(pipe.Send(std::string("after ") + c.what));
    EXPECT_EQ(good.WaitText(), std::string("after ") + c.what);
  }
  // Each bad client's sound frame arrived; nothing of the broken ones did.
  std::size_t reads = 0;
  for (const auto& e : pipe.Events())
    if (e.kind == PipeEvent::Read) {
      EXPECT_EQ(e.text, "fine first");
      ++reads;
    }
  EXPECT_EQ(reads, cases.size());
  // A frame of exactly 1 MiB is still taken.
  good.Send(std::string(FrameReader::MaxFrame, 'm'));
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Read, cases.size() + 1));
  EXPECT_EQ(pipe.Events().back().text.size(), FrameReader::MaxFrame);
}

TEST_F(ChannelTest, AClientThatNeverReadsCannotStallSend) {
  TestPipe& pipe = OpenPipe(Name);
  ChannelClient stalled(Name), reader(Name);
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Connect, 2));
  const std::int32_t stalledId = pipe.Events()[0].session;
  const std::size_t count = 120;
  const std::string block(64 * 1024, 'b');  // 7.5 MiB in all, past the backlog bound
  // The reading client takes each text as it comes; the sender goes on once
  // it has (so that only the stalled client falls behind).
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t taken = 0;
  std::thread readerThread([&] {
    for (std::size_t i = 0; i < count; ++i) {
      auto text = reader.WaitText(std::chrono::seconds(10));
      if (!text || *text != block) return;
      std::lock_guard<std::mutex> lock(mutex);
      ++taken;
      changed.notify_all();
    }
  });
  loop.Invoke([&] {
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(pipe.Send(block));
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return taken > i; })) << "text " << i;
    }
  });
  readerThread.join();
  EXPECT_EQ(taken, count);
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Disconnect, 1));
  EXPECT_EQ(pipe.Events().back().session, stalledId);
  EXPECT_TRUE(stalled.WaitClosed(std::chrono::seconds(10)));
}

// While the loop is busy, a client that keeps sending is no longer read
// once a bounded amount waits for the loop; afterwards everything it sent
// arrives, in order.
TEST_F(ChannelTest, AFloodingClientIsHeldBackUntilTheLoopCatchesUp) {
  TestPipe& pipe = OpenPipe(Name);
  ChannelClient flooder(Name);
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Connect, 1));
  const std::size_t count = 100;
  std::string stream;
  for (std::size_t i = 0; i < count; ++i) stream += FrameReader::Encode(std::to_string(i) + std::string(64 * 1024, 'f'));

  LoopHold hold(loop);
  std::size_t written = 0;
  while (written < stream.size()) {
    const ssize_t n = ::send(flooder.Fd(), stream.data() + written, stream.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += std::size_t(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    // Not read any more: the socket stays full while the loop is held.
    pollfd p{flooder.Fd(), POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) break;
  }
  EXPECT_LT(written, stream.size() / 2);
  hold.Release();
  // Once the loop has caught up, the client is read again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (written < stream.size() && std::chrono::steady_clock::now() < end) {
    pollfd p{flooder.Fd(), POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::send(flooder.Fd(), stream.data() + written, stream.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) written += std::size_t(n);
  }
  ASSERT_EQ(written, stream.size()) << "the client was never read again";
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Read, count));
  std::size_t i = 0;
  for (const auto& e : pipe.Events()) {
    if (e.kind == PipeEvent::Read) {
      EXPECT_EQ(e.text.substr(0, e.text.find('f')), std::to_string(i++));
    }
  }
}

// Clients that leave, or that break their stream, are let go by the server
// at once, even while the loop is busy and even when their reading was held
// back: their sockets close and the next broadcast reaches only who is left.
// Once the loop catches up, everything a departed client had sent arrives,
// followed by its leaving.
TEST_F(ChannelTest, DepartedClientsAreReleasedWithoutWaitingForTheLoop) {
  TestPipe& pipe = OpenPipe(Name);
  ChannelClient stay(Name);
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Connect, 1));
  const auto openFds = [] {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  };
  const std::size_t fdsBefore = openFds();

  LoopHold hold(loop);

  // Short-lived clients: one leaves in the middle of a frame, one sends a
  // length over the limit.
  {
    ChannelClient leaves(Name), breaks(Name);
    leaves.Send("bye");
    leaves.SendRaw(FrameReader::Encode("cut short").substr(0, 6));
    breaks.SendRaw(std::string("\xFF\xFF\xFF\xFF") + "garbage");
    EXPECT_TRUE(breaks.WaitClosed());
  }
  // A client that sends more than the loop may have waiting is held back;
  // then it hangs up.
  std::string stream;
  std::vector<std::size_t> frameEnds;
  for (int i = 0; i < 100; ++i) {
    stream += FrameReader::Encode(std::to_string(i) + std::string(64 * 1024, 'f'));
    frameEnds.push_back(stream.size());
  }
  std::size_t written = 0;
  {
    ChannelClient flooder(Name);
    while (written < stream.size()) {
      const ssize_t n = ::send(flooder.Fd(), stream.data() + written, stream.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        written += std::size_t(n);
        continue;
      }
      pollfd p{flooder.Fd(), POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) break;  // no longer read
    }
  }
  ASSERT_LT(written, stream.size());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((pipe.Raw().ClientCount() > 1 || openFds() > fdsBefore) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(pipe.Raw().ClientCount(), 1u) << "a departed client is kept until the loop gets round to it";
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_EQ(pipe.CountOf(PipeEvent::Disconnect), 0u);  // events wait for the loop
  ASSERT_TRUE(pipe.Send("while busy"));
  EXPECT_EQ(stay.WaitText(), std::string("while busy"));
  hold.Release();

  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Disconnect, 3));
  const auto events = pipe.Events();
  std::vector<std::int32_t> connected;  // stay, leaves, breaks, flooder
  for (const auto& e : events)
    if (e.kind == PipeEvent::Connect) connected.push_back(e.session);
  ASSERT_EQ(connected.size(), 4u);
  const std::int32_t flooderId = connected[3];
  std::size_t flooderTexts = 0;
  std::set<std::int32_t> gone;
  for (const auto& e : events) {
    if (e.kind == PipeEvent::Read && e.session == flooderId) {
      EXPECT_EQ(gone.count(flooderId), 0u) << "a text after the leaving";
      EXPECT_EQ(e.text.substr(0, e.text.find('f')), std::to_string(flooderTexts++));
    }
    if (e.kind == PipeEvent::Disconnect) gone.insert(e.session);
  }
  // Every frame the flooder had written in full arrived.
  std::size_t complete = 0;
  while (complete < frameEnds.size() && frameEnds[complete] <= written) ++complete;
  EXPECT_EQ(flooderTexts, complete);
  EXPECT_EQ(gone, (std::set<std::int32_t>{connected[1], connected[2], connected[3]}));
}

// Clients that come and go while the loop is busy, more than the loop may
// have waiting: the server stops taking new ones until the loop catches up,
// and afterwards every client's arrival, text and leaving are still there,
// in order.
TEST_F(ChannelTest, AStormOfClientsWhileTheLoopIsBusyLosesNothing) {
  TestPipe& pipe = OpenPipe(Name);
  LoopHold hold(loop);
  const int count = 48;  // 3 MiB of texts in all
  for (int i = 0; i < count; ++i) {
    ChannelClient client(Name);
    client.Send(std::to_string(i) + ":" + std::string(64 * 1024, 'c'));
  }
  hold.Release();

  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Disconnect, count));
  std::map<std::int32_t, std::string> state;  // session -> what was seen of it
  int next = 0;
  for (const auto& e : pipe.Events()) {
    std::string& seen = state[e.session];
    if (e.kind == PipeEvent::Connect) {
      EXPECT_EQ(seen, "");
      seen = "c";
    } else if (e.kind == PipeEvent::Read) {
      EXPECT_EQ(seen, "c");
      EXPECT_EQ(e.text.substr(0, e.text.find(':')), std::to_string(next++));
      EXPECT_EQ(e.text.size(), std::to_string(next - 1).size() + 1 + 64 * 1024);
      seen += "r";
    } else {
      EXPECT_EQ(seen, "cr");
      seen += "d";
    }
  }
  EXPECT_EQ(next, count);
  EXPECT_EQ(state.size(), std::size_t(count));
}

// A send made inside a long handler of the loop thread reaches the client
// before the handler returns.
TEST_F(ChannelTest, ASendGoesOutWhileTheLoopIsStillBusy) {
  TestPipe& pipe = OpenPipe(Name);
  ChannelClient client(Name);
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Connect, 1));
  auto got = std::async(std::launch::async, [&] { return client.WaitText(std::chrono::seconds(10)); });
  bool arrivedDuringHandler = false;
  loop.Invoke([&] {
    pipe.Send("progress");
    arrivedDuringHandler = got.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  EXPECT_TRUE(arrivedDuringHandler);
  EXPECT_EQ(got.get(), "progress");
}

std::pair<int, std::string> RunTool(const std::string& arguments) {
  const std::string command = std::string(QUORIN_PIPE_PATH) + " " + arguments + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), out)) > 0) text.append(buffer, n);
  const int status = ::pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST_F(ChannelTest, MonitoringClientSendsARequestAndPrintsTheAnswers) {
  TestPipe& pipe = OpenPipe(Name);
  loop.Invoke([&] {
    pipe.onRead = [&](const TMultiPipe& request) {
      pipe.Send("answer to " + WideToCodePage(request.Data));
      pipe.Send("second line");
      pipe.Send("<M><E>ORA-1\r\nline 2\nline 3\r</E></M>");
    };
  });
  auto [status, output] = RunTool(Name + " --xml --send '<Message>now</Message>' --count 3 --timeout 10");
  EXPECT_EQ(status, 0);
  // Each text on one line; its line breaks as references that read back the same.
  EXPECT_EQ(output,
            "answer to <Message>now</Message>\nsecond line\n"
            "<M><E>ORA-1&#13;&#10;line 2&#10;line 3&#13;</E></M>\n");

  // A timeout with nothing to read still ends well.
  std::tie(status, output) = RunTool(Name + " --timeout 0.2");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "");

  std::tie(status, output) = RunTool("Quorin.Nobody.Here --count 1");
  EXPECT_NE(status, 0);
  EXPECT_NE(output.find("channel Quorin.Nobody.Here is not available"), std::string::npos) << output;

  std::tie(status, output) = RunTool("");
  EXPECT_EQ(status, 2);
  EXPECT_NE(output.find("usage:"), std::string::npos);
}

}  // namespace
