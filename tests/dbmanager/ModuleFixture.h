// Test fixture of the scheduling module: the main loop runs in a thread of
// its own and the module is made there, against the test database, with the
// channel in a private runtime folder.
#pragma once
#include <gtest/gtest.h>

#include <future>

#include "dbmanager/DBManagerServicePipe_72.h"
#include "dbmanager/UdtmLogic.h"
#include "platform/loop/EventLoop.h"
#include "tests/dbmanager/VaultrenFixture.h"

namespace vrt {

using namespace std::chrono_literals;

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { env = std::make_unique<vrt::Environment>(MakeDatabase()); }
  virtual std::unique_ptr<TestDatabase> MakeDatabase() { return TestDatabase::Create(); }

  void TearDown() override {
    if (loopRunning) {
      EventLoop::Main().Invoke([this] { FreeModule(); });
      // Workers that are still running find the module gone.
      EXPECT_TRUE(TThreadExecuteProcedure::WaitAll(20s));
      EventLoop::Main().Invoke([] { FreeEndpoint(); });
      EventLoop::Main().Terminate();
      loopEnded.wait();
    } else {
      FreeModule();
      TThreadExecuteProcedure::WaitAll(20s);
      FreeEndpoint();
    }
    if (loopThread.joinable()) loopThread.join();
  }

  void FreeModule() {
    delete module;
    module = nullptr;
  }

  // The service never frees its channel endpoint; the next test's module
  // makes its own.
  static void FreeEndpoint() {
    delete ServicePipe;
    ServicePipe = nullptr;
  }

  // Starts the main loop in a thread of its own and makes the module there.
  void StartModule() {
    std::promise<void> ended;
    loopEnded = ended.get_future().share();
    loopThread = std::thread([p = std::move(ended)]() mutable {
      EventLoop::Main().Run();
      p.set_value();
    });
    loopRunning = true;
    // An earlier test's loop may have ended: wait for this one to run.
    while (!EventLoop::Main().Running()) std::this_thread::sleep_for(1ms);
    EventLoop::Main().Invoke([this] {
      module = new TdtmDBManager();
      dtmDBManager = module;
    });
  }

  // Runs f on the loop's thread and waits for it.
  template <class F>
  auto OnLoop(F f) {
    using R = decltype(f());
    std::promise<R> p;
    EventLoop::Main().Invoke([&] {
      if constexpr (std::is_void_v<R>) {
        f();
        p.set_value();
      } else {
        p.set_value(f());
      }
    });
    return p.get_future().get();
  }

  bool LoopEndedWithin(std::chrono::milliseconds t) {
    return loopEnded.wait_for(t) == std::future_status::ready;
  }

  ChannelClient Client() {
    ChannelClient c;
    EXPECT_TRUE(c.Connect(vrt::Channel, 5000ms));
    return c;
  }

  // The five status messages that a connecting client puts on the channel.
  std::vector<Msg> InitialStatus(ChannelClient& c) {
    std::vector<Msg> out;
    for (const auto& t : c.Collect(5, 8000ms)) out.push_back(vrt::Decode(t));
    return out;
  }

  std::unique_ptr<vrt::Environment> env;
  TdtmDBManager* module = nullptr;
  std::thread loopThread;
  std::shared_future<void> loopEnded;
  bool loopRunning = false;
};

}  // namespace vrt
