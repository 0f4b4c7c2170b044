#include "platform/multipipe/MultiPipeServer.h"

#include "platform/multipipe/FrameReader.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Text handed to the loop but not yet handled, per client, above which the
// client's socket is no longer read until the loop catches up.
constexpr std::size_t HoldBackBytes = 2u << 20;
// Bytes read from one client before the I/O thread turns to the others.
constexpr std::size_t ReadTurnBytes = 1u << 20;
// Everything of one channel handed to the loop but not yet handled (texts,
// and each event counted at EventBytes), above which no new client is taken
// until the loop catches up: clients that come and go faster than the loop
// handles them wait in the socket's queue instead of in this process.
constexpr std::size_t AcceptHoldBackBytes = 1u << 20;
constexpr std::size_t EventBytes = 256;
// Clients taken at one turn of the I/O thread: those already there are read
// (and those that left released) before more are taken.
constexpr int AcceptTurn = 64;

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// mkdir -p; existing folders are kept as they are.
void MakeFolders(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      throw MultiPipeError(ErrnoText("Cannot make the folder " + partial, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw MultiPipeError(ErrnoText("Cannot use the folder " + path, errno));
  if (!S_ISDIR(st.st_mode)) throw MultiPipeError("Cannot use the folder " + path + ": not a folder");
}

void CheckName(const std::string& name, const std::string& dir) {
  bool plain = !name.empty() && name != "." && name != "..";
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7F) plain = false;
  if (!plain) throw MultiPipeError("Invalid channel name");
  if (dir.size() + 1 + name.size() >= sizeof(sockaddr_un{}.sun_path))
    throw MultiPipeError("Channel name too long: " + name);
}

}  // namespace

// What the wrapper's events are delivered to; cleared when the wrapper goes.
struct MultiPipeSink {
  TMultiPipeServer* owner = nullptr;
};

// A client is owned by the host's tables alone (entries_ and its channel's
// list): releasing it there closes its socket and frees its queue and any
// unfinished frame at once. Events still waiting on the loop refer to it
// weakly, so a client that left is never kept alive by a slow loop.
struct MultiPipeClient {
  std::uint64_t id = 0;
  int fd = -1;
  std::int32_t session = 0;
  FrameReader reader;
  std::deque<std::shared_ptr<const std::string>> out;
  std::size_t outOffset = 0;
  std::size_t backlog = 0;
  bool writeArmed = false;
  bool hungUp = false;  // the peer has shut its side: what it sent is read to the end
  std::atomic<bool> readPaused{false};
  std::atomic<std::size_t> undelivered{0};
};

struct MultiPipeChannel {
  std::string name;
  std::string path;
  int listenFd = -1;
  int lockFd = -1;
  std::uint64_t listenId = 0;
  std::atomic<bool> open{false};
  std::atomic<std::size_t> undelivered{0};
  std::atomic<bool> acceptPaused{false};
  EventLoop* loop = nullptr;
  std::shared_ptr<MultiPipeSink> sink;
  std::map<std::uint64_t, std::shared_ptr<MultiPipeClient>> clients;  // in order of attaching
};

class MultiPipeHost {
 public:
  static MultiPipeHost& Attach();
  static bool Running() { return instance_.load() != nullptr; }

  std::mutex mutex;

  void OpenChannel(const std::shared_ptr<MultiPipeChannel>& channel);  // under mutex
  void CloseChannel(const std::shared_ptr<MultiPipeChannel>& channel);  // under mutex
  void Send(const std::shared_ptr<MultiPipeChannel>& channel,
            const std::shared_ptr<const std::string>& frame);  // under mutex

 private:
  MultiPipeHost();
  void IoThread();
  void Accept(const std::shared_ptr<MultiPipeChannel>& channel);
  void ReadClient(const std::shared_ptr<MultiPipeChannel>& channel, const std::shared_ptr<MultiPipeClient>& client);
  // Writes what the client's backlog holds; false when the client was released.
  bool Flush(const std::shared_ptr<MultiPipeChannel>& channel, const std::shared_ptr<MultiPipeClient>& client);
  // The one way a client goes: its socket is closed, its queue and unfinished
  // frame are freed and it leaves the tables (so no send reaches it again),
  // then its disconnect event is posted.
  void Release(const std::shared_ptr<MultiPipeChannel>& channel, const std::shared_ptr<MultiPipeClient>& client,
               bool raiseEvent);
  void UpdateEvents(MultiPipeClient& client);
  void Resume(const std::shared_ptr<MultiPipeClient>& client);
  // Counts what the loop has handled; takes clients again once below half.
  void Delivered(const std::shared_ptr<MultiPipeChannel>& channel, std::size_t size);
  void ResumeAccept(const std::shared_ptr<MultiPipeChannel>& channel);

  void PostConnect(const std::shared_ptr<MultiPipeChannel>& channel, std::int32_t session, bool connected);
  void PostRead(const std::shared_ptr<MultiPipeChannel>& channel, const std::shared_ptr<MultiPipeClient>& client,
                std::string text);

  struct Entry {
    std::weak_ptr<MultiPipeChannel> channel;
    std::shared_ptr<MultiPipeClient> client;  // null for a listening socket
  };

  static std::atomic<MultiPipeHost*> instance_;
  int epoll_ = -1;
  std::uint64_t nextId_ = 1;
  std::int32_t nextSession_ = 1;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

std::atomic<MultiPipeHost*> MultiPipeHost::instance_{nullptr};

MultiPipeHost& MultiPipeHost::Attach() {
  const char* server = std::getenv("QUORIN_MULTIPIPE_SERVER");
  if (server && std::string(server) == "none") throw MultiPipeError("No channel server can be reached");
  static std::mutex creating;
  std::lock_guard<std::mutex> lock(creating);
  if (MultiPipeHost* host = instance_.load()) return *host;
  // Made once and never freed: it serves the whole process until it ends.
  auto* host = new MultiPipeHost();
  instance_.store(host);
  return *host;
}

MultiPipeHost::MultiPipeHost() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw MultiPipeError(ErrnoText("Cannot start the channel server", errno));
  std::thread(&MultiPipeHost::IoThread, this).detach();
}

void MultiPipeHost::OpenChannel(const std::shared_ptr<MultiPipeChannel>& channel) {
  const std::string dir = TMultiPipeServer::PipesDir();
  CheckName(channel->name, dir);
  MakeFolders(dir);
  const std::string path = dir + "/" + channel->name;
  const std::string lockPath = path + ".lock";

  // The lock file tells a live channel (its lock is held) from a stale socket
  // file left by a process that ended. Only the owner may open it: a client
  // that could open it could flock it and keep the channel from opening.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) throw MultiPipeError(ErrnoText("Cannot open " + lockPath, errno));
  if (::fchmod(lockFd, 0600) != 0) {
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lockFd);
    if (error == EWOULDBLOCK) throw MultiPipeError("The channel " + channel->name + " is already open");
    throw MultiPipeError(ErrnoText("Cannot lock " + lockPath, error));
  }
  auto fail = [&](const std::string& what, int error) {
    ::close(lockFd);
    throw MultiPipeError(ErrnoText(what, error));
  };
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("Cannot replace " + path, errno);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("Cannot make the channel socket", errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Bound, then restricted, and only then listening: no client can attach
  // while the socket still has wider access.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0660) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    fail("Cannot open the channel " + path, error);
  }
  channel->path = path;
  channel->listenFd = fd;
  channel->lockFd = lockFd;
  channel->listenId = nextId_++;
  entries_[channel->listenId] = Entry{channel, nullptr};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = channel->listenId;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int error = errno;
    entries_.erase(channel->listenId);
    ::close(fd);
    ::unlink(path.c_str());
    channel->listenFd = -1;
    channel->lockFd = -1;
    fail("Cannot watch the channel " + path, error);
  }
  channel->open = true;
}

void MultiPipeHost::CloseChannel(const std::shared_ptr<MultiPipeChannel>& channel) {
  if (!channel->open) return;
  channel->open = false;
  while (!channel->clients.empty()) Release(channel, channel->clients.begin()->second, false);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, channel->listenFd, nullptr);
  entries_.erase(channel->listenId);
  ::unlink(channel->path.c_str());
  ::close(channel->listenFd);
  ::close(channel->lockFd);  // releases the lock
  channel->listenFd = -1;
  channel->lockFd = -1;
}

void MultiPipeHost::Send(const std::shared_ptr<MultiPipeChannel>& channel,
                         const std::shared_ptr<const std::string>& frame) {
  for (auto it = channel->clients.begin(); it != channel->clients.end();) {
    const auto client = it->second;
    ++it;  // a release below erases only this client
    if (client->backlog + frame->size() > TMultiPipeServer::MaxBacklog) {
      Release(channel, client, true);
      continue;
    }
    client->out.push_back(frame);
    client->backlog += frame->size();
    // Written at once as far as the socket takes it; a peer that has gone
    // answers with an error here and is released before anything waits for it.
    Flush(channel, client);
  }
}

bool MultiPipeHost::Flush(const std::shared_ptr<MultiPipeChannel>& channel,
                          const std::shared_ptr<MultiPipeClient>& client) {
  while (!client->out.empty()) {
    const std::string& frame = *client->out.front();
    const ssize_t n = ::send(client->fd, frame.data() + client->outOffset, frame.size() - client->outOffset,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Release(channel, client, true);
      return false;
    }
    client->outOffset += std::size_t(n);
    client->backlog -= std::size_t(n);
    if (client->outOffset == frame.size()) {
      client->out.pop_front();
      client->outOffset = 0;
    }
  }
  const bool wantWrite = !client->out.empty();
  if (wantWrite != client->writeArmed) {
    client->writeArmed = wantWrite;
    UpdateEvents(*client);
  }
  return true;
}

// Every client stays watched for its peer's hang-up, even while its reading
// is held back, so that a client that left is released at once.
void MultiPipeHost::UpdateEvents(MultiPipeClient& client) {
  if (client.fd < 0) return;
  epoll_event ev{};
  ev.events = std::uint32_t(EPOLLRDHUP) | (client.readPaused && !client.hungUp ? 0u : std::uint32_t(EPOLLIN)) |
              (client.writeArmed ? std::uint32_t(EPOLLOUT) : 0u);
  ev.data.u64 = client.id;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &ev);
}

void MultiPipeHost::Release(const std::shared_ptr<MultiPipeChannel>& channel,
                            const std::shared_ptr<MultiPipeClient>& client, bool raiseEvent) {
  if (client->fd < 0) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, client->fd, nullptr);
  ::close(client->fd);
  client->fd = -1;
  std::deque<std::shared_ptr<const std::string>>().swap(client->out);
  client->outOffset = 0;
  client->backlog = 0;
  client->reader = FrameReader();
  entries_.erase(client->id);
  channel->clients.erase(client->id);
  if (raiseEvent && channel->open) PostConnect(channel, client->session, false);
}

void MultiPipeHost::PostConnect(const std::shared_ptr<MultiPipeChannel>& channel, std::int32_t session,
                                bool connected) {
  auto sink = channel->sink;
  channel->undelivered += EventBytes;
  channel->loop->Post([this, channel, sink, session, connected] {
    Delivered(channel, EventBytes);
    if (!channel->open || !sink->owner) return;
    auto handler = connected ? sink->owner->OnConnectInstance : sink->owner->OnDisconnectInstance;
    if (handler) handler(session);
  });
}

void MultiPipeHost::PostRead(const std::shared_ptr<MultiPipeChannel>& channel,
                             const std::shared_ptr<MultiPipeClient>& client, std::string text) {
  auto sink = channel->sink;
  const std::size_t size = text.size() + 64;
  client->undelivered += size;
  channel->undelivered += text.size() + EventBytes;
  const std::int32_t session = client->session;
  std::weak_ptr<MultiPipeClient> weak = client;
  channel->loop->Post([this, channel, weak, sink, session, size, text = std::move(text)] {
    if (auto held = weak.lock())
      if (held->undelivered.fetch_sub(size) - size < HoldBackBytes / 2 && held->readPaused.load()) Resume(held);
    Delivered(channel, text.size() + EventBytes);
    if (!channel->open || !sink->owner) return;
    auto handler = sink->owner->OnReadData;
    if (handler) handler(session, text);
  });
}

void MultiPipeHost::Resume(const std::shared_ptr<MultiPipeClient>& client) {
  std::lock_guard<std::mutex> lock(mutex);
  if (client->fd < 0 || !client->readPaused) return;
  client->readPaused = false;
  UpdateEvents(*client);
}

void MultiPipeHost::Delivered(const std::shared_ptr<MultiPipeChannel>& channel, std::size_t size) {
  if (channel->undelivered.fetch_sub(size) - size < AcceptHoldBackBytes / 2 && channel->acceptPaused.load())
    ResumeAccept(channel);
}

void MultiPipeHost::ResumeAccept(const std::shared_ptr<MultiPipeChannel>& channel) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!channel->open || !channel->acceptPaused) return;
  channel->acceptPaused = false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = channel->listenId;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, channel->listenFd, &ev);
}

void MultiPipeHost::Accept(const std::shared_ptr<MultiPipeChannel>& channel) {
  for (int taken = 0; taken < AcceptTurn; ++taken) {
    if (channel->undelivered.load() > AcceptHoldBackBytes) {
      channel->acceptPaused = true;
      // Looked at again after the pause, as for a held-back client.
      if (channel->undelivered.load() >= AcceptHoldBackBytes / 2) {
        epoll_event ev{};
        ev.data.u64 = channel->listenId;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, channel->listenFd, &ev);
        return;
      }
      channel->acceptPaused = false;
    }
    int fd = ::accept4(channel->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the listener stays watched
    }
    // Made apart from its count block, so that a weak reference left in an
    // event does not hold the client's memory.
    std::shared_ptr<MultiPipeClient> client(new MultiPipeClient());
    client->id = nextId_++;
    client->fd = fd;
    client->session = nextSession_;
    nextSession_ = nextSession_ == INT32_MAX ? 1 : nextSession_ + 1;
    entries_[client->id] = Entry{channel, client};
    channel->clients[client->id] = client;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = client->id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      entries_.erase(client->id);
      channel->clients.erase(client->id);
      ::close(fd);
      continue;
    }
    PostConnect(channel, client->session, true);
  }
}

void MultiPipeHost::ReadClient(const std::shared_ptr<MultiPipeChannel>& channel,
                               const std::shared_ptr<MultiPipeClient>& client) {
  char buffer[65536];
  std::size_t taken = 0;
  std::vector<std::string> texts;
  while (client->fd >= 0 && taken < ReadTurnBytes) {
    const ssize_t n = ::recv(client->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // the client left (a frame it had begun is dropped with it)
      Release(channel, client, true);
      return;
    }
    taken += std::size_t(n);
    texts.clear();
    const bool sound = client->reader.Feed(buffer, std::size_t(n), texts);
    for (auto& text : texts) PostRead(channel, client, std::move(text));
    if (!sound) {  // a length over the limit: this client's stream is garbage
      Release(channel, client, true);
      return;
    }
    // A client that hung up is read to its end (no more than its socket
    // held) and released, rather than kept waiting for the loop.
    if (!client->hungUp && client->undelivered.load() > HoldBackBytes) {
      client->readPaused = true;
      // The loop may have taken its texts between the check and the pause,
      // too early to see the pause and resume the client: look again.
      if (client->undelivered.load() >= HoldBackBytes / 2) {
        UpdateEvents(*client);
        return;
      }
      client->readPaused = false;
    }
  }
}

void MultiPipeHost::IoThread() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0) continue;  // EINTR
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < n; ++i) {
      auto found = entries_.find(events[i].data.u64);
      if (found == entries_.end()) continue;  // gone since the wait ended
      Entry entry = found->second;
      auto channel = entry.channel.lock();
      if (!channel || !channel->open) continue;
      if (!entry.client) {
        Accept(channel);
        continue;
      }
      const auto& client = entry.client;
      if ((events[i].events & EPOLLOUT) && client->fd >= 0)
        if (!Flush(channel, client)) continue;
      if (client->fd < 0) continue;
      if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !client->hungUp) {
        client->hungUp = true;
        if (client->readPaused) UpdateEvents(*client);
      }
      if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && (!client->readPaused || client->hungUp))
        ReadClient(channel, client);
    }
  }
}

// ---------------------------------------------------------------------------

TMultiPipeServer::TMultiPipeServer(EventLoop& loop)
    : loop_(loop), host_(MultiPipeHost::Attach()), sink_(std::make_shared<MultiPipeSink>()) {
  sink_->owner = this;
}

TMultiPipeServer::~TMultiPipeServer() {
  Close();
  sink_->owner = nullptr;
}

void TMultiPipeServer::Open(const std::string& name, int mode, int flags) {
  (void)mode;
  (void)flags;
  std::lock_guard<std::mutex> lock(host_.mutex);
  if (channel_ && channel_->open) throw MultiPipeError("A channel is already open: " + channel_->name);
  auto channel = std::make_shared<MultiPipeChannel>();
  channel->name = name;
  channel->loop = &loop_;
  channel->sink = sink_;
  host_.OpenChannel(channel);
  channel_ = channel;
}

void TMultiPipeServer::Close() {
  std::lock_guard<std::mutex> lock(host_.mutex);
  if (!channel_) return;
  host_.CloseChannel(channel_);
  channel_.reset();
}

void TMultiPipeServer::Send(const std::string& text) {
  if (text.size() > FrameReader::MaxFrame) throw MultiPipeError("Text too long for the channel");
  auto frame = std::make_shared<const std::string>(FrameReader::Encode(text));
  std::lock_guard<std::mutex> lock(host_.mutex);
  if (!channel_ || !channel_->open) throw MultiPipeError("The channel is not open");
  host_.Send(channel_, frame);
}

std::int32_t TMultiPipeServer::State() const {
  std::lock_guard<std::mutex> lock(host_.mutex);
  return channel_ && channel_->open ? 1 : 0;
}

std::int32_t TMultiPipeServer::Probe() const { return 1; }

std::size_t TMultiPipeServer::ClientCount() const {
  std::lock_guard<std::mutex> lock(host_.mutex);
  return channel_ ? channel_->clients.size() : 0;
}

std::string TMultiPipeServer::Path() const {
  std::lock_guard<std::mutex> lock(host_.mutex);
  return channel_ && channel_->open ? channel_->path : std::string();
}

std::string TMultiPipeServer::PipesDir() {
  const char* dir = std::getenv("QUORIN_RUNTIME_DIR");
  std::string base = dir && *dir ? dir : "/run/quorin";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/pipes";
}

bool TMultiPipeServer::HostRunning() { return MultiPipeHost::Running(); }
