#include "platform/loop/EventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(EventLoop, InvokeRunsOnTheLoopThreadAndRaisesTheTasksErrorInTheCaller) {
  EventLoop loop;
  std::thread runner([&] { loop.Run(); });
  std::thread::id ranOn;
  bool sawLoopThread = false;
  loop.Invoke([&] {
    ranOn = std::this_thread::get_id();
    sawLoopThread = loop.InLoopThread();
  });
  EXPECT_EQ(ranOn, runner.get_id());
  EXPECT_TRUE(sawLoopThread);
  EXPECT_FALSE(loop.InLoopThread());
  EXPECT_THROW(loop.Invoke([] { throw Failure("task failed"); }), Failure);
  try {
    loop.Invoke([] { throw Failure("with its text"); });
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "with its text");
  }
  // On the loop thread itself Invoke runs the task at once (no dead lock).
  int inner = 0;
  loop.Invoke([&] { loop.Invoke([&] { inner = 1; }); });
  EXPECT_EQ(inner, 1);
  loop.Terminate();
  runner.join();
}

TEST(EventLoop, TerminateFromAHandlerEndsRunAndTheLoopRunsAgain) {
  EventLoop loop;
  std::vector<int> order;
  loop.Post([&] { order.push_back(1); });
  loop.Post([&] {
    order.push_back(2);
    loop.Terminate();
  });
  loop.Post([&] { order.push_back(3); });
  loop.Run();  // returns once the terminating handler has returned
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  loop.Post([&] {
    order.push_back(4);
    loop.Terminate();
  });
  loop.Run();  // the task left over from the first run goes first
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoop, TerminateBeforeRunMakesRunReturnAtOnce) {
  EventLoop loop;
  loop.Terminate();
  loop.Run();
  SUCCEED();
}

TEST(EventLoop, WaitersGetLoopStoppedWhenTheLoopEndsFirst) {
  EventLoop loop;
  std::promise<void> blocked;
  std::atomic<bool> release{false};
  std::thread runner([&] { loop.Run(); });
  // The loop is held in a handler while a second task waits behind it.
  loop.Post([&] {
    blocked.set_value();
    while (!release) std::this_thread::yield();
    loop.Terminate();
  });
  blocked.get_future().wait();
  std::atomic<bool> ran{false};
  auto waiter = std::async(std::launch::async, [&] { loop.Invoke([&] { ran = true; }); });
  // Whether the waiter is already queued behind the handler or comes after the
  // loop has ended, it is released with LoopStopped and its task never runs.
  release = true;
  runner.join();
  EXPECT_THROW(waiter.get(), LoopStopped);
  EXPECT_FALSE(ran);
  // After the loop has ended, a new Invoke fails at once.
  EXPECT_THROW(loop.Invoke([] {}), LoopStopped);
}

TEST(EventLoop, AnErrorEscapingAHandlerEndsRunInItsCaller) {
  EventLoop loop;
  loop.Post([] { throw Failure("escaped"); });
  EXPECT_THROW(loop.Run(), Failure);
  EXPECT_FALSE(loop.Running());
}

}  // namespace
