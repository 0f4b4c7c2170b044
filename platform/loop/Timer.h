#pragma once
// TTimer: a timer of the main thread's loop, with the rules of a window timer:
// - switching it off and on again starts a fresh interval;
// - switching on a timer that is already on changes nothing;
// - changing Interval while on starts a fresh interval;
// - an Interval of 0 never ticks;
// - ticks that fall due while the loop thread is busy (in another handler or
//   in OnTimer itself) are not made up: the next tick is the next whole
//   interval after the handler returns, never a burst of queued ticks.
// A TTimer is used only on its loop's thread (other threads hand their
// switching over with EventLoop::Post). OnTimer may switch the timer, change
// its interval or even destroy it.

#include "platform/loop/EventLoop.h"

#include <functional>
#include <memory>

class TTimer {
 public:
  explicit TTimer(EventLoop& loop = EventLoop::Main());
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  bool Enabled() const;
  void SetEnabled(bool on);
  unsigned Interval() const;   // milliseconds; 1000 by default
  void SetInterval(unsigned ms);

  std::function<void()> OnTimer;

 private:
  struct State;
  void Start();
  void Stop();
  void Schedule();
  static void Fire(const std::shared_ptr<State>& state, unsigned generation);

  EventLoop& loop_;
  std::shared_ptr<State> state_;
};
