/*
 * Tests the channel and its event loop under concurrent use: four threads sending over one pipe to
 * one client, two hundred clients attaching to one pipe and all getting a broadcast, and four
 * threads handing tasks to an event loop. Each test puts the sender's index and a sequence number
 * into every text or task. It then walks the results with one expected counter per sender, so both
 * loss and reordering within a sender show up.
 */
#include "tests/channel/ChannelFixture.h"
#include "tests/support/ChannelClient.h"

#include <future>
#include <set>

namespace {

const std::string Name = "Quorin.Threads.Service";
using ChannelThreads = ChannelFixture;

// Sends from several threads at once: every text arrives, and the texts of
// each thread keep their order.
TEST_F(ChannelThreads, FourThreadsSendingKeepEachThreadsOrder) {
  TestPipe& pipe = OpenPipe(Name);
  ChannelClient client(Name);
  // Sending starts only after the pipe has seen the client connect.
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Connect, 1));
  constexpr int Threads = 4, PerThread = 1000;
  // Collecting runs on its own thread alongside the senders, so texts are drained while they are
  // still being sent; it expects 4 × 1000 = 4000 texts within 30 seconds.
  auto received = std::async(std::launch::async, [&] {
    return client.Collect(Threads * PerThread, std::chrono::seconds(30));
  });
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < Threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i)
        if (!pipe.Send(std::to_string(t) + ":" + std::to_string(i))) ++failures;
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures, 0);
  const auto texts = received.get();
  ASSERT_EQ(texts.size(), std::size_t(Threads * PerThread));
  // next[t] is the sequence number expected next from thread t; a text such as "2:5" arriving
  // while next[2] is 4 fails the assertion.
  std::vector<int> next(Threads, 0);
  for (const auto& text : texts) {
    const int t = std::stoi(text.substr(0, text.find(':')));
    const int i = std::stoi(text.substr(text.find(':') + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST_F(ChannelThreads, TwoHundredClientsAttachAndAllReceiveABroadcast) {
  TestPipe& pipe = OpenPipe(Name);
  constexpr std::size_t Count = 200;
  std::vector<ChannelClient> clients;
  for (std::size_t i = 0; i < Count; ++i) clients.emplace_back(Name);
  ASSERT_TRUE(pipe.WaitCount(PipeEvent::Connect, Count));
  std::set<std::int32_t> sessions;
  // Every event's session goes into a set, so 200 distinct sessions are needed for the size check
  // to pass.
  for (const auto& e : pipe.Events()) sessions.insert(e.session);
  EXPECT_EQ(sessions.size(), Count);
  ASSERT_TRUE(pipe.Send("<Message>to all</Message>"));
  for (auto& client : clients) EXPECT_EQ(client.WaitText(), "<Message>to all</Message>");
}

// Tasks handed to the loop by several threads: each thread's run in its own
// order, and waiting callers get their task's error back.
TEST(LoopThreads, HandOversFromManyThreadsKeepEachThreadsOrder) {
  EventLoop loop;
  std::thread runner([&] { loop.Run(); });
  constexpr int Threads = 4, PerThread = 500;
  std::vector<std::vector<int>> seen(Threads);  // touched on the loop thread only
  std::vector<std::thread> posters;
  std::atomic<int> errors{0};
  for (int t = 0; t < Threads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        // Every 50th task (i = 49, 99, …) goes through Invoke and throws, giving 500 / 50 = 10
        // caught errors per thread and 40 in all. These tasks still record i before throwing, so
        // each thread's list must hold all 500 numbers.
        if (i % 50 == 49) {
          try {
            loop.Invoke([&, t, i] {
              seen[t].push_back(i);
              throw std::runtime_error("from the loop");
            });
          } catch (const std::runtime_error&) {
            ++errors;
          }
        } else {
          loop.Post([&, t, i] { seen[t].push_back(i); });
        }
      }
    });
  for (auto& p : posters) p.join();
  loop.Invoke([] {});  // everything posted before has run
  loop.Terminate();
  runner.join();
  EXPECT_EQ(errors, Threads * PerThread / 50);
  for (int t = 0; t < Threads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t(PerThread));
    for (int i = 0; i < PerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

}  // namespace
