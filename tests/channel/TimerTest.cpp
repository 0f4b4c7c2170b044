/*
 * Tests TTimer ticking on an EventLoop: its defaults, repeated ticks, a restart of the interval on
 * off-then-on or on an interval change, and no catch-up burst after the loop was busy. It also
 * covers a handler that destroys its own timer and a zero interval that never ticks. Each test
 * stops the loop by calling Terminate from a handler, so Run returns, and times ticks with the
 * steady clock.
 */
#include "platform/loop/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Whole milliseconds of a duration, truncated by duration_cast; e.g. 299.9 ms gives 299.
long Ms(Clock::duration d) { return long(std::chrono::duration_cast<milliseconds>(d).count()); }

TEST(Timer, TicksUntilSwitchedOffAndKeepsItsSettings) {
  EventLoop loop;
  TTimer timer(loop);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000u);
  timer.SetInterval(10);
  int ticks = 0;
  timer.OnTimer = [&] {
    if (++ticks == 3) {
      // The timer is switched off before Terminate, so Enabled reads false after Run returns.
      timer.SetEnabled(false);
      loop.Terminate();
    }
  };
  timer.SetEnabled(true);
  loop.Run();
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.Enabled());
}

// Switching off and on starts a fresh interval; switching on a timer that is
// on changes nothing.
TEST(Timer, OffAndOnRestartsTheIntervalButOnWhileOnDoesNot) {
  struct Case {
    bool offFirst;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.offFirst ? "off then on" : "on while on");
    EventLoop loop;
    // poke fires once, at 150 ms, halfway through timer's 300 ms interval, and then switches
    // itself off.
    TTimer timer(loop), poke(loop);
    timer.SetInterval(300);
    poke.SetInterval(150);
    Clock::time_point started, poked, ticked;
    poke.OnTimer = [&] {
      poke.SetEnabled(false);
      poked = Clock::now();
      if (c.offFirst) timer.SetEnabled(false);
      timer.SetEnabled(true);
    };
    timer.OnTimer = [&] {
      ticked = Clock::now();
      loop.Terminate();
    };
    started = Clock::now();
    timer.SetEnabled(true);
    poke.SetEnabled(true);
    loop.Run();
    // Off then on restarts the interval at the poke, so the tick comes at least 300 ms after it
    // (about 450 ms from start). On while on keeps the first interval, so the tick comes about 150
    // ms after the poke.
    if (c.offFirst)
      EXPECT_GE(Ms(ticked - poked), 300) << "the interval restarts at the switch";
    else
      EXPECT_LT(Ms(ticked - poked), 300) << "the first interval went on";
    EXPECT_GE(Ms(ticked - started), 300);
  }
}

TEST(Timer, ChangingTheIntervalWhileOnRestartsIt) {
  EventLoop loop;
  TTimer timer(loop), poke(loop);
  timer.SetInterval(300);
  poke.SetInterval(100);
  Clock::time_point changed, ticked;
  poke.OnTimer = [&] {
    poke.SetEnabled(false);
    changed = Clock::now();
    // At 100 ms the interval becomes 250, so the tick falls due no earlier than 350 ms from start
    // rather than at 300.
    timer.SetInterval(250);
  };
  timer.OnTimer = [&] {
    ticked = Clock::now();
    loop.Terminate();
  };
  timer.SetEnabled(true);
  poke.SetEnabled(true);
  loop.Run();
  EXPECT_GE(Ms(ticked - changed), 250);
}

// Ticks that fall due while the loop thread is busy, in the tick handler
// itself or in another handler, are not made up afterwards.
TEST(Timer, NoBurstOfTicksAfterTheLoopWasBusy) {
  for (bool inTick : {true, false}) {
    SCOPED_TRACE(inTick ? "long tick handler" : "long other handler");
    EventLoop loop;
    TTimer timer(loop);
    timer.SetInterval(20);
    std::vector<Clock::time_point> ticks;
    Clock::time_point busyEnd;
    timer.OnTimer = [&] {
      ticks.push_back(Clock::now());
      // Only the first tick starts the 200 ms busy spell, either inside this handler or as a
      // posted task that runs once the handler returns.
      if (ticks.size() == 1) {
        if (inTick) {
          // The long handler this test is about: 10 intervals of work.
          std::this_thread::sleep_for(milliseconds(200));
          busyEnd = Clock::now();
        } else {
          loop.Post([&] {
            std::this_thread::sleep_for(milliseconds(200));
            busyEnd = Clock::now();
          });
        }
      }
      // The fifth tick ends the run, and every tick after the first is checked against the end of
      // the busy spell.
      if (ticks.size() == 5) loop.Terminate();
    };
    timer.SetEnabled(true);
    loop.Run();
    ASSERT_EQ(ticks.size(), 5u);
    // Ten ticks fell due during the busy spell; at most one of them may come
    // right after it.
    int soon = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      EXPECT_GE(ticks[i], busyEnd);
      // A tick within 10 ms of the end of the busy spell counts as coming right after it.
      if (Ms(ticks[i] - busyEnd) < 10) ++soon;
    }
    EXPECT_LE(soon, 1);
  }
}

TEST(Timer, AHandlerMayDestroyItsTimerAndAZeroIntervalNeverTicks) {
  EventLoop loop;
  // doomed is held by a unique_ptr so that its own handler can destroy it with reset; it must tick
  // only once.
  auto doomed = std::make_unique<TTimer>(loop);
  TTimer idle(loop), end(loop);
  int idleTicks = 0, doomedTicks = 0;
  doomed->SetInterval(5);
  doomed->OnTimer = [&] {
    ++doomedTicks;
    doomed.reset();
  };
  // With a zero interval the timer stays enabled but never ticks during the 100 ms before end
  // stops the loop.
  idle.SetInterval(0);
  idle.OnTimer = [&] { ++idleTicks; };
  end.SetInterval(100);
  end.OnTimer = [&] { loop.Terminate(); };
  doomed->SetEnabled(true);
  idle.SetEnabled(true);
  end.SetEnabled(true);
  loop.Run();
  EXPECT_EQ(doomedTicks, 1);
  EXPECT_EQ(idleTicks, 0);
  EXPECT_TRUE(idle.Enabled());
}

}  // namespace
