/*
 * TestPipe records each connect, disconnect and read that the channel raises, and notes whether it
 * ran on the loop thread. Test threads can wait until a count of one kind of event is reached.
 * ChannelFixture runs the loop on a thread of its own, and endpoints are made, opened and
 * destroyed inside loop.Invoke. Events are appended under a mutex and signalled through a
 * condition variable, so the test thread can read them without further coordination.
 */
#pragma once
// A channel endpoint on its own loop, run by a thread of the test, and a
// temporary runtime folder for the channel's socket.

#include "foundation/QuorinMultiPipe_72.h"
#include "platform/loop/EventLoop.h"
#include "platform/text/CodePage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct PipeEvent {
  enum Kind { Connect, Disconnect, Read } kind;
  std::int32_t session;
  std::string text;
  // Tests expect this to be true for every event.
  bool onLoopThread;
};

class TestPipe : public TQuorinMultiPipe {
 public:
  explicit TestPipe(EventLoop& loop) : TQuorinMultiPipe(loop), loop_(loop) {}

  // Called on the loop thread for every text a client sends.
  std::function<void(const TMultiPipe&)> onRead;

  std::vector<PipeEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::size_t CountOf(PipeEvent::Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind;
    return n;
  }
  // Recounts on every wake until at least n events of the kind exist; answers false once the
  // timeout passes (10 s by default).
  bool WaitCount(PipeEvent::Kind kind, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t k = 0;
      for (const auto& e : events_) k += e.kind == kind;
      return k >= n;
    });
  }
  TMultiPipeServer& Raw() { return *Server; }

 protected:
  void DoConnectInstance(std::int32_t id) override { Add({PipeEvent::Connect, id, "", loop_.InLoopThread()}); }
  void DoDisconnectInstance(std::int32_t id) override { Add({PipeEvent::Disconnect, id, "", loop_.InLoopThread()}); }
  void DoReadData(const TMultiPipe& data) override {
    Add({PipeEvent::Read, data.dwSessionID, WideToCodePage(data.Data), loop_.InLoopThread()});
    // Runs after the event is recorded and outside the mutex, so a handler may send and trigger
    // further events without deadlock.
    if (onRead) onRead(data);
  }

 private:
  void Add(PipeEvent e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    // Uses notify_all because several test threads may be waiting on different kinds.
    changed_.notify_all();
  }
  EventLoop& loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PipeEvent> events_;
};

class ChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the new folder's path.
    char pattern[] = "/tmp/quorin-chan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtimeDir = pattern;
    ::setenv("QUORIN_RUNTIME_DIR", runtimeDir.c_str(), 1);
    ::unsetenv("QUORIN_MULTIPIPE_SERVER");
    // Starts the loop thread only after the environment is set up for the channel.
    loopThread = std::thread([this] { loop.Run(); });
  }
  void TearDown() override {
    try {
      // Destroys the endpoints on the loop thread before it stops. Any exception is swallowed so
      // that Terminate and join still run; a std::thread still joinable at destruction would end
      // the process.
      loop.Invoke([this] { pipes.clear(); });
    } catch (...) {
    }
    loop.Terminate();
    loopThread.join();
    std::system(("rm -rf '" + runtimeDir + "'").c_str());
  }
  // An endpoint made on the loop thread, named and opened.
  TestPipe& OpenPipe(const std::string& name, bool* opened = nullptr) {
    TestPipe* made = nullptr;
    loop.Invoke([&] {
      // The endpoint is owned by pipes, so the returned reference stays valid until TearDown.
      pipes.push_back(std::make_unique<TestPipe>(loop));
      made = pipes.back().get();
      made->SetPipeName(name);
      const bool ok = made->Open();
      if (opened) *opened = ok;
    });
    // made is set inside the lambda, so this relies on Invoke waiting for it to run.
    return *made;
  }

  std::string runtimeDir;
  EventLoop loop;
  std::thread loopThread;
  std::vector<std::unique_ptr<TestPipe>> pipes;
};
